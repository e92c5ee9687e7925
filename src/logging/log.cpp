#include "logging/log.h"

#include <cstdarg>
#include <cstdio>

// Placeholder until the log layer lands: every line goes to standard error.
void putlog(int level, const char* fmt, ...) {
    (void)level;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}
