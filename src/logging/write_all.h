// Writing a whole buffer to a file descriptor: the log files, the
// performance log, the cache journal and the hints file all need every byte
// written or to know that the write failed.
#pragma once

#include <cstddef>
#include <string_view>

// Writes all of `data`, retrying partial writes and interrupted calls;
// returns the bytes written (less than `len` means the write failed).
size_t write_all(int fd, const char* data, size_t len);

// True when all of `text` was written.
inline bool write_all(int fd, std::string_view text) {
    return write_all(fd, text.data(), text.size()) == text.size();
}

// Opening a log for appending: a file whose last byte is not a line end
// (left so by an earlier version, which wrote the line end before each
// record, or by a write cut short) gets one, so that the next record
// starts its own line. Nothing happens to an empty file.
void log_line_end_ensure(int fd);
