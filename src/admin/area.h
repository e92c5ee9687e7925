// How the admin area (the web interface) joins the request pipeline.
#pragma once

// Becomes the server of the web interface's requests and registers the
// pages of the "headers" and "raw" URL commands. Called once by app/ at
// start-up, in the order of its list of areas.
void admin_area_register();
