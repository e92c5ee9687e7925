// How the auth area (access rules, authentication, LDAP) joins the request
// pipeline.
#pragma once

// Registers the access defaults, the authentication processor, the LDAP
// start-up hook and the LDAP pages and document of the web interface.
// Called once by app/ at start-up, in the order of its list of areas.
void auth_area_register();
