"""End to end: the keyword filter and the limits of the real proxy, with
curl and raw sockets as clients and nginx (plain and gzip) and the loopback
origin server as peers."""
import gzip
import os
import socket
import subprocess
import time

import pytest

from conftest import free_port, wait_until
from support.clients import curl
from support.config import config_with, entry_xml
from support.proxy import ALL_LEVELS, last_record

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def keywords(entries, threshold=10, template=""):
    body = (f"<enabled>true</enabled><threshold>{threshold}</threshold>"
            f"<template>{template}</template>")
    return body + "".join(entry_xml("keywords-filtering", "keyword", **e) for e in entries)


def limits(entries):
    return "<enabled>true</enabled>" + "".join(entry_xml("limits", "limit", **e) for e in entries)


def start_proxy(proxy_factory, compressin=None, **sections):
    port = free_port()
    config = config_with(port, sections)
    if compressin:
        config = config.replace("<compressin>never</compressin>",
                                f"<compressin>{compressin}</compressin>", 1)
    return proxy_factory("-d", str(ALL_LEVELS), config=config)


def curl_compressed(proxy, url):
    """(status, headers, decoded body) asking for gzip."""
    cmd = ["curl", "-s", "--compressed", "-D", "-", "-o", "-", "--max-time", "10",
           "-x", f"http://127.0.0.1:{proxy.port}", url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


# A page of about 64 KiB: filler text with the words placed far apart, one of
# them near the end so a scan that stopped early would miss it.
def page(*words):
    filler = b"<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n" * 1000
    parts = [b"<html><body>\n"]
    for i, w in enumerate(words):
        parts.append(filler[: 20000 * (i + 1) % len(filler)])
        parts.append(w.encode())
    parts.append(filler)
    parts.append(b"</body></html>\n")
    return b"".join(parts)


RULES = [
    {"keyword": "casino", "score": "6"},
    {"keyword": r"poker\s+night", "score": "5"},
    {"keyword": "homework", "score": "-4"},
    {"mime": "^image/", "score": "50"},  # no keyword: scores every image
]


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "gzip"])
def test_keyword_threshold_blocks_and_below_passes_byte_for_byte(proxy_factory, nginx_factory, encoded):
    port, www = nginx_factory("gzip on; gzip_min_length 1;" if encoded else "")
    over = page("CASINO", "poker   night")          # 6 + 5 = 11
    under = page("casino", "poker night", "homework")  # 6 + 5 - 4 = 7
    (www / "over.html").write_bytes(over)
    (www / "under.html").write_bytes(under)
    (www / "picture.txt").write_bytes(b"not an image")
    proxy = start_proxy(proxy_factory, compressin="auto" if encoded else None,
                        **{"keywords-filtering": keywords(RULES, threshold=10)})
    fetch = curl_compressed if encoded else curl
    if encoded:
        # The origin does compress what the proxy asks for.
        probe = subprocess.run(["curl", "-s", "-H", "Accept-Encoding: gzip", "-o", "-",
                                f"http://127.0.0.1:{port}/under.html"], capture_output=True).stdout
        assert gzip.decompress(probe) == under

    status, headers, body = fetch(proxy, f"http://127.0.0.1:{port}/over.html")
    assert status == 200
    assert headers.get("x-template") == "blocked", body[:200]
    assert over[:100] not in body
    assert proxy.wait_for_log("score:11 threshold:10")
    extended = last_record(proxy, "extended.log", 1)
    assert '"keyword-filter 11"' in extended, extended
    assert " TCP_DENIED/403 " in last_record(proxy, "access.log", 1)

    status, headers, body = fetch(proxy, f"http://127.0.0.1:{port}/under.html")
    assert status == 200 and "x-template" not in headers
    assert body == under

    # The score page of the URL command.
    status, _, body = curl(proxy, f"http://xx--score.127.0.0.1:{port}/under.html")
    assert status == 200
    assert f"Keyword score for 127.0.0.1/under.html".encode() in body
    assert b"Score: 7" in body


def test_pathological_keyword_gives_up_at_the_match_limit(proxy_factory, nginx_factory):
    port, www = nginx_factory()
    crafted = b"a" * 60000 + b"!"
    (www / "crafted.html").write_bytes(crafted)
    proxy = start_proxy(proxy_factory, **{"keywords-filtering": keywords(
        [{"keyword": "^(a+)+$", "score": "20"}, {"keyword": "aaaa", "score": "1"}], threshold=5)})
    started = time.monotonic()
    status, headers, body = curl(proxy, f"http://127.0.0.1:{port}/crafted.html")
    assert status == 200 and body == crafted and "x-template" not in headers
    assert time.monotonic() - started < 10
    assert proxy.wait_for_log("^(a+)+$: match limit reached, taken as no match")


# ---------------------------------------------------------------- limits


def test_download_volume_limit_cuts_at_the_limit(proxy_factory, nginx_factory):
    port, www = nginx_factory()
    (www / "six.bin").write_bytes(os.urandom(6 * 1024))
    proxy = start_proxy(proxy_factory, **{"limits": limits([{"download_limit": "10K"}])})
    status, headers, body = curl(proxy, f"http://127.0.0.1:{port}/six.bin")
    assert status == 200 and len(body) == 6 * 1024 and "x-template" not in headers
    # 4 KiB are left: the next 6 KiB are refused with the template.
    status, headers, body = curl(proxy, f"http://127.0.0.1:{port}/six.bin")
    assert headers.get("x-template") == "downloadlimit", body[:200]
    assert proxy.wait_for_log("transfer would exceed transfer limit")
    # The "limits" page shows what is left.
    status, _, body = curl(proxy, f"http://xx--limits.127.0.0.1:{port}/six.bin")
    assert b"Transfer limits for 127.0.0.1/six.bin" in body
    assert b"4.0 KB" in body


def test_upload_over_the_limit_is_refused_without_reading_the_body(proxy_factory, origin):
    proxy = start_proxy(proxy_factory, **{"limits": limits([{"upload_limit": "1K"}])})
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    s.sendall((f"POST {origin.url('/fixed/2')} HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: 200000\r\n\r\n").encode())
    # Not a byte of the body is sent: the answer must come anyway.
    answer = b""
    deadline = time.monotonic() + 10
    while b"\r\n\r\n" not in answer and time.monotonic() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    s.close()
    assert b"X-Template: uploadlimit" in answer, answer[:300]
    assert origin.received() == []
    assert proxy.wait_for_log("blocked: upload size: 200000 limit: 1024")
    # A small upload still goes through.
    out = subprocess.run(["curl", "-s", "-o", "-", "--max-time", "10", "-x",
                          f"http://127.0.0.1:{proxy.port}", "--data-binary", "x" * 100,
                          origin.url("/fixed/2")], capture_output=True, timeout=20).stdout
    assert out == b"xx"


def test_bandwidth_cap_roughly_held(proxy_factory, nginx_factory):
    port, www = nginx_factory()
    data = os.urandom(300 * 1024)
    (www / "big.bin").write_bytes(data)
    proxy = start_proxy(proxy_factory, **{"limits": limits([{"rate": "100K"}])})
    started = time.monotonic()
    status, _, body = curl(proxy, f"http://127.0.0.1:{port}/big.bin")
    elapsed = time.monotonic() - started
    assert status == 200 and body == data
    # 300 KiB at 100 KiB/s take about 3 s; never much less.
    assert elapsed > 2.4, elapsed
    assert elapsed < 20, elapsed


@pytest.mark.skipif(not os.path.exists(FAKETIME_LIB), reason="libfaketime is not installed")
def test_request_quota_refuses_after_n_and_allows_in_the_next_window(proxy_factory, origin, monkeypatch):
    # Windows are whole minutes: the proxy runs on a clock started just
    # before the end of one and going 20 times faster, so the window ends
    # (minute 59 lies outside it) and the next begins within seconds.
    entry = {"max_requests": "2", "minute": "0,58", "recurring": "true"}
    with monkeypatch.context() as m:
        m.setenv("LD_PRELOAD", FAKETIME_LIB)
        m.setenv("FAKETIME", "@2026-12-09 12:58:00 x20")
        m.setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1")
        m.setenv("TZ", "UTC")
        proxy = start_proxy(proxy_factory, **{"limits": limits([entry])})
    url = origin.url("/fixed/3")
    for _ in range(2):
        status, headers, body = curl(proxy, url)
        assert (status, body) == (200, b"xxx"), headers
    status, headers, _ = curl(proxy, url)
    assert headers.get("x-template") == "maxrequests"
    assert proxy.wait_for_log("blocked: max-requests restrictions")
    extended = last_record(proxy, "extended.log", 3)
    assert '"limit-section max-requests restrictions"' in extended, extended
    # Minute 59 lies outside the window: the entry no longer applies, and
    # the reset job zeroes its counters.
    def passes():
        return curl(proxy, url)[2] == b"xxx"
    assert wait_until(passes, timeout=20, step=0.3)
    # The next window starts at 13:00 on the proxy's clock ((60 + 60) / 20
    # = 6 s after its start); the first request logged in it was counted
    # from zero, so one more passes and the one after is refused.
    assert wait_until(lambda: passes() and "2026 12 09 13:0" in proxy.output(), timeout=20, step=0.3)
    assert passes()
    assert curl(proxy, url)[1].get("x-template") == "maxrequests"


def test_download_without_length_is_cut_at_the_allowance(proxy_factory, origin):
    proxy = start_proxy(proxy_factory, **{"limits": limits([{"download_limit": "10K"}])})
    cmd = ["curl", "-s", "-o", "-", "--max-time", "10", "-x", f"http://127.0.0.1:{proxy.port}",
           origin.url("/chunked/30000")]
    done = subprocess.run(cmd, capture_output=True, timeout=20)
    # Never more than the allowance, and never made to look complete.
    assert 0 < len(done.stdout) <= 10 * 1024
    assert done.returncode != 0
    assert proxy.wait_for_log("transfer prematurely terminated due to transfer limit restrictions")
    # The allowance is used up: the next response is refused with the template.
    status, headers, _ = curl(proxy, origin.url("/fixed/10"))
    assert headers.get("x-template") == "downloadlimit"
