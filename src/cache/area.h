// How the cache area (object cache, prefetching) joins the request
// pipeline.
#pragma once

// Registers the object cache, its reader of response blocks, its URL
// command pages and its pages of the web interface. Called once by app/ at
// start-up, in the order of its list of areas.
void cache_area_register();
