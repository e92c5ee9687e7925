// The access area's state on a client connection.
#pragma once

#include <string>

#include "net/rooms.h"

// Connection-scoped: an NTLM or Negotiate handshake spans several requests
// on one keep-alive connection, and the identity it establishes holds for
// every later request of that connection. So this room is not cleared
// between requests; it ends with the connection.
struct AuthRoom : Room {
    static constexpr RoomScope scope = RoomScope::connection;
    int ntlm_state = 0;   // NTLM_AUTHENTICATED once the handshake succeeded
    int auth_scheme = 0;  // AUTH_SCHEME_*: the scheme of the last credentials sent
    // The next Negotiate/NTLM challenge sent to the client; empty once
    // authenticated.
    std::string auth_challenge;
};
