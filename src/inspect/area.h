// How the HTTPS inspection area joins the request pipeline.
#pragma once

// Registers the area's TLS inspector (its answers come from the
// "https-inspection" section once start-up has created it) and the start-up
// hook that refuses to start when inspection is enabled but its authority
// cannot be loaded. Called once by app/ at start-up, in the order of its
// list of areas.
void inspect_area_register();
