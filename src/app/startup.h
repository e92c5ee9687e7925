// The start-up sequence run by the final process before the accept loop.
#pragma once

// Builds the shared structures, reads the section file, installs the signal
// handlers, loads the configuration, opens the listeners, registers the
// periodic jobs and starts the background threads, in that order. Returns the
// number of listeners open.
int config();

// The configuration sections of a start, built in the same order from the
// section file already in `sectionxml`, for the configuration check: a
// section whose schema is flawed is logged and left out instead of stopping
// the process. Returns the number of sections left out.
int sections_create_checked();
