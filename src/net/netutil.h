// Socket option helpers, error texts and system-call wrappers that survive
// descriptor exhaustion.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "net/unique_fd.h"

int net_get_error(int fd, const char* where, int line);
int net_get_unread(int fd, int* count);
int net_get_unsent(int fd, int* count);
// A kernel pipe that moves bytes from one socket to another with splice(2),
// without copying them through user space. Both ends are non-blocking.
class SplicePipe {
  public:
    // Opens the pipe (asking for `capacity` bytes of room); false when the
    // system refuses one.
    bool open(int capacity);
    bool is_open() const { return write_end.valid(); }
    // Moves at most `max` bytes from the socket into the pipe. The bytes
    // moved, 0 at the end of the stream, -1 on error (EAGAIN: none ready).
    ssize_t fill(int from_fd, size_t max);
    // Moves what the pipe holds into the socket. The bytes moved or -1
    // (EAGAIN: the socket's queue is full).
    ssize_t drain(int to_fd);
    size_t pending() const { return held; }
    int room() const { return capacity; }

  private:
    UniqueFd read_end, write_end;
    size_t held = 0;
    int capacity = 0;
};

int set_nodelay(int fd, int on);
int net_set_cork(int fd, int on);
int net_linger_off(int fd);
int net_blocking(int fd, int on);
int net_get_sock_type(int fd);
const char* wsa_strerror(int error);

// Called when the process or the system runs out of descriptors; frees
// pooled connections. Set at start-up (fd_failure); null: nothing to free.
extern std::atomic<void (*)()> net_fd_failure_handler;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Descriptor-creating calls: on ENFILE/EMFILE they free pooled connections
// once and retry (s_accept leaves that to net_accept). Failures leave errno
// set.
UniqueFd s_socket(int domain, int type, int protocol);
UniqueFd s_accept(int fd, sockaddr* addr, socklen_t* len);
UniqueFd s_open(const char* path, int flags, mode_t mode = 0);
UniqueFd s_open64(const char* path, int flags, mode_t mode = 0);
FilePtr s_fopen(const char* path, const char* mode);
DirPtr s_opendir(const char* path);
int create_recursive_directory(const char* path);
