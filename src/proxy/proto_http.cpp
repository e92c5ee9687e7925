// Placeholder of the HTTP exchange until it is built: no origin server is
// contacted, so every connect fails and the admission sequence answers with
// its connection-failed page.
#include "proxy/proto_http.h"

#include "http/filebuf.h"

int protocol_start(CONNECTION_T*) { return CONNECT_FAILED; }

int protocol_http(CONNECTION_T*) { return -1; }

int protocol_connect(CONNECTION_T* conn) {
    conn->keepalive_client = 0;
    return 0;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T*, int) { return nullptr; }
