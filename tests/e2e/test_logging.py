"""End to end: what the proxy writes to its logs about hostile requests,
what log rotation does with them, and sizes beyond 32 bits in the logs and
the statistics."""
import json
import os
import re
import shutil
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import wait_until

from support.clients import Conn, exchange, fetch
from support.config import cache_config
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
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


# ---------------------------------------------------------------- analysers


def calamaris_counts(path):
    """What calamaris makes of a log: (lines parsed, invalid lines, requests
    by cache code)."""
    with open(path, "rb") as log:
        report = subprocess.run(["calamaris", "-s"], stdin=log, capture_output=True,
                                timeout=60, check=True).stdout.decode(errors="replace")
    def number(label):
        found = re.search(rf"^{label}:.*?(\d+)\s*$", report, re.M)
        assert found, report
        return int(found.group(1))
    codes = {m.group(1): int(m.group(2))
             for m in re.finditer(r"^ (TCP_[A-Z_]+)\s+(\d+)\s", report, re.M)}
    return number("lines parsed"), number("invalid lines"), number("Total amount"), codes


def test_calamaris_counts_the_live_access_log_as_the_proxy_logged_it(proxy_factory, nginx):
    """Requests, hits, misses and denials, read by a proxy log analyser
    while the proxy runs: the newest record counts too."""
    if shutil.which("calamaris") is None:
        pytest.skip("calamaris is not installed (scripts/install-deps.sh installs it)")
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=cache_config()))
    first = nginx.file("/plain/first.bin", os.urandom(3000))
    second = nginx.file("/plain/second.bin", os.urandom(5000))
    for url in (first, first, second, first, second):
        status, _, _ = fetch(proxy, url)
        assert status == 200
    for _ in range(3):
        exchange(proxy, b"GET /page HTTP/1.0\r\n\r\n")
    records = proxy.wait_records(8)
    assert len(records) == 8
    text = proxy.access.read_bytes()
    assert text.endswith(b"\n"), "the newest record ends its line"
    logged = [access_fields(r)["cache"] for r in records]
    assert sorted(logged) == sorted(["TCP_MISS"] * 2 + ["TCP_HIT"] * 3 + ["TCP_DENIED"] * 3)
    parsed, invalid, requests, codes = calamaris_counts(proxy.access)
    assert (parsed, invalid, requests) == (8, 0, 8)
    assert codes == {code: logged.count(code) for code in set(logged)}


def test_logs_left_without_a_final_line_end_get_one_before_the_next_record(proxy_factory, origin, tmp_path):
    """An earlier version wrote the line end before each record, so its
    newest record had none: the first record written now must not be glued
    to it."""
    old = {"access.log": "1797000000.000 1 127.0.0.1 TCP_MISS/200 5 GET http://old.test/ - DIRECT/old text/plain",
           "performance.log": "legend\n\n20261213080000,1,2,3"}
    for name, text in old.items():
        (tmp_path / name).write_text(text)
    proxy = PipelineProxy(proxy_factory("-a", str(tmp_path / "access.log"), "-r", str(tmp_path / "performance.log")))
    proxy.access = tmp_path / "access.log"
    status, _, _ = fetch(proxy, origin.url("/fixed/5"))
    assert status == 200
    assert wait_until(lambda: (tmp_path / "access.log").read_text().count("\n") >= 2)
    access = (tmp_path / "access.log").read_text().split("\n")
    assert access[0] == old["access.log"] and "/fixed/5" in access[1] and access[2] == ""
    assert wait_until(lambda: (tmp_path / "performance.log").read_text().count("\n") >= 4, timeout=6)
    performance = (tmp_path / "performance.log").read_text().split("\n")
    assert performance[:3] == ["legend", "", "20261213080000,1,2,3"]
    assert performance[3].count(",") > 50 and performance[-1] == ""


JSON_FIELDS = {"record_id", "elapsed_time", "client", "username", "client_id", "date", "method",
               "url", "status", "size", "http_referer", "useragent", "mime", "filter_name",
               "filtering_reason", "profiles", "interface_ip", "interface_port"}


def test_extended_log_as_json_lines_parses_whatever_the_request_held(proxy_factory, origin):
    """-F json: one object a line, every field in each, and valid JSON and
    UTF-8 for quotes, control characters and bytes outside UTF-8."""
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), "-F", "json"))
    agents = [b"plain", b'quote" \\ "forged', b"ctl\x1b[2J\x07\x7f\tend", b"latin \xe9\xff\xc3",
              "utf8 \u00dc\u200b".encode()]
    for agent in agents:
        request = (f"GET {origin.url('/fixed/2')} HTTP/1.1\r\n".encode() + b"User-Agent: " + agent +
                   b"\r\nReferer: http://r.test/\"\\\r\nConnection: close\r\n\r\n")
        assert exchange(proxy, request).startswith(b"HTTP/1.1 200")
    exchange(proxy, b"GET /page HTTP/1.0\r\n\r\n")
    assert wait_until(lambda: proxy.extended.exists()
                      and proxy.extended.read_bytes().count(b"\n") >= len(agents) + 1)
    data = proxy.extended.read_bytes()
    assert data.endswith(b"\n")
    objects = [json.loads(line.decode("utf-8")) for line in data.split(b"\n")[:-1]]
    assert len(objects) == len(agents) + 1
    for obj in objects:
        assert set(obj) == JSON_FIELDS, obj
    assert [o["useragent"] for o in objects[:-1]] == [
        "plain", 'quote" \\ "forged', "ctl\x1b[2J\x07\x7f\tend", "latin %E9%FF%C3",
        "utf8 \u00dc\u200b"]
    assert all(o["http_referer"] == 'http://r.test/"\\' for o in objects[:-1])
    assert [(o["status"], o["url"]) for o in objects[:-1]] == [(200, origin.url("/fixed/2"))] * 5
    assert (objects[-1]["status"], objects[-1]["filter_name"]) == (403, "security")
    # The access log keeps its text form.
    assert len(proxy.wait_records(len(agents) + 1)) == len(agents) + 1
