// How the scan area (external programs, the ClamAV scanner) joins the
// request pipeline.
#pragma once

// Registers the area's processors and its start-up hook. Called once by
// app/ at start-up, in the order of its list of areas.
void scan_area_register();
