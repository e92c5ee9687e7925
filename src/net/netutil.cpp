// Socket option helpers, error texts and descriptor-creating wrappers.
#include "net/netutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "logging/log.h"

std::atomic<void (*)()> net_fd_failure_handler{nullptr};

namespace {

struct ErrorText {
    int number;
    const char* text;
};

constexpr ErrorText ERROR_TEXTS[] = {
    {1, "EPERM: Operation not permitted"},
    {2, "ENOENT: No such file or directory"},
    {3, "ESRCH: No such process"},
    {4, "EINTR: Interrupted function call ."},
    {5, "EIO: Input/output error"},
    {6, "ENXIO: No such device or address"},
    {7, "E2BIG: Argument list too long"},
    {8, "ENOEXEC: Exec format error"},
    {9, "EBADF: Bad file descriptor"},
    {10, "ECHILD: No child processes"},
    {11, "EAGAIN: Resource temporarily unavailable"},
    {12, "ENOMEM: Cannot allocate memory"},
    {13, "EACCES: Permission denied"},
    {14, "EFAULT: Bad address"},
    {15, "ENOTBLK: Block device required"},
    {16, "EBUSY: Device or resource busy"},
    {17, "EEXIST: File exists"},
    {18, "EXDEV: Invalid cross-device link"},
    {19, "ENODEV: No such device"},
    {20, "ENOTDIR: Not a directory"},
    {21, "EISDIR: Is a directory"},
    {22, "EINVAL: Invalid argument"},
    {23, "ENFILE: Too many open files in system"},
    {24, "EMFILE: Too many open files"},
    {25, "ENOTTY: Inappropriate ioctl for device"},
    {26, "ETXTBSY: Text file busy"},
    {27, "EFBIG: File too large"},
    {28, "ENOSPC: No space left on device"},
    {29, "ESPIPE: Illegal seek"},
    {30, "EROFS: Read-only file system"},
    {31, "EMLINK: Too many links"},
    {32, "EPIPE: Broken pipe"},
    {33, "EDOM: Numerical argument out of domain"},
    {34, "ERANGE: Numerical result out of range"},
    {35, "EDEADLK: Resource deadlock avoided"},
    {36, "ENAMETOOLONG: File name too long"},
    {37, "ENOLCK: No locks available"},
    {38, "ENOSYS: Function not implemented"},
    {39, "ENOTEMPTY: Directory not empty"},
    {40, "ELOOP: Too many levels of symbolic links"},
    {42, "ENOMSG: No message of desired type"},
    {43, "EIDRM: Identifier removed"},
    {44, "ECHRNG: Channel number out of range"},
    {45, "EL2NSYNC: Level 2 not synchronized"},
    {46, "EL3HLT: Level 3 halted"},
    {47, "EL3RST: Level 3 reset"},
    {48, "ELNRNG: Link number out of range"},
    {49, "EUNATCH: Protocol driver not attached"},
    {50, "ENOCSI: No CSI structure available"},
    {51, "EL2HLT: Level 2 halted"},
    {52, "EBADE: Invalid exchange"},
    {53, "EBADR: Invalid request descriptor"},
    {54, "EXFULL: Exchange full"},
    {55, "ENOANO: No anode"},
    {56, "EBADRQC: Invalid request code"},
    {57, "EBADSLT: Invalid slot"},
    {59, "EBFONT: Bad font file format"},
    {60, "ENOSTR: Device not a stream"},
    {61, "ENODATA: No data available"},
    {62, "ETIME: Timer expired"},
    {63, "ENOSR: Out of streams resources"},
    {64, "ENONET: Machine is not on the network"},
    {65, "ENOPKG: Package not installed"},
    {66, "EREMOTE: Object is remote"},
    {67, "ENOLINK: Link has been severed"},
    {68, "EADV: Advertise error"},
    {69, "ESRMNT: Srmount error"},
    {70, "ECOMM: Communication error on send"},
    {71, "EPROTO: Protocol error"},
    {72, "EMULTIHOP: Multihop attempted"},
    {73, "EDOTDOT: RFS specific error"},
    {74, "EBADMSG: Bad message"},
    {75, "EOVERFLOW: Value too large for defined data type"},
    {76, "ENOTUNIQ: Name not unique on network"},
    {77, "EBADFD: File descriptor in bad state"},
    {78, "EREMCHG: Remote address changed"},
    {79, "ELIBACC: Can not access a needed shared library"},
    {80, "ELIBBAD: Accessing a corrupted shared library"},
    {81, "ELIBSCN: .lib section in a.out corrupted"},
    {82, "ELIBMAX: Attempting to link in too many shared libraries"},
    {83, "ELIBEXEC: Cannot exec a shared library directly"},
    {84, "EILSEQ: Invalid or incomplete multibyte or wide character"},
    {85, "ERESTART: Interrupted system call should be restarted"},
    {86, "ESTRPIPE: Streams pipe error"},
    {87, "EUSERS: Too many users"},
    {88, "ENOTSOCK: Not a socket"},
    {89, "EDESTADDRREQ: Destination address required"},
    {90, "EMSGSIZE: Message too long"},
    {91, "EPROTOTYPE: Protocol wrong type for socket"},
    {92, "ENOPROTOOPT: Protocol not available"},
    {93, "EPROTONOSUPPORT: Protocol not supported"},
    {94, "ESOCKTNOSUPPORT: Socket type not supported"},
    {95, "EOPNOTSUPP: Operation not supported"},
    {96, "EPFNOSUPPORT: Protocol family not supported"},
    {97, "EAFNOSUPPORT: Address family not supported by protocol"},
    {98, "EADDRINUSE: Address already in use"},
    {99, "EADDRNOTAVAIL: Cannot assign requested address"},
    {100, "ENETDOWN: Network is down"},
    {101, "ENETUNREACH: Network is unreachable"},
    {102, "ENETRESET: Network dropped connection on reset"},
    {103, "ECONNABORTED: Software caused connection abort"},
    {104, "ECONNRESET: Connection reset by peer"},
    {105, "ENOBUFS: No buffer space available"},
    {106, "EISCONN: Transport endpoint is already connected"},
    {107, "ENOTCONN: Transport endpoint is not connected"},
    {108, "ESHUTDOWN: Cannot send after transport endpoint shutdown"},
    {109, "ETOOMANYREFS: Too many references: cannot splice"},
    {110, "ETIMEDOUT: Connection timed out"},
    {111, "ECONNREFUSED: Connection refused"},
    {112, "EHOSTDOWN: Host is down"},
    {113, "EHOSTUNREACH: No route to host"},
    {114, "EALREADY: Operation already in progress"},
    {115, "EINPROGRESS: Operation now in progress"},
    {116, "ESTALE: Stale file handle"},
    {117, "EUCLEAN: Structure needs cleaning"},
    {118, "ENOTNAM: Not a XENIX named type file"},
    {119, "ENAVAIL: No XENIX semaphores available"},
    {120, "EISNAM: Is a named type file"},
    {121, "EREMOTEIO: Remote I/O error"},
    {122, "EDQUOT: Disk quota exceeded"},
    {123, "ENOMEDIUM: No medium found"},
    {124, "EMEDIUMTYPE: Wrong medium type"},
    {125, "ECANCELED: Operation canceled"},
    {126, "ENOKEY: Required key not available"},
    {127, "EKEYEXPIRED: Key has expired"},
    {128, "EKEYREVOKED: Key has been revoked"},
    {129, "EKEYREJECTED: Key was rejected by service"},
};

bool out_of_descriptors(int err) {
    return err == ENFILE || err == EMFILE;
}

// Frees pooled connections once; true when a handler ran (worth a retry).
bool free_descriptors() {
    void (*handler)() = net_fd_failure_handler.load();
    if (!handler) return false;
    handler();
    return true;
}

bool is_stream(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

}  // namespace

const char* wsa_strerror(int error) {
    if (error == 0) return "";
    for (const auto& e : ERROR_TEXTS)
        if (e.number == error) return e.text;
    return "OK";
}

int net_get_error(int fd, const char* where, int line) {
    if (fd < 1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(err));
    return err;
}

static int queue_bytes(int fd, unsigned long request, int* count, const char* what) {
    int n = 0;
    if (::ioctl(fd, request, &n) < 0) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to get %s data:[%d: %s]", what, err,
               wsa_strerror(err));
        return -err;
    }
    if (count) *count = n;
    return n != 0 ? 1 : 0;
}

int net_get_unread(int fd, int* count) {
    return queue_bytes(fd, FIONREAD, count, "unread");
}
int net_get_unsent(int fd, int* count) {
    return queue_bytes(fd, TIOCOUTQ, count, "unsent");
}

int set_nodelay(int fd, int on) {
    if (fd < 1) return -1;
    if (!is_stream(fd)) return 0;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", wsa_strerror(errno));
        return -1;
    }
    return 0;
}

int net_set_cork(int fd, int on) {
    if (fd < 1) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[socket TCP_CORK retune] %s", wsa_strerror(errno));
        return -1;
    }
    return 0;
}

int net_linger_off(int fd) {
    if (fd < 1) return -1;
    linger l{1, 0};
    int zero = 0;
    int r = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    r |= ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof(zero));
    return r < 0 ? -1 : 0;
}

int net_blocking(int fd, int on) {
    if (fd < 1) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s %d: %s", "net_blocking", fd, wsa_strerror(errno));
        return -1;
    }
    const int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s %d: %s", "net_blocking", fd, wsa_strerror(errno));
        return -1;
    }
    return 0;
}

int net_get_sock_type(int fd) {
    if (fd < 1) return -1;
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "getsockopt %s", wsa_strerror(errno));
        return -1;
    }
    return type;
}

UniqueFd s_socket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type, protocol);
    if (fd < 0 && out_of_descriptors(errno) && free_descriptors())
        fd = ::socket(domain, type, protocol);
    if (fd < 0 && out_of_descriptors(errno)) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
               "s_socket", err, std::strerror(err));
        errno = err;
    }
    return UniqueFd(fd);
}

UniqueFd s_accept(int lfd, sockaddr* addr, socklen_t* len) {
    const int fd = ::accept4(lfd, addr, len, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    // Running out of descriptors is left to the accept loop (net_accept),
    // which frees the pools and logs once per episode: a listener stays
    // readable meanwhile, so logging and freeing here would repeat on every
    // attempt.
    if (err != ENOTSOCK && !out_of_descriptors(err))
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[system: accept:%d:%s], in %s, unable to connect on a socket", err,
               std::strerror(err), "s_accept");
    errno = err;
    return UniqueFd();
}

UniqueFd s_open(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 && out_of_descriptors(errno) && free_descriptors())
        fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 && out_of_descriptors(errno)) {
        const int err = errno;
        putlog(LOG_ERRORS, "%s: [system: open:%d:%s] failed to open file %s", "s_open", err,
               std::strerror(err), path);
        errno = err;
    }
    return UniqueFd(fd);
}

UniqueFd s_open64(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_LARGEFILE | O_CLOEXEC, mode);
    if (fd < 0 && out_of_descriptors(errno) && free_descriptors())
        fd = ::open(path, flags | O_LARGEFILE | O_CLOEXEC, mode);
    if (fd < 0 && out_of_descriptors(errno)) {
        const int err = errno;
        putlog(LOG_ERRORS, "[system: open64:%d:%s], in %s, failed to open file %s", err,
               std::strerror(err), "s_open64", path);
        errno = err;
    }
    return UniqueFd(fd);
}

FilePtr s_fopen(const char* path, const char* mode) {
    FILE* f = std::fopen(path, mode);
    if (!f && out_of_descriptors(errno) && free_descriptors()) f = std::fopen(path, mode);
    if (!f && out_of_descriptors(errno)) {
        const int err = errno;
        putlog(LOG_ERRORS, "[system: fopen:%d:%s], in %s, unable to open file", err,
               std::strerror(err), "s_fopen");
        errno = err;
    }
    return FilePtr(f);
}

DirPtr s_opendir(const char* path) {
    DIR* d = ::opendir(path);
    if (!d && out_of_descriptors(errno) && free_descriptors()) d = ::opendir(path);
    if (!d && out_of_descriptors(errno)) {
        const int err = errno;
        putlog(LOG_ERRORS, "[system: opendir:%d:%s], in %s, unable to open directory", err,
               std::strerror(err), "s_opendir");
        errno = err;
    }
    return DirPtr(d);
}

int create_recursive_directory(const char* path) {
    const std::string p(path ? path : "");
    for (size_t pos = 1; pos <= p.size(); pos++) {
        if (pos != p.size() && p[pos] != '/') continue;
        const std::string prefix = p.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) {
            const int err = errno;
            putlog(LOG_ERRORS, "[system: mkdir:%d:%s], in %s, failed to create directory %s", err,
                   std::strerror(err), "create_recursive_directory", prefix.c_str());
            return -1;
        }
    }
    return 1;
}

// ---- SplicePipe ----

bool SplicePipe::open(int wanted) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // A larger pipe moves more per call; the default (16 pages) serves when
    // the system limits pipe sizes.
    const int granted = ::fcntl(fds[1], F_SETPIPE_SZ, wanted);
    capacity = granted > 0 ? granted : ::fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity <= 0) capacity = 65536;
    held = 0;
    return true;
}

ssize_t SplicePipe::fill(int from_fd, size_t max) {
    const size_t want = std::min(max, static_cast<size_t>(capacity) - held);
    if (want == 0) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t r;
    do
        r = ::splice(from_fd, nullptr, write_end.get(), nullptr, want,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (r < 0 && errno == EINTR);
    if (r > 0) held += static_cast<size_t>(r);
    return r;
}

ssize_t SplicePipe::drain(int to_fd) {
    ssize_t r;
    do
        r = ::splice(read_end.get(), nullptr, to_fd, nullptr, held,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (r < 0 && errno == EINTR);
    if (r > 0) held -= static_cast<size_t>(r);
    return r;
}
