"""End to end: what the proxy writes to its logs about hostile requests,
what log rotation does with them, and sizes beyond 32 bits in the logs and
the statistics."""
import re
import shutil
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import wait_until

from support.clients import Conn, exchange
from support.interface import curl
from support.proxy import (DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields,
                           read_records)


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


# ---- batched log lines ------------------------------------------------------

CLIENTS = 50
REQUESTS_EACH = 8


def _many_clients(proxy, origin, tag, clients=CLIENTS, each=REQUESTS_EACH):
    """`clients` concurrent keep-alive clients, `each` requests apiece, every
    URL distinct; returns the URLs, all answered 200."""
    def one_client(c):
        conn = Conn(proxy)
        urls = []
        try:
            for i in range(each):
                url = origin.url(f"/fixed/{1 + (c + i) % 50}/{tag}-{c}-{i}")
                assert conn.get(url).status == 200
                urls.append(url)
        finally:
            conn.close()
        return urls

    with ThreadPoolExecutor(max_workers=clients) as pool:
        return [url for urls in pool.map(one_client, range(clients)) for url in urls]


def _logged_urls(*paths):
    """The URLs of the access and extended records in the given pairs of
    logs, each record checked whole (its format matches)."""
    access, extended = [], []
    for access_path, extended_path in paths:
        access += [access_fields(line)["url"] for line in read_records(access_path)]
        extended += [extended_fields(line)["url"] for line in read_records(extended_path)]
    return access, extended


def test_records_of_concurrent_clients_are_whole_and_go_out_within_the_interval(proxy_factory, origin):
    """With the shipped flush interval (1 s), the records of 50 concurrent
    clients reach both logs by themselves, each whole and once; the stop
    writes none twice."""
    proxy = PipelineProxy(proxy_factory(flush_interval=None))
    urls = _many_clients(proxy, origin, "interval")
    assert wait_until(lambda: len(proxy.access_lines()) == len(urls)
                      and len(proxy.extended_lines()) == len(urls))
    access, extended = _logged_urls((proxy.access, proxy.extended))
    assert sorted(access) == sorted(urls)
    assert sorted(extended) == sorted(urls)
    assert proxy.proxy.stop() == 0
    assert _logged_urls((proxy.access, proxy.extended)) == (access, extended)


def test_sigterm_writes_every_waiting_line(proxy_factory, origin):
    """Lines that wait for a long interval are all written, whole, by the
    orderly stop: the records of every answered request and the native
    log's last line."""
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), flush_interval=60))
    urls = _many_clients(proxy, origin, "stop")
    assert proxy.proxy.stop() == 0
    access, extended = _logged_urls((proxy.access, proxy.extended))
    assert sorted(access) == sorted(urls)
    assert sorted(extended) == sorted(urls)
    native = proxy.native.read_text()
    assert native.endswith("\n")
    assert "Received TERM Signal to EXIT" in native
    # The native lines about every request made it too.
    assert all(url in native for url in urls)


def test_sigusr1_writes_the_waiting_lines_to_the_rotated_logs(proxy_factory, origin):
    """A rotation writes the waiting records into the old files before they
    are renamed; later records start the new files; across both, every
    record is whole and there once."""
    proxy = PipelineProxy(proxy_factory("-j", "2", flush_interval=60))
    before = _many_clients(proxy, origin, "before")
    proxy.proxy.signal(signal.SIGUSR1)
    assert proxy.proxy.wait_for_log("Recieved Signal for Log Rotation")
    logdir = proxy.access.parent

    def rotated(name):
        found = [p for p in logdir.iterdir() if re.fullmatch(r"\d{14}-" + re.escape(name), p.name)]
        return found[0] if found else None

    assert wait_until(lambda: rotated("access.log") and rotated("extended.log"))
    old = (rotated("access.log"), rotated("extended.log"))
    old_access, old_extended = _logged_urls(old)
    # Every record of an answered request was waiting or written by then,
    # save one whose worker had not yet logged it after its answer.
    assert len(old_access) >= len(before) - CLIENTS
    assert len(old_extended) >= len(before) - CLIENTS
    after = _many_clients(proxy, origin, "after", clients=10, each=4)
    assert proxy.proxy.stop() == 0
    access, extended = _logged_urls(old, (proxy.access, proxy.extended))
    assert sorted(access) == sorted(before + after)
    assert sorted(extended) == sorted(before + after)
FIVE_GIB = 5 << 30


def test_a_5_gib_download_is_logged_and_counted_with_its_true_size(proxy_factory, nginx_factory, tmp_path):
    """A body above 4 GiB is framed by its Content-Length, and its size is
    neither wrapped nor cut in the access and extended logs, the statistics
    page or /metrics. The file is sparse: it takes no disk space."""
    parser = pytest.importorskip("prometheus_client.parser")
    if shutil.disk_usage(tmp_path).free < 1 << 30:
        pytest.skip("less than 1 GiB free for the test directory")
    port, www = nginx_factory()
    with open(www / "big", "wb") as f:
        f.truncate(FIVE_GIB)
    proxy = PipelineProxy(proxy_factory())
    url = f"http://127.0.0.1:{port}/big"
    done = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "600", "-w", "%{size_download}",
         "--noproxy", "", "--proxy", f"http://127.0.0.1:{proxy.port}", url],
        capture_output=True, timeout=660)
    head, _, downloaded = done.stdout.decode().rpartition("\r\n\r\n")
    assert done.returncode == 0 and int(downloaded) == FIVE_GIB, done
    assert head.startswith("HTTP/1.1 200")
    assert f"\ncontent-length: {FIVE_GIB}\r" in head.lower()

    access = access_fields(proxy.wait_records(1)[-1])
    assert (access["url"], access["status"], access["size"]) == (url, "200", str(FIVE_GIB))
    assert wait_until(lambda: len(proxy.extended_lines()) >= 1)
    extended = extended_fields(proxy.extended_lines()[-1])
    assert (extended["url"], extended["status"], extended["size"]) == (url, "200", str(FIVE_GIB))

    # The client's connection is counted when it closes, after the records.
    def bytes_out():
        _, _, body = curl(proxy.proxy, "/metrics")
        families = {f.name: f for f in parser.text_string_to_metric_families(body)}
        return families["quarvelin_network_bytes_out_bytes"].samples[0].value

    assert wait_until(lambda: bytes_out() >= FIVE_GIB), bytes_out()
    _, _, page = curl(proxy.proxy, "/stats")
    assert re.search(r"bytes out</td><td>5\.\d GB</td>", page), page
