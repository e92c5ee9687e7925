"""End to end: what the proxy writes to its logs about hostile requests, and
what log rotation does with them."""
import re
import signal

import pytest

from conftest import wait_until

from support.clients import exchange
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL)))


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


@pytest.mark.parametrize("action,kept", [("0", False), ("1", True), ("2", True)])
def test_sigusr1_gives_each_log_the_old_log_action(proxy_factory, origin, action, kept):
    """SIGUSR1 treats the logs as full ones: deleted with -j 0 (the default),
    renamed to a time-stamped name with -j 1 (then compressed) and -j 2."""
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), "-j", action))
    request = f"GET {origin.url('/fixed/1')} HTTP/1.1\r\nConnection: close\r\n\r\n".encode()
    assert exchange(proxy, request).startswith(b"HTTP/1.1 200")
    assert proxy.wait_records(1)
    proxy.proxy.signal(signal.SIGUSR1)
    assert proxy.proxy.wait_for_log("Recieved Signal for Log Rotation")
    assert wait_until(lambda: not proxy.access.exists())
    renamed = re.compile(r"\d{14}-access\.log(\.gz)?")
    logdir = proxy.access.parent
    # The rename (or removal) came before the old path went away.
    assert any(renamed.fullmatch(p.name) for p in logdir.iterdir()) == kept
    # The next request starts a new file at the same path.
    assert exchange(proxy, request).startswith(b"HTTP/1.1 200")
    assert len(proxy.wait_records(1)) == 1
