/*
 * Keeps idle upstream sockets for reuse, keyed by scheme, host, port, credentials and owner (-1
 * for common, otherwise a private owner). Add() stores a cleared socket with its time, evicting
 * the oldest entry when full; Find() removes and hands back the oldest match; Clean(), called
 * every ten seconds by serverpool_clean, drops expired or surplus common entries. Every access to
 * entries holds lock, and removed sockets are destroyed only after it is released. The
 * process-wide pool is reached through serverpool_install and serverpool_get.
 */
#include "net/serverpool.h"

#include <strings.h>

#include <chrono>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/stats.h"
#include "net/socket.h"
#include "runtime/perflog.h"

namespace {

// Credentials as given: an empty text counts as absent.
std::optional<std::string> credential(const char* text) {
    // A null and an empty text both become nullopt, so they match each other.
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
}

bool same_text_nocase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b ? b : "") == 0;
}

// Users equal without regard to case (or both absent). Passwords, when both
// present, must be equal exactly: a connection authenticated with one
// password must never serve a request carrying another. When either
// password is absent, only a request and entry without users match.
bool credentials_match(const serverpool_t& e, const std::optional<std::string>& user,
                       const std::optional<std::string>& password) {
    if (e.user.has_value() != user.has_value()) return false;
    if (e.user && strcasecmp(e.user->c_str(), user->c_str()) != 0) return false;
    if (e.password && password) return *e.password == *password;
    // Reached when either password is missing: an entry with user "bob" and no password never
    // matches a request with user "bob", while an entry and request without users match.
    return !e.user && !user;
}

const char* kind_of(int owner) {
    return owner == -1 ? "common" : "private";
}

}  // namespace

ServerPool::ServerPool(Settings s, Clock c) : settings(std::move(s)), clock(std::move(c)) {}

time_t ServerPool::now() const {
    // An empty clock falls back to the system time.
    return clock ? clock() : time(nullptr);
}

std::size_t ServerPool::size_get() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

void ServerPool::Add(std::unique_ptr<Socket> socket, const char* scheme, const char* host, int port,
                     const char* user, const char* password, int owner) {
    putlog(LOG_DEBUG | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", kind_of(owner), owner,
           host ? host : "", port);
    // Only a private connection displaces its owner's earlier one; common
    // connections (owner -1) are shared and stay.
    if (owner != -1) CloseMyTunnel(owner);
    // A private owner's earlier entries are already gone even when this socket is closed and
    // discarded.
    if (!socket || socket->closed) return;
    socket->Clear(0);
    socket->Clear(1);
    socket->ReleaseBuffers();
    serverpool_t entry;
    entry.socket = std::move(socket);
    entry.added = now();
    entry.scheme = scheme ? scheme : "";
    entry.host = host ? host : "";
    entry.user = credential(user);
    entry.password = credential(password);
    entry.port = port;
    entry.owner = owner;

    std::unique_ptr<Socket> evicted;  // destroyed after the lock is released
    bool warn = false;
    int size = settings.poolsize ? settings.poolsize() : 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // At most one entry is evicted per call, the oldest of any owner, private ones included;
        // with a size of 0 the pool still keeps one entry, since an empty pool never evicts.
        if (!entries.empty() && static_cast<int>(entries.size()) >= size) {
            evicted = std::move(entries.front().socket);
            entries.pop_front();
            // The advice is logged once per size value until Clean() resets warn_level, so about
            // once per cleaning interval at most.
            if (size != warn_level) {
                warn_level = size;
                warn = true;
            }
        }
        entries.push_back(std::move(entry));
    }
    if (warn) {
        // The password is never written to the log.
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could "
               "report problems, "
               "consider increasing this, else reduce Connection Pool Timeout",
               size, scheme ? scheme : "", user ? user : "", password && *password ? "****" : "",
               host ? host : "", port);
    }
}

std::unique_ptr<Socket> ServerPool::Find(const char* scheme, const char* host, int port,
                                         const char* user, const char* password, int owner) {
    std::optional<std::string> want_user = credential(user);
    std::optional<std::string> want_password = credential(password);
    std::unique_ptr<Socket> found;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // Owner must match exactly, so private sockets go only to their owner and common ones
            // only to common requests; scanning from the front finds the oldest match.
            if (it->owner == owner && it->port == port && same_text_nocase(it->scheme, scheme) &&
                same_text_nocase(it->host, host) &&
                credentials_match(*it, want_user, want_password)) {
                // The socket leaves the pool; the caller owns it and must Add() it back to keep it
                // for reuse.
                found = std::move(it->socket);
                entries.erase(it);
                break;
            }
        }
    }
    if (found) {
        found->Clear(0);
        found->Clear(1);
    }
    global_stats().Increment("connection pool", found ? "hit" : "miss");
    if (found) performance_log.set_connection_pool_hit(1);
    putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: %s[%s]: %s://%s:*@%s:%d",
           found ? "hit" : "miss", kind_of(owner), scheme ? scheme : "", user ? user : "",
           host ? host : "", port);
    return found;
}

void ServerPool::Walk(const std::function<void(const serverpool_t&)>& visit) {
    std::lock_guard<std::mutex> guard(lock);
    for (const serverpool_t& e : entries) visit(e);
}

void ServerPool::Clean(int force) {
    int size = settings.poolsize ? settings.poolsize() : 0;
    int timeout = settings.pooltimeout ? settings.pooltimeout() : 0;
    time_t t = now();
    std::vector<std::unique_ptr<Socket>> dropped;  // destroyed after the lock is released
    int total = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        total = static_cast<int>(entries.size());
        int index = 0;
        for (auto it = entries.begin(); it != entries.end();) {
            ++index;
            // With no timeout setting this is 0, so any entry added in an earlier second has
            // expired.
            bool expired = t - it->added > timeout;
            // index counts every entry, private ones included, but only common entries are
            // dropped: with size 2 and entries private, common, common, the last is dropped as
            // third; a force call drops every common entry.
            if (it->owner == -1 && (force || expired || index > size)) {
                dropped.push_back(std::move(it->socket));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        warn_level = 0;
        performance_log.set_connection_pool_size(entries.size());
    }
    putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections",
           static_cast<int>(dropped.size()), total);
}

int ServerPool::CloseMyTunnel(int owner) {
    std::vector<std::unique_ptr<Socket>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->owner == owner) {
                dropped.push_back(std::move(it->socket));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The number removed; their sockets close as dropped goes out of scope, after the lock is
    // released.
    return static_cast<int>(dropped.size());
}

void serverpool_clean(ServerPool* pool) {
    // Never returns, so it needs its own thread, and pool must stay valid while it runs.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        pool->Clean(0);
    }
}

namespace {
std::unique_ptr<ServerPool> process_serverpool;
}  // namespace

ServerPool* serverpool_get() {
    // Null until serverpool_install; installing again destroys the previous pool.
    return process_serverpool.get();
}

void serverpool_install(std::unique_ptr<ServerPool> pool) {
    process_serverpool = std::move(pool);
}
