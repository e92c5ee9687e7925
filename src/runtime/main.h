// Process-wide settings set from the command line, and the process entry.
#pragma once

int quarvelin_main(int argc, char** argv);
