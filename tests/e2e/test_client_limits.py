"""End to end: clients that hold the proxy's resources. A request header
that trickles in must arrive whole within the read time-out of its first
byte; with the descriptor limit reached, the accept loop waits instead of
spinning, and serves again once descriptors are free."""
import os
import resource
import socket
import time

import pytest

from conftest import ETC, wait_until
from hostile import HostileOrigin, answer_each
from support.clients import Conn
from support.config import short_timeouts
from support.proxy import DEBUG_AND_ALL, PipelineProxy, fd_count

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@pytest.fixture
def origin():
    server = HostileOrigin(answer_each(ANSWER))
    yield server
    server.stop()


def closed_within(sock, seconds, trickle):
    """Seconds until the proxy closed `sock` (None if it did not within
    `seconds`); with `trickle`, one more header byte goes out every 0.25 s."""
    sock.settimeout(0.25)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            if sock.recv(100) == b"":
                return time.monotonic() - start
        except socket.timeout:
            if trickle:
                try:
                    sock.send(b"a")
                except OSError:
                    return time.monotonic() - start
        except ConnectionResetError:
            return time.monotonic() - start
    return None


@pytest.mark.parametrize("trickle", [False, True], ids=["stalled", "trickling"])
@pytest.mark.parametrize("earlier", [0, 1], ids=["first-request", "after-a-request"])
def test_a_header_must_arrive_whole_within_the_read_timeout(proxy_factory, origin, trickle, earlier):
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=short_timeouts(2)))
    c = Conn(proxy)
    for _ in range(earlier):
        assert c.get(origin.url()).body == b"ok"
    # (The start-up probe's connection has its own time-out line.)
    line = f"timeout waiting for request #{earlier} header from 127.0.0.1"
    before = proxy.native.read_text().count(line)
    c.sock.sendall(b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: a")
    # Read time-out 2 s: the connection closes long before the 20 s for
    # which the client would go on sending.
    took = closed_within(c.sock, 20, trickle)
    assert took is not None and took < 10
    assert wait_until(lambda: proxy.native.read_text().count(line) > before, 5)
    assert len(proxy.access_lines()) == earlier  # a request that never came has no record
    c.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_proxy_waits_then_serves_again(proxy_factory, origin):
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=(ETC / "quarvelin.xml").read_text()))
    c = Conn(proxy)
    assert c.get(origin.url()).body == b"ok"  # threads, pools and log files are up
    c.close()
    time.sleep(0.3)
    limit = fd_count(proxy.pid) + 8
    resource.prlimit(proxy.pid, resource.RLIMIT_NOFILE, (limit, limit))
    paused = "out of descriptors: accepting paused"
    idle = []
    try:
        # Idle clients take the descriptors left; later ones wait in the
        # listen queue.
        for _ in range(40):
            try:
                idle.append(socket.create_connection(("127.0.0.1", proxy.port), timeout=2))
            except OSError:
                break  # the listen queue is full too
        assert wait_until(lambda: fd_count(proxy.pid) >= limit, 10)
        before = cpu_seconds(proxy.pid)
        time.sleep(2)
        # A spinning accept loop would burn about a core for the two seconds
        # (and flood the log).
        assert cpu_seconds(proxy.pid) - before < 0.5
        assert proxy.native.stat().st_size < 1 << 20
        assert proxy.native.read_text(errors="replace").count(paused) == 1  # the log file alone
    finally:
        for s in idle:
            s.close()
    # Once accepting works again (a second after the last failure) the end
    # of the episode is logged.
    time.sleep(1.5)
    c = Conn(proxy)
    assert c.get(origin.url()).body == b"ok"
    c.close()
    assert wait_until(lambda: "descriptors available again" in proxy.native_text(), 10)
