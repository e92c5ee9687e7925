#include "net/connection.h"

#include "logging/log.h"
#include "net/counters.h"
#include "net/serverpool.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"

void CONNECTION_T::peer_reset() {
    proxy_type = PROXY_DIRECT;
    proxy_host.clear();
    proxy_port = 0;
    proxy_user.clear();
    proxy_password.clear();
    proxy_domain.clear();
    proxy_authorization.clear();
    proxy_client_credentials = false;
}

std::unique_ptr<CONNECTION_T> connection_new() {
    return std::make_unique<CONNECTION_T>();
}

void connection_free(std::unique_ptr<CONNECTION_T> connection) {
    if (!connection) return;
    // A private upstream connection lives only as long as its client.
    ServerPool* pool = serverpool_get();
    if (connection->tunnel_owner != -1 && pool) pool->CloseMyTunnel(connection->tunnel_owner);
    // Owned texts, lists and the statistics reference are released by the
    // record's members; the shared statistics set is freed by its last holder.
    connection.reset();
}

void net_close(std::unique_ptr<CONNECTION_T> connection) {
    net_counters.closed_connections++;
    performance_log.set_connections_closed(1);
    if (!connection) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", connection->client_ip.c_str(),
           connection->request_count);
    connection->client_sock.reset();
    connection_free(std::move(connection));
}
