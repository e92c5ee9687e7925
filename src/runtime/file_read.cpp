#include "runtime/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/unique_fd.h"

namespace {

constexpr size_t READ_CHUNK = 65536;

FileReadStatus failed(int error, size_t limit) {
    // ENXIO: a FIFO without a writer or a socket, opened without blocking.
    FileRead result = error == ENOENT || error == ENOTDIR ? FileRead::MISSING
                      : error == ENXIO                    ? FileRead::NOT_REGULAR
                                                          : FileRead::FAILED;
    return {result, error, limit};
}

// Whether `st` is a regular file of at most `limit` bytes; the status when not.
bool acceptable(const struct stat& st, size_t limit, FileReadStatus& status) {
    if (!S_ISREG(st.st_mode)) {
        status = {FileRead::NOT_REGULAR, 0, limit};
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        status = {FileRead::TOO_LARGE, 0, limit};
        return false;
    }
    return true;
}

}  // namespace

FileReadStatus read_regular_file(const std::string& path, size_t max_bytes, std::string& out) {
    out.clear();
    FileReadStatus status{FileRead::OK, 0, max_bytes};
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return failed(errno, max_bytes);
    if (!acceptable(before, max_bytes, status)) return status;
    // O_NONBLOCK: should the name now lead to a FIFO, the open does not wait
    // for a writer; on a regular file it changes nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return failed(errno, max_bytes);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failed(errno, max_bytes);
    if (!acceptable(opened, max_bytes, status)) return status;
    out.reserve(static_cast<size_t>(opened.st_size));
    // A file that grows while it is read (or a /proc file, whose size says
    // 0) is still cut at the limit: one byte more than allowed tells.
    char buf[READ_CHUNK];
    for (;;) {
        const size_t room = max_bytes - out.size();
        ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            std::string().swap(out);
            return failed(error, max_bytes);
        }
        if (n == 0) return status;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max_bytes) {
            std::string().swap(out);
            return {FileRead::TOO_LARGE, 0, max_bytes};
        }
    }
}

std::string FileReadStatus::problem() const {
    switch (result) {
        case FileRead::OK:
            return "read";
        case FileRead::NOT_REGULAR:
            return "not a regular file";
        case FileRead::TOO_LARGE:
            return "larger than " + std::to_string(limit) + " bytes";
        case FileRead::MISSING:
        case FileRead::FAILED:
            return std::strerror(error);
    }
    return "unreadable";
}
