"""End to end: what the client gets when an origin answers with broken
framing. Raw-socket origins on loopback send exact bytes; the client is a
raw socket too, so every status line and byte of framing is seen as sent.

The rules: a head that cannot be read cleanly gets the badresponse page
with 502 (and the log says 502); a body that breaks off is never completed
by the proxy (no last chunk, no made-up length) and the request is logged as
failed; a server that gives no answer gets the noconnect page with 503."""

import pytest

from conftest import free_port, wait_until
from hostile import HostileOrigin, answer_each, endless, hold, send_then_close
from support.clients import Conn
from support.config import short_timeouts
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields

OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"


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
    # A broken status line is never taken for the start of an HTTP/0.9 body.
    pytest.param(b"HTTP/1.1 abc broken\r\nContent-Length: 2\r\n\r\nok", id="status-in-letters"),
    pytest.param(b"HTTP/1.1 2000 Big\r\nContent-Length: 2\r\n\r\nok", id="status-four-digits"),
    pytest.param(b"HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", id="status-missing"),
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


def test_an_answer_without_status_line_is_still_an_http09_body(proxy, hostile):
    origin = hostile(send_then_close(b"HTTPS is not a version\nold text\n"))
    c = Conn(proxy)
    got = c.get(origin.url())
    assert (got.status, got.body) == (200, b"HTTPS is not a version\nold text\n")
    assert last_status(proxy) == "200"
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
