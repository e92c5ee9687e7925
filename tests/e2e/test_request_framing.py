"""End to end: how the proxy reads and frames client requests.

Every hostile request of the table goes to the real proxy over a raw socket;
behind it a raw-socket origin records every byte it receives. For each case
the test checks what the client gets (the status, and that a refused
connection is closed) and what the origin gets: nothing, or exactly one
well-framed request with the expected body and nothing after it. Every
request line the origin receives must appear in the access log: a request
that reaches the origin without a log record is a smuggled one.
"""
import re
import select
import socket
import threading
import time

import pytest

from conftest import ETC
from support.proxy import DEBUG_AND_ALL, PipelineProxy

UPLOAD_BUFFER = 64 * 1024  # maxubuffer of the shipped General entry
URL_MAX = 2047
LINE_MAX = 16384
BLOCK_MAX = 81917


# ---------------------------------------------------------------- origin


def parse_request(buf):
    """One request at the start of `buf`, read strictly (CR LF lines, one
    framing). Returns (request, rest), or None while it is incomplete."""
    head, sep, rest = buf.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.split(b"\r\n")
    method, target, version = lines[0].split(b" ")
    fields = [tuple(x.strip() for x in line.split(b":", 1)) for line in lines[1:]]
    names = [name.lower() for name, _ in fields]
    assert names.count(b"transfer-encoding") + names.count(b"content-length") <= 1, head
    length = 0
    chunked = False
    for name, value in fields:
        if name.lower() == b"content-length":
            length = int(value)
        if name.lower() == b"transfer-encoding":
            assert value.lower() == b"chunked", head
            chunked = True
    if chunked:
        body = b""
        while True:
            size_line, sep, after = rest.partition(b"\r\n")
            if not sep:
                return None
            size = int(size_line, 16)
            if len(after) < size + 2:
                return None
            body += after[:size]
            rest = after[size + 2:]
            if size == 0:
                break
    else:
        if len(rest) < length:
            return None
        body, rest = rest[:length], rest[length:]
    request = {"method": method, "target": target.decode("latin-1"), "version": version,
               "fields": fields, "body": body, "head": head}
    return request, rest


class RecordingOrigin:
    """Answers the first request of each connection with 200 "ok" and
    "Connection: close", and keeps recording until the proxy closes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.records = []
        self.threads = []
        self.lock = threading.Lock()
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _accept(self):
        self.sock.settimeout(0.05)
        while True:
            # Taking a connection and registering it are one step for settled().
            with self.lock:
                try:
                    conn, _ = self.sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                record = bytearray()
                thread = threading.Thread(target=self._serve, args=(conn, record), daemon=True)
                self.records.append(record)
                self.threads.append(thread)
                thread.start()
            time.sleep(0)  # let settled() take the lock between connections

    @staticmethod
    def _serve(conn, record):
        conn.settimeout(10)
        answered = False
        try:
            for _ in range(10000):
                data = conn.recv(65536)
                if not data:
                    break
                record += data
                if not answered and parse_request(bytes(record)):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                    answered = True
        except OSError:
            pass
        finally:
            conn.close()

    def settled(self, timeout=10):
        """Waits until every connection the proxy opened has ended; returns
        the bytes received on each."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                pending, _, _ = select.select([self.sock], [], [], 0)
                if not pending:
                    threads = list(self.threads)
                    break
            assert time.monotonic() < deadline, "a connection was never accepted"
            time.sleep(0.01)
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
            assert not t.is_alive(), "the proxy kept a connection to the origin open"
        with self.lock:
            return [bytes(r) for r in self.records]

    def stop(self):
        self.sock.close()


# ---------------------------------------------------------------- client


def answer_complete(answer):
    """True once `answer` holds a whole response with a Content-Length."""
    head, sep, body = answer.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    return bool(sep and m and len(body) >= int(m.group(1)))


def exchange(port, data, shutdown=False, timeout=15, until_close=False):
    """Sends `data` from a thread (the proxy may answer before it has read
    everything) and reads until the proxy closes, or until a whole answer
    that keeps the connection open. Returns (answer, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send():
        try:
            s.sendall(data)
            if shutdown:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the proxy refused and closed before taking it all

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    answer, closed = b"", False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            answer += chunk
            if not until_close and answer_complete(answer) and b"connection: keep-alive" in answer.lower():
                break
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    sender.join(timeout)
    s.close()
    return answer, closed


def status_of(answer):
    if not answer:
        return None
    return int(answer.split(b" ", 2)[1])


def access_statuses(proxy):
    return [int(m.group(1)) for line in proxy.access_lines()
            for m in [re.search(r" \w+/(\d+) ", line)] if m]


# ---------------------------------------------------------------- cases

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def post(path, fields, body=b"", version="1.1"):
    """A POST in proxy form to the origin; {origin} is filled in later."""
    head = f"POST {{origin}}{path} HTTP/{version}\r\n".encode() + b"Host: 127.0.0.1\r\n" + fields
    return head + b"\r\n" + body


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


# (name, request, expected status, body the origin gets or None for nothing)
CASES = [
    # 1. Transfer-Encoding that is not (only) chunked next to Content-Length:
    #    refused, so no origin can read a second request out of the body.
    ("te-chunked-identity", post("/c", b"Transfer-Encoding: chunked, identity\r\nContent-Length: 47\r\n",
                                 b"0\r\n\r\n" + SMUGGLED), 400, None),
    ("te-space-before-colon", post("/c", b"Transfer-Encoding : chunked\r\nContent-Length: 47\r\n",
                                   b"0\r\n\r\n" + SMUGGLED), 400, None),
    ("te-xchunked", post("/c", b"Transfer-Encoding: xchunked\r\nContent-Length: 47\r\n",
                         b"0\r\n\r\n" + SMUGGLED), 400, None),
    ("te-gzip-chunked", post("/c", b"Transfer-Encoding: gzip, chunked\r\n", chunk(b"abc") + b"0\r\n\r\n"), 501, None),
    ("te-in-http10", post("/c", b"Transfer-Encoding: chunked\r\n", chunk(b"abc") + b"0\r\n\r\n", "1.0"), 400, None),
    # chunked wins: Content-Length is dropped, the body is read by its chunks
    ("te-chunked-wins", post("/c", b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                             chunk(b"hello") + b"0\r\n\r\n"), 200, b"hello"),
    ("te-tab-chunked", post("/c", b"Transfer-Encoding:\tchunked\r\n", chunk(b"tab") + b"0\r\n\r\n"), 200, b"tab"),
    ("te-identity-chunked", post("/c", b"Transfer-Encoding: identity, chunked\r\n",
                                 chunk(b"id") + chunk(b"entity") + b"0\r\nX-Trailer: t\r\n\r\n"), 200, b"identity"),
    # 6. An empty chunked body with a Content-Length leaves with Content-Length 0.
    ("empty-chunked-with-length", post("/c", b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                                       b"0\r\n\r\n"), 200, b""),
    # 8. Content-Length must be one plain decimal number in range.
    *[(f"length-{name}", post("/c", b"Content-Length: " + value + b"\r\n", b"hello" + SMUGGLED), 400, None)
      for name, value in [("minus", b"-1"), ("plus", b"+5"), ("hex", b"0x10"), ("suffix", b"5abc"),
                          ("list", b"5, 40"), ("overflow", b"99999999999999999999"),
                          ("beyond-63-bits", b"9223372036854775808")]],
    ("length-two-values", post("/c", b"Content-Length: 5\r\nContent-Length: 40\r\n", b"hello" + SMUGGLED), 400, None),
    ("length-same-list", post("/c", b"Content-Length: 5, 5\r\n", b"hello"), 200, b"hello"),
    ("length-same-twice", post("/c", b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello"), 200, b"hello"),
    # chunk sizes must be plain hexadecimal in range (extensions allowed)
    *[(f"chunk-{name}", post("/c", b"Transfer-Encoding: chunked\r\n", size + b"\r\nhello\r\n0\r\n\r\n" + SMUGGLED),
       400, None)
      for name, size in [("all-ones", b"ffffffffffffffff"), ("negative", b"-5"), ("wraps", b"10000000000000005"),
                         ("prefixed", b"0x5")]],
    ("chunk-extension", post("/c", b"Transfer-Encoding: chunked\r\n", b"5;name=\"v\"\r\nhello\r\n0\r\n\r\n"),
     200, b"hello"),
    ("chunk-data-overrun", post("/c", b"Transfer-Encoding: chunked\r\n", b"3\r\nhello\r\n0\r\n\r\n"), 400, None),
    # the head: one reading of every line
    ("host-space-before-colon", b"GET {origin}/c HTTP/1.1\r\nHost : evil\r\n\r\n", 400, None),
    ("obsolete-folding", b"GET {origin}/c HTTP/1.1\r\nHost: 127.0.0.1\r\n X-Folded: yes\r\n\r\n", 400, None),
    ("two-hosts", b"GET {origin}/c HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, None),
    ("nul-in-head", b"GET {origin}/c HTTP/1.1\r\nX: a\0b\r\n\r\n", 400, None),
    ("bare-cr", b"GET {origin}/c HTTP/1.1\r\nX: a\rb: c\r\n\r\n", 400, None),
    ("host-with-line-break", b"GET http://127.0.0.1%0d%0aX-Injected:%20y/c HTTP/1.1\r\n\r\n", 400, None),
    ("port-with-suffix", b"GET http://127.0.0.1:80x/c HTTP/1.1\r\n\r\n", 400, None),
    ("http2-version", b"GET {origin}/c HTTP/2.0\r\n\r\n", 505, None),
    ("long-method", b"M" * 24 + b" {origin}/c HTTP/1.1\r\n\r\n", 501, None),
    # bare LF line ends are accepted consistently: the origin gets CR LF
    ("bare-lf", b"POST {origin}/c HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 2\n\nlf", 200, b"lf"),
    # 4. Over-long input is answered, never cut and passed on.
    ("url-over-limit", b"GET {origin}/" + b"u" * 2100 + b" HTTP/1.1\r\n\r\n", 414, None),
    ("url-megabyte", b"GET {origin}/" + b"u" * (1 << 20) + b" HTTP/1.1\r\n\r\n", 414, None),
    ("many-headers", b"GET {origin}/c HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(9000)) + b"\r\n",
     431, None),
    ("long-header-value", b"GET {origin}/c HTTP/1.1\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n", 431, None),
    ("megabyte-header", b"GET {origin}/c HTTP/1.1\r\nX-Long: " + b"a" * (1 << 20) + b"\r\n\r\n", 431, None),
]


@pytest.fixture
def origin():
    server = RecordingOrigin()
    yield server
    server.stop()


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL)))


def requests_at_origin(records):
    """The requests in the bytes of every origin connection, and whatever
    bytes followed the last whole one."""
    found, leftovers = [], []
    for record in records:
        rest = record
        for _ in range(100):
            parsed = parse_request(rest) if rest else None
            if not parsed:
                break
            request, rest = parsed
            found.append(request)
        leftovers.append(rest)
    return found, leftovers


def assert_logged(proxy, requests):
    """Every request line the origin received has an access record."""
    urls = [line.split()[6] for line in proxy.access_lines() if len(line.split()) > 6]
    for request in requests:
        assert any(url.endswith(request["target"]) for url in urls), (request["target"], urls)


@pytest.mark.parametrize("name,data,status,body", CASES, ids=[c[0] for c in CASES])
def test_hostile_request(proxy, origin, name, data, status, body):
    answer, closed = exchange(proxy.port, data.replace(b"{origin}", origin.url("").encode()))
    assert status_of(answer) == status, answer[:300]
    if status != 200:
        assert closed, "a refused request must close the connection"
        assert b"X-Template: badrequest" in answer
    records = origin.settled()
    requests, leftovers = requests_at_origin(records)
    if body is None:
        assert records == [], records
    else:
        # Exactly one well-framed request, nothing before or after it.
        assert len(requests) == 1 and leftovers == [b""], (requests, leftovers)
        request = requests[0]
        assert request["body"] == body
        fields = {n.lower(): v for n, v in request["fields"]}
        assert fields.get(b"content-length") == str(len(body)).encode()
        assert b"transfer-encoding" not in fields
        assert answer.endswith(b"ok")
    logged = proxy.wait_records(1)
    assert access_statuses(proxy)[-1:] == [status], logged
    assert_logged(proxy, requests)


def test_limits_are_thresholds_not_cuts(proxy, origin):
    """A URL of exactly the limit and a header line of exactly the limit pass
    whole; the whole head may use the whole block."""
    base = origin.url("/")
    path = "/" + "p" * (URL_MAX - len(base))
    value = b"v" * (LINE_MAX - len(b"X-Long: "))
    head = f"GET {origin.url(path)} HTTP/1.1\r\n".encode() + b"X-Long: " + value + b"\r\n"
    filler = b"".join(b"X-F%d: " % i + b"f" * 16000 + b"\r\n" for i in range(3))
    room = BLOCK_MAX - len(head) - len(filler) - len(b"X-Last: \r\n\r\n")
    data = head + filler + b"X-Last: " + b"l" * room + b"\r\n\r\n"
    assert len(data) == BLOCK_MAX and len(origin.url(path)) == URL_MAX
    answer, _ = exchange(proxy.port, data)
    assert status_of(answer) == 200
    requests, _ = requests_at_origin(origin.settled())
    assert len(requests) == 1 and requests[0]["target"] == path
    fields = {n.lower(): v for n, v in requests[0]["fields"]}
    assert fields[b"x-long"] == value and fields[b"x-last"] == b"l" * room
    assert_logged(proxy, requests)


# ---------------------------------------------------------------- bodies that stop short


def test_half_upload_that_closes_is_not_forwarded(proxy, origin):
    data = post("/half", b"Content-Length: 100\r\n", b"x" * 50).replace(b"{origin}", origin.url("").encode())
    answer, closed = exchange(proxy.port, data, shutdown=True)
    assert answer == b"" and closed  # the client is gone: nothing to answer
    assert origin.settled() == []
    proxy.wait_records(1)
    assert access_statuses(proxy) == [400]
    assert "incomplete request body" in proxy.native_text()


def test_chunked_upload_that_closes_is_not_forwarded(proxy, origin):
    data = post("/half", b"Transfer-Encoding: chunked\r\n", b"5\r\nhel").replace(b"{origin}", origin.url("").encode())
    answer, closed = exchange(proxy.port, data, shutdown=True)
    assert answer == b"" and closed
    assert origin.settled() == []
    proxy.wait_records(1)
    assert access_statuses(proxy) == [400]


def short_timeouts():
    """The shipped configuration with a connect time-out of 2 s (the wait for
    each part of a body) and a read time-out of 3 s."""
    text = (ETC / "quarvelin.xml").read_text()
    assert "<ctimeout>30</ctimeout>" in text and "<timeout>60</timeout>" in text
    return text.replace("<ctimeout>30</ctimeout>", "<ctimeout>2</ctimeout>").replace(
        "<timeout>60</timeout>", "<timeout>3</timeout>", 1)


def test_half_upload_that_stalls_is_answered_400(proxy_factory, origin):
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=short_timeouts()))
    data = post("/stall", b"Content-Length: 100\r\n", b"x" * 50).replace(b"{origin}", origin.url("").encode())
    answer, closed = exchange(proxy.port, data, timeout=20)
    assert status_of(answer) == 400 and closed
    assert origin.settled() == []
    proxy.wait_records(1)
    assert access_statuses(proxy) == [400]


def test_relayed_upload_that_stops_short_closes_the_server_connection(proxy, origin):
    """A body larger than the upload buffer is relayed while it is read: when
    the client stops short, the origin's connection is closed before the
    request ends, so the origin never takes the part for the whole."""
    size = UPLOAD_BUFFER * 3
    data = post("/relay", f"Content-Length: {size}\r\n".encode(), b"r" * (UPLOAD_BUFFER + 100))
    answer, closed = exchange(proxy.port, data.replace(b"{origin}", origin.url("").encode()), shutdown=True)
    assert status_of(answer) == 400 and closed  # the client stopped sending but still listens
    records = origin.settled()  # every origin connection has ended
    assert len(records) == 1
    head, _, body = records[0].partition(b"\r\n\r\n")
    assert f"content-length: {size}".encode() in head.lower()
    assert len(body) < size
    proxy.wait_records(1)
    assert access_statuses(proxy) == [400]
    assert "incomplete request body" in proxy.native_text()


def test_next_request_after_a_chunked_body_is_served_as_such(proxy, origin):
    """The chunk framing, extensions and trailers included, is consumed
    exactly: the pipelined request behind it is the next request."""
    first = post("/one", b"Transfer-Encoding: chunked\r\n",
                 b"3;ext=1\r\nabc\r\n0\r\nTrailer-Field: x\r\n\r\n").replace(b"{origin}", origin.url("").encode())
    second = f"GET {origin.url('/two')} HTTP/1.1\r\nConnection: close\r\n\r\n".encode()
    answer, closed = exchange(proxy.port, first + second, until_close=True)
    assert answer.count(b"HTTP/1.1 200") == 2 and closed
    requests, leftovers = requests_at_origin(origin.settled())
    assert [r["target"] for r in requests] == ["/one", "/two"] and leftovers == [b"", b""]
    assert requests[0]["body"] == b"abc"
    assert_logged(proxy, requests)


# ---------------------------------------------------------------- bodies too large to hold


def test_declared_body_beyond_what_a_buffer_holds_is_refused_413(proxy_factory, origin):
    """An upload buffer set beyond what one buffer can hold: a declared body
    that would be read whole but cannot fit is refused with 413 before any
    of it is read (never a failed internal check), and the proxy serves on."""
    text = (ETC / "quarvelin.xml").read_text()
    assert "<maxubuffer>64K</maxubuffer>" in text
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL),
                                        config=text.replace("<maxubuffer>64K</maxubuffer>",
                                                            "<maxubuffer>3G</maxubuffer>")))
    data = post("/huge", b"Content-Length: 3000000000\r\n", b"h" * 1000)
    answer, closed = exchange(proxy.port, data.replace(b"{origin}", origin.url("").encode()), timeout=10)
    assert status_of(answer) == 413 and closed, answer[:300]
    assert b"X-Template: uploadlimit" in answer
    after = f"GET {origin.url('/after')} HTTP/1.1\r\nConnection: close\r\n\r\n".encode()
    assert status_of(exchange(proxy.port, after, until_close=True)[0]) == 200
    requests, _ = requests_at_origin(origin.settled())
    assert [r["target"] for r in requests] == ["/after"]
    assert proxy.proxy.proc.poll() is None
