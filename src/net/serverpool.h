// Server connection pool: idle connections to origin servers and upstream
// proxies, keyed by scheme, host, port, credentials and owner, so that a
// later request to the same place skips the connect.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/socket.h"

// One idle server connection.
struct serverpool_t {
    std::unique_ptr<Socket> socket;
    time_t added = 0;
    std::string scheme;
    std::string host;
    std::optional<std::string> user, password;
    int port = 0;
    int owner = -1;  // client id of a private connection, -1 for a common one
};

class ServerPool {
  public:
    // Pool size and idle time-out (seconds), read at every use so that a
    // configuration reload takes effect; the runtime wires them to the
    // General section.
    struct Settings {
        std::function<int()> poolsize;
        std::function<int()> pooltimeout;
    };
    using Clock = std::function<time_t()>;

    explicit ServerPool(Settings settings, Clock clock = nullptr);

    // Parks a server connection. A client keeps at most one private
    // connection: the owner's earlier ones are closed. A socket marked
    // closed is destroyed. user/password may be null (absent).
    void Add(std::unique_ptr<Socket> socket, const char* scheme, const char* host, int port,
             const char* user, const char* password, int owner);
    // Takes the oldest matching idle connection, or null. Scheme, host and
    // user compare without regard to case; passwords compare exactly.
    std::unique_ptr<Socket> Find(const char* scheme, const char* host, int port, const char* user,
                                 const char* password, int owner);
    // Drops expired or surplus common connections; with force every common
    // one. Private connections stay until their owner closes them.
    void Clean(int force);
    // Closes every pooled connection of `owner`; returns how many.
    int CloseMyTunnel(int owner);

    std::size_t size_get();
    // Calls `visit` for every idle connection, oldest first, under the pool
    // mutex (the status page).
    void Walk(const std::function<void(const serverpool_t&)>& visit);

  private:
    time_t now() const;

    Settings settings;
    Clock clock;
    std::mutex lock;
    std::list<serverpool_t> entries;  // oldest first
    int warn_level = 0;               // pool size of the last "inadequate" warning
};

// Background thread body: cleans the pool every 10 seconds, for ever.
[[noreturn]] void serverpool_clean(ServerPool* pool);

// The process's pool of idle server connections; null until the
// composition root installs it at start-up.
ServerPool* serverpool_get();
void serverpool_install(std::unique_ptr<ServerPool> pool);
