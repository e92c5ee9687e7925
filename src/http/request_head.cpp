#include "http/request_head.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>

#include "logging/log.h"
#include "net/connection.h"
#include "net/socket.h"
#include "runtime/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { more, timed_out, ended };

// Waits for the client to send more and reads it into the socket buffer.
Wait receive_more(CONNECTION_T& conn, Socket& sock, Clock::time_point deadline) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::timed_out;
        // Rounded up, so that the wait does not end just before the deadline.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // Bytes already decrypted inside the TLS layer need no wait.
    if (!(sock.tls_active && SSL_pending(sock.ssl.get()) > 0)) {
        pollfd p{sock.fd_get(), POLLIN, 0};
        const int r = dispatch::blocking_poll(&p, 1, wait_ms);
        if (r < 0) return errno == EINTR ? Wait::more : Wait::ended;
        if (r == 0) return Wait::more;  // the next round sees the time is up
    }
    const int n = sock.Read(nullptr, -1);
    if (n > 0) return Wait::more;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait::more;
    // The client closed its side (or the connection failed): nothing more
    // comes, and the connection is not kept.
    sock.closed = 1;
    conn.keepalive_client = 0;
    return Wait::ended;
}

}  // namespace

RequestHead request_head_get(CONNECTION_T* conn, int timeout) {
    RequestHead head;
    Socket* sock = conn->client_sock.get();
    if (sock == nullptr) return head;
    const auto limit = [timeout] {
        return timeout > 0 ? Clock::now() + std::chrono::seconds(timeout)
                           : Clock::time_point::max();
    };
    Clock::time_point deadline = limit();
    HeadScanner scanner;
    // Every round scans new bytes, or returns: the scanner's limits bound the
    // buffer, and receive_more adds bytes or ends the wait.
    for (;;) {
        const std::string_view received(sock->in_count > 0 ? sock->in_data() : "", sock->in_count);
        head.scan = scanner.scan(received);
        if (!head.received && !received.empty()) {
            head.received = true;
            deadline = limit();  // from the first byte on, the whole head
        }
        if (head.scan == HeadScan::complete) {
            // Take the head (and the empty lines before it) out of the buffer.
            head.text.resize(scanner.end());
            sock->Read(head.text.data(), static_cast<int>(scanner.end()));
            head.text.erase(0, scanner.start());
            return head;
        }
        if (head.scan != HeadScan::more) return head;
        const Wait wait = receive_more(*conn, *sock, deadline);
        if (wait == Wait::timed_out) {
            putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", 850, conn->client_ip.c_str(),
                   timeout);
            head.timed_out = true;
            return head;
        }
        if (wait == Wait::ended) return head;
    }
}
