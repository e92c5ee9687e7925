// How the reputation area (DNS blacklists, URL blacklists, the category
// service) joins the request pipeline.
#pragma once

// Registers the request processors, the category look-up at request
// arrival and the pages of the web interface. Called once by app/ at
// start-up, in the order of its list of areas.
void reputation_area_register();
