// How the forward area (routes to upstream peers, ICP) joins the request
// pipeline.
#pragma once

// Registers the route choice and the route's failure. Called once by app/
// at start-up, in the order of its list of areas.
void forward_area_register();
