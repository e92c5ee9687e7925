"""End to end: the HTTP exchange with the origin and CONNECT tunnels, with
curl, raw sockets, a TLS server, nginx and (when present) Chromium as peers,
all on loopback."""
import hashlib
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import ROOT, free_port, wait_until
from hostile import HostileOrigin, answer_then_hang_up, send_then_close
from support.clients import Client, get
from support.config import UPLOAD_BUFFER, config_with, connect_config, url_filter
from support.nginx import plain_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=connect_config()))


# ---------------------------------------------------------------- helpers


def curl(proxy, url, *extra, timeout=20):
    """Runs curl through the proxy; returns (code, header text, body)."""
    cmd = ["curl", "-s", "-D", "/dev/stderr", "-o", "-", "--max-time", "15",
           "-x", f"http://127.0.0.1:{proxy.port}", *extra, url]
    done = subprocess.run(cmd, capture_output=True, timeout=timeout)
    heads = done.stderr.decode("latin-1")
    final = heads.strip().split("\r\n\r\n")[-1] if heads.strip() else ""
    code = int(final.split(" ")[1]) if final else 0
    return code, final.lower(), done.stdout


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


# ---------------------------------------------------------------- delivery


@pytest.mark.parametrize("path,size", [("/fixed/5000", 5000), ("/chunked/3000", 3000),
                                       ("/close/2000", 2000), ("/fixed/0", 0)])
def test_curl_gets_the_body_intact(proxy, origin, path, size):
    code, head, body = curl(proxy, origin.url(path))
    assert (code, body) == (200, b"x" * size)
    if path.startswith("/chunked"):
        assert "transfer-encoding: chunked" in head


def test_chunked_answer_is_rechunked_for_http11_client(proxy, origin):
    c = Client(proxy)
    status, headers, body = c.request(get(origin.url("/chunked/100")))
    assert (status, body) == (200, b"x" * 100)
    assert headers.get("transfer-encoding", "").lower() == "chunked"
    assert "content-length" not in headers
    # The connection stays usable after the last chunk.
    assert c.request(get(origin.url("/fixed/4")))[2] == b"xxxx"
    c.close()


@pytest.mark.parametrize("keep", [False, True])
def test_chunked_answer_is_buffered_with_length_for_http10_client(proxy, origin, keep):
    c = Client(proxy)
    extra = "Proxy-Connection: keep-alive\r\n" if keep else ""
    status, headers, body = c.request(get(origin.url("/chunked/100"), "1.0", extra))
    assert (status, body) == (200, b"x" * 100)
    assert headers.get("content-length") == "100"
    assert "transfer-encoding" not in headers
    if keep:
        assert c.request(get(origin.url("/chunked/9"), "1.0", extra))[2] == b"x" * 9
    else:
        assert c.is_closed()
    c.close()


def test_close_delimited_answer_closes_the_client_too(proxy, origin):
    c = Client(proxy)
    status, headers, body = c.request(get(origin.url("/close/300")))
    # Relayed as it came: the end of the body is the end of the connection.
    assert (status, body) == (200, b"x" * 300) and c.closed
    assert headers.get("proxy-connection") == "close" and "transfer-encoding" not in headers
    c.close()
    assert "adding common socket" not in proxy.native_text()


@pytest.mark.parametrize("method,path,status", [
    ("HEAD", "/fixed/500", 200), ("HEAD", "/chunked/50", 200),
    ("GET", "/nocontent/204", 204), ("GET", "/nocontent/304", 304)])
def test_answers_without_body_send_no_body(proxy, origin, method, path, status):
    c = Client(proxy)
    c.sock.sendall(f"{method} {origin.url(path)} HTTP/1.1\r\n\r\n".encode())
    got, headers, _ = c.head()
    assert got == status
    if headers.get("proxy-connection") == "close":
        # An answer without a length ends the client connection: nothing follows.
        assert c.until_close() == b""
    else:
        # Nothing but the next answer follows: no body bytes sneak in.
        assert c.request(get(origin.url("/fixed/3")))[::2] == (200, b"xxx")
        assert origin.connections == 1
    c.close()
    assert access_fields(proxy.wait_records(1)[0])["status"] == str(status)


# ---------------------------------------------------------------- keep-alive


@pytest.mark.parametrize("first,connections", [
    ("/fixed/10", 1), ("/status/404", 1), ("/status/500", 2), ("/drop/10", 2)])
def test_server_connection_reuse_follows_the_first_answer(proxy, origin, first, connections):
    c = Client(proxy)
    c.request(get(origin.url(first)))
    if first.startswith("/drop"):
        # The origin closed its idle end unannounced: the pooled connection is stale.
        wait_until(lambda: origin.connections >= 1, 5)
        time.sleep(0.2)
    status, _, body = c.request(get(origin.url("/fixed/7")))
    assert (status, body) == (200, b"x" * 7)
    assert origin.connections == connections
    if first.startswith("/drop"):
        text = proxy.native_text()
        assert "retry:1 to get response headers" in text or "unusable socket" in text
    c.close()


def test_post_never_reuses_a_pooled_connection(proxy, origin):
    c = Client(proxy)
    c.request(get(origin.url("/fixed/1")))
    status, _, body = c.request(
        f"POST {origin.url('/body')} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello".encode())
    assert (status, body) == (200, b"hello")
    assert origin.connections == 2
    c.close()


KEPT_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
SECOND_REQUESTS = {
    "GET": "GET {url} HTTP/1.1\r\n\r\n",
    "DELETE": "DELETE {url} HTTP/1.1\r\n\r\n",
    # No body: it may go on a pooled connection, but it must never be sent twice.
    "POST-empty": "POST {url} HTTP/1.1\r\n\r\n",
    "POST": "POST {url} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
}


# A pooled connection found closed by the peek before use is not used. One
# that dies under the next request (the close races the peek) costs an
# idempotent request a second sending on a fresh connection, and any other
# request the error page, never a second delivery. A request with a body
# never takes a pooled connection at all.
@pytest.mark.parametrize("behaviour,second,status,connections,resent", [
    ("closes after answering", "GET", 200, 2, False),  # found closed before sending
    ("closes after answering", "POST-empty", 200, 2, False),  # found closed before sending
    ("closes after answering", "POST", 200, 2, False),
    ("dies under the next request", "GET", 200, 2, True),
    ("dies under the next request", "DELETE", 200, 2, True),
    ("dies under the next request", "POST-empty", 503, 1, False),
    ("dies under the next request", "POST", 200, 2, False),
])
def test_pooled_connection_closed_by_the_origin(proxy, behaviour, second, status, connections,
                                                resent):
    behave = send_then_close(KEPT_ANSWER) if behaviour == "closes after answering" \
        else answer_then_hang_up(KEPT_ANSWER)
    origin = HostileOrigin(behave)
    try:
        c = Client(proxy)
        assert c.request(get(origin.url("/first")))[::2] == (200, b"ok")
        if behaviour == "closes after answering":
            time.sleep(0.3)  # the close reaches the idle pooled connection
        got, headers, body = c.request(SECOND_REQUESTS[second].format(url=origin.url("/second"))
                                       .encode())
        assert got == status and origin.connections == connections
        if status == 200:
            assert body == b"ok"
        else:
            assert headers.get("x-template") == "noconnect"
        if behaviour == "dies under the next request":
            # The connection that died saw the request once, whatever followed.
            expected = [] if second == "POST" else [f"{second.split('-')[0]} /second HTTP/1.1"]
            assert origin.received == expected
        assert ("retry:1 to get response headers" in proxy.native_text()) == resent
        c.close()
    finally:
        origin.stop()


# ---------------------------------------------------------------- request bodies


@pytest.mark.parametrize("size", [1000, UPLOAD_BUFFER * 3 + 17])
def test_post_body_arrives_intact(proxy, origin, tmp_path, size):
    data = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
    (tmp_path / "up").write_bytes(data)
    code, _, body = curl(proxy, origin.url("/body"), "--data-binary", f"@{tmp_path / 'up'}",
                         "-H", "Expect:")
    assert code == 200 and hashlib.sha256(body).digest() == hashlib.sha256(data).digest()


# A chunked body is read whole up to the upload buffer's size (exactly that
# size still fits); a longer one is refused (test_faults.py).
@pytest.mark.parametrize("size", [10, UPLOAD_BUFFER])
def test_chunked_request_body_arrives_with_a_length(proxy, origin, size):
    data = bytes(range(256)) * (size // 256) + b"c" * (size % 256)
    framed = b"".join(b"%x\r\n" % len(data[i:i + 1000]) + data[i:i + 1000] + b"\r\n"
                      for i in range(0, size, 1000)) + b"0\r\n\r\n"
    c = Client(proxy)
    status, _, body = c.request(f"POST {origin.url('/body')} HTTP/1.1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n".encode() + framed)
    assert (status, len(body)) == (200, size) and body == data
    assert f"content-length: {size}" in origin.received()[0][2].lower()
    # The chunk framing was consumed: the next request is served as such.
    assert c.request(get(origin.url("/fixed/2")))[::2] == (200, b"xx")
    c.close()


@pytest.mark.parametrize("size", [5000, UPLOAD_BUFFER * 2 + 1])
def test_expect_100_continue_with_curl(proxy, origin, tmp_path, size):
    data = b"q" * size
    (tmp_path / "up").write_bytes(data)
    code, _, body = curl(proxy, origin.url("/body"), "--data-binary", f"@{tmp_path / 'up'}",
                         "-H", "Expect: 100-continue")
    assert (code, len(body)) == (200, size) and body == data
    assert "expect: 100-continue" in origin.received()[-1][2].lower()


# ---------------------------------------------------------------- CONNECT


@pytest.fixture
def tls_server(tmp_path):
    """A loopback HTTPS server with a throwaway self-signed certificate."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    stop = threading.Event()
    page = b"<html>secret page</html>"

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                conn.settimeout(10)
                with ctx.wrap_socket(conn, server_side=True) as tls:
                    req = b""
                    for _ in range(100):
                        if b"\r\n\r\n" in req:
                            break
                        req += tls.recv(4096)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close"
                                b"\r\n\r\n" % len(page) + page)
            except (OSError, ssl.SSLError):
                conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1], page
    stop.set()
    listener.close()


@pytest.fixture
def echo_server():
    """A loopback server that sends back whatever it reads."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(10)
            with conn:
                for _ in range(10000):
                    try:
                        data = conn.recv(65536)
                    except OSError:
                        break
                    if not data:
                        break
                    conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    stop.set()
    listener.close()


def test_curl_proxytunnel_to_tls_server(proxy, tls_server):
    port, page = tls_server
    code, _, body = curl(proxy, f"https://localhost:{port}/", "-k", "--proxytunnel")
    assert (code, body) == (200, page)
    record = access_fields(proxy.wait_records(1)[-1])
    assert (record["method"], record["status"]) == ("CONNECT", "200")
    assert int(record["size"]) > len(page)


def test_connect_with_data_in_the_same_write_is_relayed(proxy, echo_server):
    # Not TLS: a hello that claimed to be one would be read and checked
    # (a malformed one closes the tunnel); these bytes are relayed unread.
    hello = b"SSH-2.0-early-bytes\r\n"
    c = Client(proxy)
    c.sock.sendall(f"CONNECT 127.0.0.1:{echo_server} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{echo_server}\r\n\r\n".encode() + hello)
    status, _, _ = c.head()
    assert status == 200
    assert c.exactly(len(hello)) == hello
    c.sock.sendall(b"more")
    assert c.exactly(4) == b"more"
    c.close()


def test_tunnel_carries_megabytes_both_ways_to_a_slow_reader(proxy, echo_server):
    # Random bytes up and back through the tunnel while the client reads
    # slowly: the echo server's answers back up in the proxy, which must
    # hold the sender back without losing or reordering anything.
    data = os.urandom(3 << 20)
    c = Client(proxy)
    c.sock.sendall(f"CONNECT 127.0.0.1:{echo_server} HTTP/1.1\r\n\r\n".encode())
    assert c.head()[0] == 200
    sender = threading.Thread(target=lambda: c.sock.sendall(data), daemon=True)
    sender.start()
    received = bytearray(c.buf)
    for _ in range(100000):
        if len(received) >= len(data):
            break
        if len(received) < (1 << 20):
            time.sleep(0.001)  # a slow reader for the first megabyte
        chunk = c.sock.recv(16384)
        if not chunk:
            break
        received += chunk
    sender.join(30)
    assert hashlib.sha256(received).digest() == hashlib.sha256(data).digest()
    c.close()
    record = access_fields(proxy.wait_records(1)[-1])
    assert (record["method"], record["status"]) == ("CONNECT", "200")
    assert int(record["size"]) == 2 * len(data)


def test_connect_to_a_server_that_speaks_first(proxy):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    def serve():
        with listener.accept()[0] as conn:
            conn.sendall(b"220 banner\r\n")
    server = threading.Thread(target=serve, daemon=True)
    server.start()
    c = Client(proxy)
    c.sock.sendall(f"CONNECT 127.0.0.1:{listener.getsockname()[1]} HTTP/1.1\r\n\r\n".encode())
    assert c.head()[0] == 200
    assert c.until_close() == b"220 banner\r\n"  # after the 200, then the close
    server.join(10)
    listener.close()
    c.close()


# How each refusal before the tunnel's 200 is set up: the configuration
# and the CONNECT target ("{echo}" is a listening port, "{closed}" a port
# nobody listens on).
SHIPPED = (ROOT / "etc" / "quarvelin.xml").read_text()
ALL_PORTS = connect_config()
REFUSALS = {
    # The shipped General entry allows CONNECT to port 443 only.
    "cportrange": (SHIPPED, "127.0.0.1:{echo}", 403, "security-restrictions"),
    "no-connect-permission": (
        ALL_PORTS.replace("<permissions>interface,proxy,connect</permissions>",
                          "<permissions>interface,proxy</permissions>"),
        "127.0.0.1:{echo}", 403, "security"),
    "access-policy": (
        ALL_PORTS.replace("<client_ips>127.0.0.1-127.255.255.255,::1</client_ips>",
                          "<client_ips>10.254.254.254</client_ips>"),
        "127.0.0.1:{echo}", 403, "access-section"),
    "url-filter": (
        config_with(free_port(), {"url-filtering": url_filter(deny=[{"host": r"^blocked\.test$"}])})
        .replace("<cportrange>443</cportrange>", "<cportrange/>"),
        "blocked.test:{echo}", 403, "url-filter"),
    "failed-connect": (ALL_PORTS, "127.0.0.1:{closed}", 503, "-"),
}


def refusing_proxy(proxy_factory, kind):
    text = REFUSALS[kind][0]
    assert text != SHIPPED or kind == "cportrange", "the configuration was not changed"
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=text))


def refused_target(kind, echo_server):
    return REFUSALS[kind][1].format(echo=echo_server, closed=free_port())


@pytest.mark.parametrize("kind", list(REFUSALS))
def test_a_refused_connect_gets_its_status_and_a_page(proxy_factory, echo_server, kind):
    _, _, status, filter_name = REFUSALS[kind]
    p = refusing_proxy(proxy_factory, kind)
    target = refused_target(kind, echo_server)
    c = Client(p)
    c.sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    got, headers, first = c.head()
    assert got == status, first
    body = c.exactly(int(headers["content-length"]))
    assert body and b"<" in body, body
    # Nothing follows the page: the connection closes.
    assert c.is_closed()
    c.close()
    # The refusal is logged as it was before the page.
    ext = extended_fields(p.wait_records(1) and p.extended_lines()[-1])
    assert (ext["method"], ext["status"]) == ("CONNECT", str(status)), ext
    assert ext["filter"] == filter_name, ext


@pytest.mark.parametrize("kind", list(REFUSALS))
def test_curl_shows_the_status_of_a_refused_connect(proxy_factory, echo_server, kind):
    status = REFUSALS[kind][2]
    p = refusing_proxy(proxy_factory, kind)
    target = refused_target(kind, echo_server)
    done = subprocess.run(["curl", "-s", "-v", "-p", "--max-time", "10", "-x",
                           f"http://127.0.0.1:{p.port}", f"https://{target}/"],
                          capture_output=True, timeout=20)
    err = done.stderr.decode("latin-1")
    assert done.returncode == 56, err
    assert f"CONNECT tunnel failed, response {status}" in err, err


# ---------------------------------------------------------------- idle tunnels


def idle_proxy(proxy_factory, seconds):
    text = connect_config()
    assert "<tunnel_timeout>0</tunnel_timeout>" in text
    text = text.replace("<tunnel_timeout>0</tunnel_timeout>",
                        f"<tunnel_timeout>{seconds}</tunnel_timeout>")
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=text))


def test_a_silent_tunnel_is_closed_after_its_idle_time_out(proxy_factory, echo_server):
    p = idle_proxy(proxy_factory, 2)
    c = Client(p)
    c.sock.sendall(f"CONNECT 127.0.0.1:{echo_server} HTTP/1.1\r\n\r\n".encode())
    assert c.head()[0] == 200
    c.sock.sendall(b"ping")
    assert c.exactly(4) == b"ping"
    # Bounded: the time-out plus a margin.
    assert c.is_closed(timeout=8)
    c.close()
    assert p.proxy.wait_for_log("tunnel to 127.0.0.1 idle for 2 s, closed"), p.native_text()[-2000:]
    assert p.proxy.logfile.read_text().count("idle for 2 s, closed") == 1
    record = access_fields(p.wait_records(1)[-1])
    assert (record["method"], record["status"], record["size"]) == ("CONNECT", "200", "8")


@pytest.fixture
def dribble_server():
    """A loopback server for one connection that moves one byte every 0.5 s
    for 4 s in one direction ("down": it sends them; "up": it reads the
    client's) and then answers "ok"."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    mode = {}

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            for _ in range(8):
                if mode["direction"] == "down":
                    conn.sendall(b".")
                    time.sleep(0.5)
                elif conn.recv(1) != b".":
                    return
            conn.sendall(b"ok")

    def start(direction):
        mode["direction"] = direction
        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    yield start
    listener.close()


@pytest.mark.parametrize("direction", ["down", "up"])
def test_a_tunnel_moving_bytes_one_way_is_not_idle(proxy_factory, dribble_server, direction):
    p = idle_proxy(proxy_factory, 2)
    port = dribble_server(direction)
    c = Client(p)
    c.sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n".encode())
    assert c.head()[0] == 200
    for _ in range(8):
        if direction == "down":
            assert c.exactly(1) == b"."
        else:
            c.sock.sendall(b".")
            time.sleep(0.5)
    # Twice the time-out has passed: the tunnel still carries the answer.
    assert c.exactly(2) == b"ok"
    c.close()
    assert "idle for" not in p.native_text()


# ---------------------------------------------------------------- bad origins


@pytest.mark.parametrize("path", ["/badstatus/zero", "/badstatus/long"])
def test_unparseable_answer_gets_badresponse(proxy, origin, path):
    c = Client(proxy)
    status, headers, _ = c.request(get(origin.url(path)))
    # The page carries the status the log records: a bad gateway.
    assert (status, headers.get("x-template")) == (502, "badresponse")
    assert access_fields(proxy.wait_records(1)[-1])["status"] == "502"
    c.close()


def test_refused_connection_gets_noconnect(proxy):
    c = Client(proxy)
    _, headers, _ = c.request(get(f"http://127.0.0.1:{free_port()}/x"))
    assert headers.get("x-template") == "noconnect"
    assert access_fields(proxy.wait_records(1)[-1])["status"] == "503"
    c.close()


def test_a_status_line_without_a_code_is_a_malformed_response(proxy, origin):
    # "HTTP/1.1 abc broken" is a broken status line, not an HTTP/0.9 body.
    c = Client(proxy)
    c.sock.sendall(get(origin.url("/malformed")))
    status, headers, _ = c.head()
    assert status == 502 and headers.get("x-template") == "badresponse", headers
    c.close()


def test_short_body_is_truncated_and_logged(proxy, origin):
    c = Client(proxy)
    c.sock.sendall(get(origin.url("/short/1000")))
    status, headers, _ = c.head()
    body = c.until_close()
    assert status == 200 and body == b"x" * 500 and c.closed
    record = access_fields(proxy.wait_records(1)[-1])
    assert (record["status"], record["size"]) == ("200", "500")
    assert "process: transfer failed" in proxy.native_text()
    c.close()


@pytest.mark.parametrize("path,big", [("/bighead/8000", 8000), ("/bighead/70000", None)])
def test_large_and_trickled_answer_headers(proxy, origin, path, big):
    c = Client(proxy)
    status, headers, body = c.request(get(origin.url(path)))
    if big:
        assert (status, body, len(headers["x-big"])) == (200, b"ok", big)
        assert c.request(get(origin.url("/trickle")))[::2] == (200, b"trickled")
    else:
        # A header line beyond 16384 characters is refused, not cut: what
        # follows it must never reach the client as something else.
        assert (status, headers.get("x-template")) == (502, "badresponse")
        assert c.is_closed()
    c.close()


@pytest.mark.parametrize("method,sent", [("GET", 2), ("POST", 1)])
def test_origin_that_hangs_up_is_retried_then_noconnect(proxy, origin, method, sent):
    c = Client(proxy)
    body = "Content-Length: 5\r\n\r\nhello" if method == "POST" else "\r\n"
    _, headers, _ = c.request(f"{method} {origin.url('/hangup')} HTTP/1.1\r\n{body}".encode())
    assert headers.get("x-template") == "noconnect"
    # One more try for an idempotent request, and no loop; none for a POST.
    assert [t for _, t, _ in origin.received()] == ["/hangup"] * sent
    assert access_fields(proxy.wait_records(1)[-1])["status"] == "503"
    c.close()


def test_relayed_post_dropped_by_the_origin_closes_the_client(proxy, origin):
    c = Client(proxy)
    size = UPLOAD_BUFFER * 3
    c.sock.sendall(f"POST {origin.url('/hangup')} HTTP/1.1\r\nContent-Length: {size}\r\n\r\n"
                   .encode() + b"a" * size)
    # The body cannot be sent twice: no retry, no answer, the connection ends.
    assert c.until_close() == b"" and c.closed
    assert len(origin.received()) == 1
    c.close()


@pytest.mark.parametrize("path,body", [("/interim", b"final"), ("/bothlengths", b"chunky")])
def test_interim_answers_and_conflicting_lengths(proxy, origin, path, body):
    c = Client(proxy)
    c.sock.sendall(get(origin.url(path)))
    status, headers, _ = c.head()
    if path == "/interim":
        assert status == 103 and "link" in headers  # passed on, then the final answer
        status, headers, _ = c.head()
    assert status == 200
    got = c.chunked() if headers.get("transfer-encoding") == "chunked" else \
        c.exactly(int(headers["content-length"]))
    assert got == body
    c.close()


def test_client_leaving_mid_download_leaks_nothing(proxy, origin):
    def burst():
        for _ in range(10):
            c = Client(proxy)
            c.sock.sendall(get(origin.url("/fixed/5000000")))
            c.head()
            c.exactly(1000)
            c.close()
    burst()
    before = fd_count(proxy.pid)
    burst()
    assert wait_until(lambda: fd_count(proxy.pid) <= before, 15), \
        f"{before} descriptors before, {fd_count(proxy.pid)} after"


def test_bad_origins_leak_no_descriptors(proxy, origin):
    dead = f"http://127.0.0.1:{free_port()}/x"
    urls = [origin.url("/malformed"), dead, origin.url("/short/100"), origin.url("/close/10")]
    def burst():
        for url in urls * 10:
            c = Client(proxy)
            c.sock.sendall(get(url, extra="Connection: close\r\n"))
            c.until_close()
            c.close()
    burst()  # warm up: threads, pools, log files
    time.sleep(0.3)
    before = fd_count(proxy.pid)
    burst()
    assert wait_until(lambda: fd_count(proxy.pid) <= before + 2, 10), \
        f"{before} descriptors before, {fd_count(proxy.pid)} after"


# ---------------------------------------------------------------- nginx origin


def test_nginx_files_arrive_byte_for_byte(proxy, nginx):
    port, www = nginx
    data = os.urandom(1 << 20)
    (www / "big.bin").write_bytes(data)
    (www / "small.html").write_bytes(b"<html>small</html>")
    code, _, body = curl(proxy, f"http://127.0.0.1:{port}/big.bin")
    assert code == 200 and hashlib.sha256(body).hexdigest() == hashlib.sha256(data).hexdigest()
    # Both again on one client connection, then a missing file.
    c = Client(proxy)
    for _ in range(2):
        assert c.request(get(f"http://127.0.0.1:{port}/big.bin"))[2] == data
        assert c.request(get(f"http://127.0.0.1:{port}/small.html"))[2] == b"<html>small</html>"
    assert c.request(get(f"http://127.0.0.1:{port}/missing"))[0] == 404
    c.close()


# ---------------------------------------------------------------- leaks


def mixed_requests(proxy, origin, clients, per_client):
    """`clients` connections, each with `per_client` keep-alive requests of
    varied kinds, the last one closing; returns the number of good answers."""
    paths = ["/fixed/100", "/chunked/50", "/status/404", "/status/500", "/fixed/0"]
    good = 0
    for i in range(clients):
        c = Client(proxy)
        for j in range(per_client):
            last = j == per_client - 1
            extra = "Connection: close\r\n" if last else ""
            status, _, _ = c.request(get(origin.url(paths[(i + j) % len(paths)]), extra=extra))
            good += status in (200, 404, 500)
        c.close()
    return good


def test_no_leak_after_many_mixed_requests(proxy_factory, origin):
    proxy = PipelineProxy(proxy_factory("-T", "1", config=connect_config()))
    mixed_requests(proxy, origin, 10, 2)  # warm up: pools, log files
    fds, threads = fd_count(proxy.pid), thread_count(proxy.pid)
    results = []
    # 4 x 500 connections x 5 requests: 10,000 requests in all.
    workers = [threading.Thread(target=lambda: results.append(
        mixed_requests(proxy, origin, 500, 5))) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(600)
    assert results == [2500] * 4
    # Idle pooled server connections may stay, one per concurrent client.
    assert wait_until(lambda: fd_count(proxy.pid) <= fds + 4, 30), \
        f"{fds} descriptors before, {fd_count(proxy.pid)} after"
    assert wait_until(lambda: thread_count(proxy.pid) <= threads, 30), \
        f"{threads} threads before, {thread_count(proxy.pid)} after"


# ---------------------------------------------------------------- a browser


PAGE = b"""<!DOCTYPE html>
<html><head><title>through the proxy</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js"></script>
</head><body><p id="static">static text</p><img src="/pixel.gif"></body></html>
"""
SCRIPT = b"""document.addEventListener('DOMContentLoaded', function () {
  var p = document.createElement('p'); p.id = 'scripted'; p.textContent = 'script ran';
  document.body.appendChild(p);
});
"""
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
       b"\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def test_headless_chromium_loads_a_page_with_subresources(proxy, nginx, tmp_path):
    browser = shutil.which("chromium")
    if not browser:
        pytest.skip("chromium is not installed")
    port, www = nginx
    (www / "index.html").write_bytes(PAGE)
    (www / "style.css").write_bytes(b"body { color: #123456; }\n")
    (www / "app.js").write_bytes(SCRIPT)
    (www / "pixel.gif").write_bytes(GIF)
    profile = tmp_path / "chromium-profile"
    cmd = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", f"--user-data-dir={profile}",
           f"--proxy-server=127.0.0.1:{proxy.port}", "--proxy-bypass-list=<-loopback>",
           "--dump-dom", f"http://127.0.0.1:{port}/index.html"]
    done = subprocess.run(cmd, capture_output=True, timeout=90)
    dom = done.stdout.decode("utf-8", "replace")
    assert 'id="static"' in dom and "script ran" in dom, done.stderr.decode(errors="replace")[-2000:]
    wanted = {f"http://127.0.0.1:{port}/{name}" for name in
              ("index.html", "style.css", "app.js", "pixel.gif")}
    assert wait_until(lambda: wanted <= {access_fields(r)["url"] for r in proxy.access_lines()}, 10)
    for record in map(access_fields, proxy.access_lines()):
        if record["url"] in wanted:
            assert (record["method"], record["status"]) == ("GET", "200")
