// The start-up sequence run by the final process before the accept loop.
#pragma once

// Builds the shared structures, reads the section file, installs the signal
// handlers, loads the configuration, opens the listeners, registers the
// periodic jobs and starts the background threads, in that order. Returns the
// number of listeners open.
int config();
