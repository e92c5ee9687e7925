// Reading a whole file that someone else supplied (blacklist collections,
// configuration documents) without letting its kind or size hurt the
// process: only regular files are read, never a FIFO, device or socket
// (which could block the reader for good or never end), and never more
// than a given number of bytes.
#pragma once

#include <cstddef>
#include <string>

enum class FileRead {
    OK,
    MISSING,      // no such file (ENOENT)
    NOT_REGULAR,  // a directory, FIFO, device or socket, or a link to one
    TOO_LARGE,    // more than the limit
    FAILED,       // open or read failed otherwise (`error` tells)
};

struct FileReadStatus {
    FileRead result = FileRead::OK;
    int error = 0;  // errno of a failed call
    size_t limit = 0;

    bool ok() const { return result == FileRead::OK; }
    // For a log line: "not a regular file", "larger than N bytes", or the
    // text of the error number.
    std::string problem() const;
};

// Reads the regular file `path` (a symbolic link is followed to what it
// names) into `out`, at most `max_bytes` bytes. The kind is checked before
// the file is opened, so a device is never opened, and again on the open
// descriptor, so a file swapped for a FIFO in between cannot block the read.
// `out` is empty unless the read succeeded.
[[nodiscard]] FileReadStatus read_regular_file(const std::string& path, size_t max_bytes,
                                               std::string& out);
