"""End to end: what the client gets when an origin answers with broken
framing. Raw-socket origins on loopback send exact bytes; the client is a
raw socket too, so every status line and byte of framing is seen as sent.

The rules: a head that cannot be read cleanly gets the badresponse page
with 502 (and the log says 502); a body that breaks off is never completed
by the proxy (no last chunk, no made-up length) and the request is logged as
failed; a server that gives no answer gets the noconnect page with 503."""
import socket
from dataclasses import dataclass

import pytest

from conftest import ETC, free_port, wait_until
from hostile import HostileOrigin, answer_each, endless, hold, send_then_close
from test_pipeline import DEBUG_AND_ALL, PipelineProxy, access_fields

OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"


def short_timeouts(seconds=2):
    """The shipped configuration with short connect and read time-outs, so
    that a silent origin is given up on within seconds."""
    text = (ETC / "quarvelin.xml").read_text()
    old = "<ctimeout>30</ctimeout>\n            <timeout>60</timeout>"
    assert old in text
    return text.replace(old, f"<ctimeout>{seconds}</ctimeout>\n            <timeout>{seconds}</timeout>")


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=short_timeouts()))


@pytest.fixture
def hostile():
    started = []

    def start(behave, **kwargs):
        origin = HostileOrigin(behave, **kwargs)
        started.append(origin)
        return origin

    yield start
    for origin in started:
        origin.stop()


@dataclass
class Answer:
    status: int
    headers: dict
    body: bytes
    complete: object  # True/False: the announced framing was (not) fulfilled; None: body ends at close


class Conn:
    """One raw client connection to the proxy."""

    def __init__(self, proxy, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
        self.buf = b""
        self.eof = False

    def close(self):
        self.sock.close()

    def _fill(self):
        if self.eof:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
        self.buf += data
        return bool(data)

    def _line(self):
        for _ in range(100000):
            if b"\r\n" in self.buf:
                line, _, self.buf = self.buf.partition(b"\r\n")
                return line
            if not self._fill():
                return None
        raise AssertionError("line too long")

    def _take(self, n):
        for _ in range(100000):
            if len(self.buf) >= n or not self._fill():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _chunked(self):
        body = b""
        for _ in range(100000):
            line = self._line()
            if line is None:
                return body, False
            size = int(line.split(b";")[0], 16)
            if size == 0:
                for _ in range(1000):
                    trailer = self._line()
                    if trailer is None:
                        return body, False
                    if trailer == b"":
                        return body, True
            data = self._take(size + 2)
            body += data[:size]
            if len(data) < size + 2:
                return body, False
        raise AssertionError("too many chunks")

    def get(self, url, version="1.1"):
        self.sock.sendall(f"GET {url} HTTP/{version}\r\nHost: x\r\n\r\n".encode())
        return self.answer()

    def answer(self):
        for _ in range(100000):
            if b"\r\n\r\n" in self.buf:
                break
            assert self._fill(), f"closed before a head: {self.buf!r}"
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(lines[0].split(" ")[1])
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body, complete = self._chunked()
        elif "content-length" in headers:
            length = int(headers["content-length"])
            body = self._take(length)
            complete = len(body) == length
        else:
            for _ in range(100000):
                if not self._fill():
                    break
            body, self.buf, complete = self.buf, b"", None
        return Answer(status, headers, body, complete)

    def closed(self):
        """True when the proxy closes the connection with nothing more sent."""
        for _ in range(1000):
            if not self._fill():
                break
        return self.eof and self.buf == b""


def last_status(proxy):
    return access_fields(proxy.wait_records(1)[-1])["status"]


# ---------------------------------------------------------------- bodies cut short


CUT = [
    pytest.param(CHUNKED + b"64\r\n" + b"x" * 50, True, b"x" * 50, id="closed-mid-chunk"),
    pytest.param(CHUNKED + b"zz\r\nabc\r\n0\r\n\r\n", True, b"", id="bad-chunk-size"),
    pytest.param(CHUNKED + b"-5\r\nabcde\r\n0\r\n\r\n", True, b"", id="negative-chunk-size"),
    pytest.param(CHUNKED + b"5\r\nhelloXX\r\n0\r\n\r\n", True, b"hello", id="chunk-without-its-crlf"),
    pytest.param(CHUNKED + b"5\r\nhello\r\n0\r\n", True, b"hello", id="trailer-without-end"),
    pytest.param(OK + b"Content-Length: 1000\r\n\r\n" + b"x" * 500, False, b"x" * 500, id="length-cut-short"),
]


@pytest.mark.parametrize("version", ["1.1", "1.0"])
@pytest.mark.parametrize("answer,chunked,partial", CUT)
def test_a_body_cut_short_is_never_completed(proxy, hostile, answer, chunked, partial, version):
    origin = hostile(send_then_close(answer))
    c = Conn(proxy)
    got = c.get(origin.url(), version)
    assert (got.status, got.body) == (200, partial)
    if not chunked:
        # The length goes out as announced; the client sees the body short.
        assert (got.headers["content-length"], got.complete) == ("1000", False)
    elif version == "1.1":
        # Chunked data without the last chunk.
        assert (got.headers["transfer-encoding"], got.complete) == ("chunked", False)
    else:
        # Buffered for the HTTP/1.0 client, then sent without a made-up
        # length: the body ends with the connection.
        assert "content-length" not in got.headers and "transfer-encoding" not in got.headers
    assert c.closed()
    assert last_status(proxy) == "200"
    assert wait_until(lambda: "process: transfer failed" in proxy.native_text(), 5)
    c.close()


# ---------------------------------------------------------------- heads refused


BAD_HEADS = [
    pytest.param(b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok", id="status-2OO"),
    pytest.param(b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", id="status-two-digits"),
    pytest.param(b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok", id="status-600"),
    pytest.param(b"ICY/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", id="not-http"),
    pytest.param(OK + b"Content-Length: 2\r\n", id="head-without-empty-line"),
    pytest.param(OK + b"Content-Length: abc\r\n\r\nok", id="length-in-letters"),
    pytest.param(OK + b"Content-Length: -1\r\n\r\nok", id="negative-length"),
    pytest.param(OK + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nok", id="lengths-disagree"),
    pytest.param(OK + b"Content-Length: 2, 3\r\n\r\nok", id="length-list-disagrees"),
    pytest.param(OK + b"Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", id="gzip-then-chunked"),
    pytest.param(OK + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 id="chunked-twice"),
    pytest.param(OK + b"Content-Length : 2\r\n\r\nok", id="blank-before-colon"),
    pytest.param(OK + b"X-A: a\r\n folded\r\nContent-Length: 2\r\n\r\nok", id="folded-line"),
    pytest.param(OK + b"X-Big: " + b"b" * 20000 + b"\r\nContent-Length: 2\r\n\r\nok", id="line-over-16384"),
    pytest.param(OK + b"".join(b"X-%d: %s\r\n" % (i, b"b" * 8000) for i in range(12)) +
                 b"Content-Length: 2\r\n\r\nok", id="head-over-81917"),
]


@pytest.mark.parametrize("answer", BAD_HEADS)
def test_a_malformed_head_gets_badresponse_with_502(proxy, hostile, answer):
    origin = hostile(send_then_close(answer))
    c = Conn(proxy)
    got = c.get(origin.url())
    assert (got.status, got.headers.get("x-template"), got.complete) == (502, "badresponse", True)
    assert c.closed()
    assert last_status(proxy) == "502"
    c.close()


def test_a_head_without_end_is_read_no_further_than_the_limit(proxy, hostile):
    origin = hostile(endless(OK + b"X-Big: "))
    c = Conn(proxy)
    got = c.get(origin.url())
    assert (got.status, got.headers.get("x-template")) == (502, "badresponse")
    assert c.closed()
    # The origin found the proxy gone long before its 64 MB were sent.
    assert wait_until(lambda: origin.received, 15)
    assert origin.received[0] < 64 << 20
    c.close()


# ---------------------------------------------------------------- framing accepted


@pytest.mark.parametrize("version", ["1.1", "1.0"])
@pytest.mark.parametrize("answer,body,connections", [
    # Chunked wins over a Content-Length; that connection is not used again.
    pytest.param(OK + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nchunky\r\n0\r\n\r\n",
                 b"chunky", 2, id="length-and-chunked"),
    # A list of equal lengths is one length; the connection is reused.
    pytest.param(OK + b"Content-Length: 2, 2\r\n\r\nok", b"ok", 1, id="equal-length-list"),
])
def test_framing_that_reads_one_way_only_is_passed_on(proxy, hostile, answer, body, connections, version):
    origin = hostile(answer_each(answer))
    c = Conn(proxy)
    keep = "Proxy-Connection: keep-alive\r\n" if version == "1.0" else ""
    for _ in range(2):
        c.sock.sendall(f"GET {origin.url()} HTTP/{version}\r\nHost: x\r\n{keep}\r\n".encode())
        got = c.answer()
        assert (got.status, got.body, got.complete) == (200, body, True)
        # Exactly one framing goes out: chunked to HTTP/1.1, a length to 1.0.
        if version == "1.1" and connections == 2:
            assert got.headers["transfer-encoding"] == "chunked" and "content-length" not in got.headers
        else:
            assert got.headers["content-length"] == str(len(body)) and "transfer-encoding" not in got.headers
    assert origin.connections == connections
    c.close()


# ---------------------------------------------------------------- no answer


@pytest.mark.parametrize("kind", ["never-answers", "hangs-up", "refused"])
def test_no_answer_gets_noconnect_with_503(proxy, hostile, kind):
    if kind == "refused":
        url = f"http://127.0.0.1:{free_port()}/x"
    else:
        url = hostile(hold(20) if kind == "never-answers" else send_then_close(b"")).url()
    c = Conn(proxy, timeout=20)
    got = c.get(url)
    # The status line says what the log says.
    assert (got.status, got.headers.get("x-template"), got.complete) == (503, "noconnect", True)
    assert last_status(proxy) == "503"
    c.close()
