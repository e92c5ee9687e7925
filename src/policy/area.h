// How the policy area (URL, header, cookie, MIME and keyword filters,
// profiles, redirections, limits) joins the request pipeline.
#pragma once

// Registers the area's stage callbacks, processors, hook and URL command
// pages. Called once by app/ at start-up, in the order of its list of
// areas.
void policy_area_register();
