"""End to end: a CONNECT tunnel carries each direction until that direction
ends. When one side shuts its sending side (a TCP half-close), the other
side sees the end of the stream and may still send the other way; the
tunnel closes once both directions have ended."""
import socket

import pytest

from conftest import wait_until
from hostile import HostileOrigin
from support.config import connect_config
from support.proxy import PipelineProxy, access_fields


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory(config=connect_config()))


def read_to_end(sock, data=b""):
    """Everything until the end of the stream (bounded by the socket's
    time-out, which fails the test)."""
    for _ in range(10000):
        more = sock.recv(65536)
        if not more:
            return data
        data += more
    raise AssertionError("no end of stream")


def open_tunnel(proxy, port):
    """A client connection with an established tunnel to 127.0.0.1:port;
    returns it and any tunnel bytes that came with the confirmation."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        more = s.recv(4096)
        assert more, f"closed before the tunnel opened: {head!r}"
        head += more
    head, _, rest = head.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    return s, rest


def answers_after_the_end(conn, origin):
    """Reads the client's whole message, then answers it."""
    data = read_to_end(conn)
    origin.record(data)
    conn.sendall(b"got:" + data)


def speaks_first_and_finishes(conn, origin):
    """Sends its part, shuts its sending side, then takes what comes."""
    conn.sendall(b"banner")
    conn.shutdown(socket.SHUT_WR)
    origin.record(read_to_end(conn))


def client_sends_then_finishes(client, rest):
    client.sendall(b"request")
    client.shutdown(socket.SHUT_WR)
    return read_to_end(client, rest)


def client_waits_for_the_end_then_sends(client, rest):
    got = read_to_end(client, rest)
    client.sendall(b"late data")
    client.shutdown(socket.SHUT_WR)
    return got


@pytest.mark.parametrize("origin_side,client_side,client_gets,origin_gets", [
    pytest.param(answers_after_the_end, client_sends_then_finishes, b"got:request", b"request",
                 id="client-half-closes"),
    pytest.param(speaks_first_and_finishes, client_waits_for_the_end_then_sends, b"banner", b"late data",
                 id="origin-half-closes"),
])
def test_each_direction_runs_until_it_ends(proxy, origin_side, client_side, client_gets, origin_gets):
    origin = HostileOrigin(origin_side, read_head=False)
    try:
        client, rest = open_tunnel(proxy, origin.port)
        assert client_side(client, rest) == client_gets
        assert wait_until(lambda: origin.received, 10)
        assert origin.received == [origin_gets]
        # Both directions ended: the tunnel is over and recorded whole.
        assert read_to_end(client) == b""
        record = access_fields(proxy.wait_records(1)[-1])
        assert (record["method"], record["status"]) == ("CONNECT", "200")
        assert record["size"] == str(len(client_gets) + len(origin_gets))
        client.close()
    finally:
        origin.stop()
