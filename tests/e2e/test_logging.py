"""End to end: what the proxy writes to its logs about hostile requests."""
import pytest

from origin import OriginServer
from test_pipeline import DEBUG_AND_ALL, PipelineProxy, access_fields, exchange, extended_fields


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL)))


@pytest.fixture
def origin():
    server = OriginServer().start()
    yield server
    server.stop()


def test_quotes_and_control_characters_from_the_request_are_escaped_in_the_logs(proxy, origin):
    url = origin.url("/no\x7fsuch?q=\x7f")
    request = (f"GET {url} HTTP/1.1\r\n"
               "User-Agent: probe\" \"forged\x1b[2J\x07\r\n"
               "Referer: http://r.test/\"x\r\n"
               "Connection: close\r\n\r\n").encode("latin-1")
    raw = exchange(proxy, request)
    assert raw.startswith(b"HTTP/1.1 404"), raw[:200]
    assert origin.received(), "the request reached the origin"

    logged_url = origin.url("/no%7Fsuch?q=%7F")
    access = access_fields(proxy.wait_records(1)[-1])
    assert (access["status"], access["url"]) == ("404", logged_url)
    extended = extended_fields(proxy.extended_lines()[-1])
    assert (extended["status"], extended["url"]) == ("404", logged_url)
    assert extended["agent"] == "probe%22 %22forged%1B[2J%07"
    assert extended["referer"] == "http://r.test/%22x"
    # Nothing that a terminal would act on, in any log the request reached.
    for path in (proxy.access, proxy.extended, proxy.native):
        data = path.read_bytes()
        assert not any(byte in data for byte in (b"\x1b", b"\x07", b"\x7f")), path
