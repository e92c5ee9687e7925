// The process entry. The settings the command line sets are in
// runtime/settings.h; the exit paths are in app/signals.h.
#pragma once

// Process entry, called by main(). Returns the exit status for the paths that
// end before the start-up sequence; the accept loop itself never returns.
int quarvelin_main(int argc, char** argv);
