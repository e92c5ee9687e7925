"""End to end: the request pipeline of the real proxy, with curl and raw
sockets as clients and a small origin server on loopback."""
import subprocess
import time

import pytest

from support.clients import exchange, responses
from support.config import pipeline_config
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields, fd_count


@pytest.fixture
def proxy(proxy_factory):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=pipeline_config()))


def curl(proxy, url, *extra):
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10",
           "-x", f"http://127.0.0.1:{proxy.port}", *extra, url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


# ---------------------------------------------------------------- keep-alive


def test_pipelined_requests_are_answered_in_order_on_one_thread(proxy):
    batch = (b"GET http://xx--template[blocked].a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"
             b"GET http://xx--template[noaccess].a.test/ HTTP/1.1\r\nHost: a.test\r\n"
             b"Connection: close\r\n\r\n")
    got = responses(exchange(proxy, batch))
    assert [h.get("x-template") for _, h, _ in got] == ["blocked", "noaccess"]
    assert "Pipelined Request" in proxy.native_text()
    records = proxy.wait_records(2)
    assert [access_fields(r)["url"] for r in records[-2:]] == [
        "http://a.test:80/", "http://a.test:80/"]


def test_pipelined_requests_to_the_origin_come_back_in_order(proxy, origin):
    batch = (f"GET {origin.url('/fixed/3')} HTTP/1.1\r\n\r\n"
             f"GET {origin.url('/fixed/5')} HTTP/1.1\r\nConnection: close\r\n\r\n").encode()
    got = responses(exchange(proxy, batch))
    assert [(s, b) for s, _, b in got] == [(200, b"xxx"), (200, b"xxxxx")]


def test_http10_request_is_closed_after_the_answer(proxy):
    raw = exchange(proxy, b"GET http://xx--template[blocked].a.test/ HTTP/1.0\r\n\r\n",
                   timeout=5)
    got = responses(raw)
    assert len(got) == 1
    # exchange() returned because the proxy closed, not by the time-out.
    assert "keepalive_client = FALSE" in proxy.native_text()


# ---------------------------------------------------------------- refusals


def test_transparent_request_without_host_is_refused(proxy):
    exchange(proxy, b"GET /page HTTP/1.0\r\n\r\n")
    record = access_fields(proxy.wait_records(1)[-1])
    assert (record["cache"], record["status"], record["peer"]) == ("TCP_DENIED", "403", "quarvelin")
    ext = extended_fields(proxy.extended_lines()[-1])
    assert (ext["filter"], ext["reason"]) == ("security", "malformatted request")
    assert "Breach: malformatted request header" in proxy.native_text()


def test_transparent_request_to_the_listening_port_is_refused(proxy):
    exchange(proxy, f"GET /x HTTP/1.0\r\nHost: 127.0.0.1:{proxy.port}\r\n\r\n".encode())
    ext = extended_fields(proxy.wait_records(1) and proxy.extended_lines()[-1])
    assert ext["status"] == "405"
    assert ext["reason"] == f"request to {proxy.port}"


def test_offline_without_cache_answers_nocache_without_contacting_the_origin(proxy, origin):
    url = f"http://xx--offline.127.0.0.1:{origin.port}/fixed/3"
    code, _ = curl(proxy, url)
    assert code == 404
    assert origin.received() == []
    assert origin.connections == 0


def test_unknown_scheme_gets_badprotocol(proxy):
    got = responses(exchange(proxy, b"GET gopher://a.test/x HTTP/1.0\r\n\r\n"))
    assert got and got[0][1].get("x-template") == "badprotocol"
    ext = extended_fields(proxy.wait_records(1) and proxy.extended_lines()[-1])
    assert (ext["status"], ext["filter"], ext["reason"]) == ("403", "security", "bad protocol")


# ---------------------------------------------------------------- URL commands


def test_referer_commands_are_carried_by_a_302(proxy):
    raw = exchange(proxy, b"GET http://site.test/b HTTP/1.1\r\n"
                          b"Referer: http://xx--score.site.test/a\r\nConnection: close\r\n\r\n")
    got = responses(raw)
    assert got[0][0] == 302
    assert got[0][1]["location"] == "http://xx--score.site.test:80/b"
    assert got[0][1]["content-length"] == "0"


def test_commands_are_taken_from_the_host(proxy):
    got = responses(exchange(
        proxy, b"GET http://XX--Template[blocked].xx--fresh.site.test/p HTTP/1.0\r\n\r\n"))
    assert got[0][1].get("x-template") == "blocked"
    native = proxy.native_text()
    assert "command: template, options: blocked" in native
    assert "command: fresh" in native
    assert access_fields(proxy.wait_records(1)[-1])["url"] == "http://site.test:80/p"


def test_interface_host_in_capitals_reaches_the_interface(proxy, origin):
    raw = exchange(proxy, b"GET http://QUARVELIN.INVALID/ HTTP/1.0\r\n\r\n")
    got = responses(raw)
    assert got, raw
    assert "request for web interface" in proxy.native_text()
    assert origin.connections == 0


def test_origin_form_interface_path_reaches_the_interface(proxy):
    exchange(proxy, b"GET /quarvelin.invalid/ HTTP/1.0\r\n\r\n")
    assert "request for web interface" in proxy.native_text()


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize("data", [
    b"GARBAGE\r\n\r\n",
    b"\r\n\r\n\r\n",
    b"GET\r\nHost: a.te",
])
def test_malformed_or_cut_request_gets_invalid_headers(proxy, data):
    raw = exchange(proxy, data, shutdown=True, timeout=5)
    assert raw == b""
    ext = extended_fields(proxy.wait_records(1) and proxy.extended_lines()[-1])
    assert (ext["status"], ext["filter"], ext["reason"]) == (
        "400", "security-restrictions", "invalid headers")
    assert "invalid header recieved from 127.0.0.1" in proxy.native_text()


def test_silent_client_is_logged_as_header_timeout_and_gets_no_record(proxy):
    exchange(proxy, b"", shutdown=True, timeout=5)
    deadline = time.monotonic() + 5
    while "timeout waiting for request #0 header" not in proxy.native_text():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert proxy.access_lines() == []


# ---------------------------------------------------------------- log formats


def test_access_and_extended_records_follow_the_formats(proxy):
    exchange(proxy, b"GET gopher://a.test/x HTTP/1.0\r\nUser-Agent: probe/1\r\n"
                    b"Referer: http://r.test/\r\n\r\n")
    access = proxy.wait_records(1)
    # The legend line, then each record on a line of its own, line end included.
    assert proxy.access.read_text() == (
        "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method "
        "url username peercode/peer mime\n" + access[-1] + "\n")
    rec = access_fields(access[-1])
    assert rec["client"] == "127.0.0.1"
    assert (rec["cache"], rec["status"], rec["method"]) == ("TCP_DENIED", "403", "GET")
    assert (rec["url"], rec["user"], rec["peercode"], rec["peer"]) == (
        "gopher://a.test:0/x", "anonymous@127.0.0.1", "DIRECT", "quarvelin")
    ext = extended_fields(proxy.extended_lines()[-1])
    assert ext["port"] == str(proxy.port) and ext["iport"] == str(proxy.port)
    assert ext["iface"] == "127.0.0.1"
    assert (ext["agent"], ext["referer"]) == ("probe/1", "http://r.test/")
    assert (ext["sec"], ext["ms"]) == (rec["sec"], rec["ms"])


# ---------------------------------------------------------------- resources


def test_no_descriptor_leak_after_a_burst_of_failures(proxy):
    exchange(proxy, b"GET gopher://warm.test/ HTTP/1.0\r\n\r\n")
    proxy.wait_records(1)
    time.sleep(0.5)
    before = fd_count(proxy.pid)
    bad = [b"GARBAGE\r\n\r\n", b"GET gopher://a.test/ HTTP/1.0\r\n\r\n",
           b"GET /nohost HTTP/1.0\r\n\r\n", b"GET http://xx--x./ HTTP/1.0\r\n\r\n"]
    for i in range(40):
        exchange(proxy, bad[i % len(bad)], shutdown=True, timeout=5)
    deadline = time.monotonic() + 10
    while fd_count(proxy.pid) > before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert fd_count(proxy.pid) <= before
