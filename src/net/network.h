// Network primitives: listeners, accept, outgoing connects, the DNS cache,
// body reads of a known length, socket option helpers and system-call
// wrappers that survive descriptor exhaustion.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.h"
#include "net/unique_fd.h"


constexpr int MAX_LISTENERS = 20;
constexpr int DNS_CACHE_BUCKETS = 8111;
constexpr time_t DNS_CACHE_TTL = 360;  // seconds an entry is trusted

// Results of net_connect besides a descriptor.
constexpr int NET_CONNECT_BAD_ARGS = -1;   // no host or port <= 0
constexpr int NET_CONNECT_FAILED = -2;     // refused, unreachable or timed out
constexpr int NET_CONNECT_NO_DNS = -3;     // the name does not resolve

// Sides of a connection (net_filebuf_read, net_filebuf_send and the relays).
constexpr int SIDE_CLIENT = 0;
constexpr int SIDE_SERVER = 1;

// Process-wide network counters, read by the statistics and performance log.
struct NetCounters {
    std::atomic<uint64_t> successful_connections{0};
    std::atomic<uint64_t> failed_connections{0};
    std::atomic<uint64_t> dns_failures{0};
    std::atomic<uint64_t> dns_hits{0};
    std::atomic<uint64_t> dns_misses{0};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<uint64_t> closed_connections{0};
};
extern NetCounters net_counters;

// One entry of the listener table `socklist`.
struct Listener {
    int active = 0;
    UniqueFd fd;
    int port = 0;
    std::string address;  // empty: all addresses
};
extern Listener socklist[MAX_LISTENERS];

void net_init();
// Opens a listener on address:port (empty address: all). Returns the
// table index or -1 (logged "failed to bind to %s:%d").
int net_listen(int port, const std::string& address);
void net_listen_closeall();
// Number of active listeners.
int net_listening();
// Waits up to timeout seconds (-1: no limit) for a client on any listener.
std::unique_ptr<CONNECTION_T> net_accept(int timeout);

// Connects to host:port from `source` (0: any) within timeout seconds (-1:
// no limit). Returns a blocking descriptor the caller owns, or one of the
// NET_CONNECT_* results.
int net_connect(const char* host, int port, in_addr_t source, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);

// Resolves host to one IPv4 address through the DNS cache.
std::optional<in_addr> net_dns(const char* host);
void net_dns_purge(const char* host);
// Timer job: drops cache entries older than DNS_CACHE_TTL.
void dnscache_clean(void* arg);
// Resolver call: first IPv4 address of host.
std::optional<in_addr> p_gethostbyname(const char* host);
// Resolver and clock used by the DNS cache; replaceable by tests.
extern std::function<std::optional<in_addr>(const char*)> dns_resolver;
extern std::function<time_t()> dns_clock;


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
// once and retry. Failures leave errno set.
UniqueFd s_socket(int domain, int type, int protocol);
UniqueFd s_accept(int fd, sockaddr* addr, socklen_t* len);
UniqueFd s_open(const char* path, int flags, mode_t mode = 0);
UniqueFd s_open64(const char* path, int flags, mode_t mode = 0);
FilePtr s_fopen(const char* path, const char* mode);
DirPtr s_opendir(const char* path);
int create_recursive_directory(const char* path);
