// What happens in a CONNECT tunnel once the client was told it is open. The
// server name of the client's TLS hello is read and checked with the site
// rules, as the host of a request is; then the tunnel is relayed blind,
// inspected (the client's TLS ends here and the requests inside are served
// as https:// requests through the whole pipeline), or closed.
#pragma once

#include <string>

#include "net/connection.h"

enum class TunnelPlan {
    relay,    // relay the bytes both ways, unread (the hello is still buffered)
    inspect,  // the client's TLS is terminated: serve the requests inside
    close,    // refused or failed, and logged: close the connection
};

// Reads the client's TLS hello (bounded in size and time) on the confirmed
// tunnel of conn's CONNECT request to host:port, checks its server name and
// decides. The access log shows the tunnel as "name:port" (the CONNECT
// target when the hello names nothing). For `inspect`, conn->tunnel_host
// and tunnel_port are set and the server connection is closed: the
// requests inside open their own.
TunnelPlan tunnel_plan(CONNECTION_T* conn, const std::string& host, int port);

// Makes a request read inside an inspected tunnel the https:// request it
// stands for: the tunnel's host and port, TLS towards the origin. A request
// naming another host than the tunnel's (or a CONNECT) is refused with 400
// and false is returned. Requests on plain connections pass unchanged.
bool tunnel_request_adopt(CONNECTION_T* conn);
