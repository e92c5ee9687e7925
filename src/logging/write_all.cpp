/*
 * Writes a buffer to a descriptor in full, looping over short and interrupted writes, and gives a
 * log file a final line end when it lacks one.
 */
#include "logging/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

size_t write_all(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-byte write ends the loop, so the returned count falls short of len.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void log_line_end_ensure(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') write_all(fd, "\n");
}
