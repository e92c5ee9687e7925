// Network primitives: listeners, accept, outgoing connects, the DNS cache
// and body reads of a known length.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/unique_fd.h"
#include "runtime/ip_address.h"

constexpr int MAX_LISTENERS = 20;
constexpr int DNS_CACHE_BUCKETS = 8111;
constexpr time_t DNS_CACHE_TTL = 360;  // seconds an entry is trusted

// Results of net_connect besides a descriptor.
constexpr int NET_CONNECT_BAD_ARGS = -1;  // no host or port <= 0
constexpr int NET_CONNECT_FAILED = -2;    // refused, unreachable or timed out
constexpr int NET_CONNECT_NO_DNS = -3;    // the name does not resolve

// Sides of a connection (net_filebuf_read, net_filebuf_send and the relays).
constexpr int SIDE_CLIENT = 0;
constexpr int SIDE_SERVER = 1;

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
// Null when none was accepted. When the process is out of descriptors it
// returns null after a pause of about 100 ms (so that a caller looping on it
// does not spin); the first failure of such an episode is logged and frees
// the pooled connections, and its end (the first accept a second or more
// after the last failure) is logged too.
std::unique_ptr<CONNECTION_T> net_accept(int timeout);

// Connects to host:port from `source` (0: any; used for IPv4 addresses)
// within timeout seconds (-1: no limit) for all the host's addresses
// together. Returns a blocking descriptor the caller owns, or one of the
// NET_CONNECT_* results.
int net_connect(const char* host, int port, in_addr_t source, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);

// Resolves host through the DNS cache to all its addresses of both
// families, in connect order (RFC 8305: the resolver's first choice, then
// the families alternate). Empty when the name does not resolve. A dotted
// quad or an IPv6 address (bracketed or not) is converted directly.
std::vector<IpAddress> net_dns_all(const char* host);
// The first IPv4 address of net_dns_all.
std::optional<in_addr> net_dns(const char* host);
void net_dns_purge(const char* host);
// Calls `visit` with the name, address text and store time of every DNS
// cache entry, under the cache's mutex (the status page).
void dnscache_walk(
    const std::function<void(const std::string&, const std::string&, time_t)>& visit);
// Timer job: drops cache entries older than DNS_CACHE_TTL.
void dnscache_clean(void* arg);
// Resolver call: every address of host, both families (getaddrinfo).
std::vector<IpAddress> p_getaddrinfo(const char* host);
// Resolver and clock used by the DNS cache; replaceable by tests.
extern std::function<std::vector<IpAddress>(const char*)> dns_resolver;
extern std::function<time_t()> dns_clock;
