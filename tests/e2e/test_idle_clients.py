"""End to end: clients that hold connections open without sending requests
wait in the client pool and cost no worker thread, while other clients are
served; kept-alive and pipelined requests go on working, and the first
request's header time-out still closes a silent connection with its log line."""
import socket
import time


from conftest import wait_until
from support.clients import exchange, responses
from support.config import pipeline_config
from support.proxy import DEBUG_AND_ALL

SILENT_CLIENTS = 500
# The read time-out before a connection's first request (the connection
# record's default: the General section applies once a request is known).
FIRST_READ_TIMEOUT = 60


def thread_count(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def open_silent_clients(port, count):
    clients = []
    for _ in range(count):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    return clients


def read_answers(sock, count, timeout=10):
    """Reads from a kept-alive connection until `count` answers came."""
    raw = b""
    deadline = time.monotonic() + timeout
    while len(responses(raw)) < count and time.monotonic() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            break
        raw += chunk
    return responses(raw)


def closed_by_peer(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


def test_silent_clients_hold_no_threads_and_time_out_with_their_log_line(proxy_factory, origin):
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=pipeline_config())
    pid = proxy.proc.pid
    # The start-up probes connected and closed without a request; their
    # lines are written by the closing thread soon after.
    timeouts = lambda: proxy.logfile.read_text(errors="replace").count(
        "timeout waiting for request #0 header")
    assert proxy.wait_for_log("timeout waiting for request #0 header")
    time.sleep(0.5)
    probes = timeouts()
    silent = open_silent_clients(proxy.port, SILENT_CLIENTS)
    opened = time.monotonic()
    # A slow sender: half a request head, then nothing more.
    slow = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    slow.sendall(b"GET " + origin.url("/fixed/1").encode())
    try:
        # Kept-alive requests, one of them after the client paused long
        # enough for its connection to be parked, and a pipelined pair.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
            client.sendall(f"GET {origin.url('/fixed/3')} HTTP/1.1\r\n\r\n".encode())
            assert [(s, b) for s, _, b in read_answers(client, 1)] == [(200, b"xxx")]
            time.sleep(1.5)
            client.sendall((f"GET {origin.url('/fixed/4')} HTTP/1.1\r\n\r\n"
                            f"GET {origin.url('/fixed/5')} HTTP/1.1\r\n\r\n").encode())
            assert [(s, b) for s, _, b in read_answers(client, 2)] == [
                (200, b"xxxx"), (200, b"xxxxx")]
        got = responses(exchange(proxy, f"GET {origin.url('/fixed/2')} HTTP/1.0\r\n\r\n".encode()))
        assert [(s, b) for s, _, b in got] == [(200, b"xx")]
        # The silent clients are all still connected, and none holds a thread.
        assert thread_count(pid) < SILENT_CLIENTS // 10
        assert timeouts() == probes

        # The first request's read time-out closes every one of them.
        wait = FIRST_READ_TIMEOUT + 5 - (time.monotonic() - opened)
        assert closed_by_peer(silent[0], wait)
        assert all(closed_by_peer(s, 5) for s in silent[1:])
        assert closed_by_peer(slow, 5)
        # The closing thread writes the lines just after the shut-down.
        assert wait_until(lambda: timeouts() >= probes + SILENT_CLIENTS + 1, 10)
        assert timeouts() == probes + SILENT_CLIENTS + 1
        assert thread_count(pid) < SILENT_CLIENTS // 10
    finally:
        for s in silent + [slow]:
            s.close()
