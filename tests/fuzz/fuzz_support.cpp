// Stand-ins for the runtime and network pieces the fuzzed code links
// against: a failed check aborts so that libFuzzer reports it.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "net/general.h"
#include "net/netutil.h"
#include "runtime/mem.h"
#include "runtime/settings.h"

void fatal_assertion(const char* file, int line, const char* func) {
    fprintf(stderr, "ASSERTION: %s:%d in function %s\n", file, line, func);
    abort();
}

void fatal_allocation(std::size_t bytes, const char* file, int line, const char* func) {
    fprintf(stderr, "Failed to allocate %zu bytes of memory\n", bytes);
    fatal_assertion(file, line, func);
}

UniqueFd s_open(const char* path, int flags, mode_t mode) {
    return UniqueFd(open(path, flags, mode));
}

GeneralSection* general_section = nullptr;
int GeneralSection::linelength_get() {
    return 0;
}
int GeneralSection::compressout_get(CONNECTION_T*) {
    return 0;
}
