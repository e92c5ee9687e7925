"""End to end: the DNS blacklist and the category service of the real proxy
against a real DNS server (dnsmasq in a private mount namespace, see
dnsmasq_fixture.py), with curl as client and the loopback origin server.
Names under site.test resolve to the origin's address; nothing leaves the
machine."""
import socket
import subprocess
import threading
import time

import pytest

from conftest import Proxy, free_port, wait_until
from dnsmasq_fixture import DnsServer, query, unavailable
from origin import OriginServer
from test_urlfilter import ALL_LEVELS, config_with, curl, entry_xml, last_record, url_filter

EVERY_LEVEL = ALL_LEVELS | 0x8000000  # with debug: the cache file reads are logged there

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")

# Origin names, the DNS blacklist zone and the category zone.
RECORDS = [
    "host-record=www.bad.test,127.0.0.1",
    "host-record=a.b.bad.test,127.0.0.1",
    "host-record=www.other.test,127.0.0.1",
    "host-record=www.clean.test,127.0.0.1",
    "host-record=www.hang.test,127.0.0.1",
    "host-record=bad.test.dnsbl.test,127.0.0.2",
    "host-record=other.test.dnsbl.test,127.0.0.20",
    "host-record=adult.site.test,127.0.0.1",
    "host-record=kids.site.test,127.0.0.1",
    "host-record=mixed.site.test,127.0.0.1",
    "host-record=unknown.site.test,127.0.0.1",
    "host-record=hinted.site.test,127.0.0.1",
    "mx-host=adult.site.test.cat.test,porn,80",
    "mx-host=kids.site.test.cat.test,porn,20",
    "mx-host=kids.site.test.cat.test,education,90",
    "mx-host=mixed.site.test.cat.test,porn,80",
    "mx-host=mixed.site.test.cat.test,news,3",
]


@pytest.fixture
def blackhole():
    """A UDP port that takes queries and never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def dns(tmp_path, blackhole):
    server = DnsServer(tmp_path / "dns", resolver_options="options timeout:3 attempts:1", records=RECORDS + [
        f"server=/hang.test.dnsbl.test/127.0.0.1#{blackhole}",
        f"server=/slow.site.test.cat.test/127.0.0.1#{blackhole}",
        "host-record=slow.site.test,127.0.0.1",
    ])
    yield server
    server.stop()


@pytest.fixture
def origin():
    server = OriginServer().start()
    yield server
    server.stop()


@pytest.fixture
def start(binary, dns, tmp_path):
    """Starts proxies inside the DNS server's namespace; stops them at the end."""
    started = []

    def run(workdir=None, **sections):
        # A workdir given again keeps its logs: the access log feeds the next start.
        workdir = workdir or tmp_path / f"proxy{len(started)}"
        workdir.mkdir(exist_ok=True)
        # The feed file's path comes from the access log named before -l:
        # naming both again, in that order, puts it beside the access log.
        logs = workdir / "logs"
        args = ["-d", str(EVERY_LEVEL), "-a", str(logs / "access.log"), "-l", str(logs / "quarvelin.log")]
        proxy = Proxy(dns.wrapper(binary), workdir, args, config_with(free_port(), sections))
        started.append(proxy)
        proxy.wait_ready()
        return proxy

    yield run
    for proxy in started:
        proxy.stop()


def at(origin, host, path):
    return f"http://{host}:{origin.port}{path}"


def dnsbl(zone="dnsbl.test", listed="127.0.0.2-127.0.0.10", template=""):
    return (f"<enabled>true</enabled><template>{template}</template><zone>{zone}</zone>"
            f"<listed_addresses>{listed}</listed_addresses>")


def sitecat(hints="", zone="cat.test", rules=()):
    body = f"<enabled>true</enabled><hints_directory>{hints}</hints_directory><zone>{zone}</zone>"
    return body + "".join(entry_xml("Sitecat", "rule", **r) for r in rules)


def test_fixture_answers_its_records_and_nxdomain_for_everything_else(dns):
    assert query("bad.test.dnsbl.test") == (0, 1)
    rcode, count = query("adult.site.test.cat.test", qtype=15)
    assert (rcode, count) == (0, 1)
    assert query("example.com") == (3, 0)  # answered here, not forwarded
    assert query("www.debian.org", qtype=15) == (3, 0)
    assert "forwarded" not in dns.queries()


def test_dnsbl_blocks_by_answer_address_only(start, dns, origin):
    proxy = start(dnsbl=dnsbl())
    for host in ("www.bad.test", "a.b.bad.test"):
        status, headers, body = curl(proxy, at(origin, host, "/fixed/3"))
        assert status == 200 and headers.get("x-template") == "blocked", (host, body)
        assert proxy.wait_for_log(f"domain {host} is blacklisted")
    assert "query[A] bad.test.dnsbl.test" in dns.queries()
    extended = last_record(proxy, "extended.log", 2)
    assert '"DNSBL 127.0.0.2"' in extended, extended
    assert " TCP_DENIED/403 " in last_record(proxy, "access.log", 2)
    assert origin.received() == []

    # Listed with an address outside the range, and not listed at all.
    for host in ("www.other.test", "www.clean.test"):
        status, _, body = curl(proxy, at(origin, host, "/fixed/4"))
        assert (status, body) == (200, b"xxxx"), host
    assert len(origin.received()) == 2
    assert "query[A] clean.test.dnsbl.test" in dns.queries()


def test_dnsbl_timeout_lets_the_request_pass_without_holding_others(start, dns, origin):
    proxy = start(dnsbl=dnsbl())
    results = {}

    def slow():
        results["slow"] = curl(proxy, at(origin, "www.hang.test", "/fixed/2"))[::2]

    t = threading.Thread(target=slow)
    t.start()
    assert wait_until(lambda: "hang.test.dnsbl.test" in dns.queries())
    # While that query waits for its time-out (3 s), another request goes
    # through.
    status, _, body = curl(proxy, at(origin, "www.clean.test", "/fixed/1"))
    still_waiting = t.is_alive()
    t.join(30)
    assert (status, body) == (200, b"x")
    assert still_waiting
    # The time-out is a failure: the request passes.
    assert results.get("slow") == (200, b"xx"), results


def test_category_scores_add_and_remove_profiles_for_the_url_filter(start, dns, origin, tmp_path):
    rules = [
        {"categories": "porn", "score_range": "50-100", "add_profiles": "adult", "log_changes": "true"},
        {"categories": "news", "score_range": "3", "remove_profiles": "adult", "log_changes": "true"},
        {"categories": "nosuch,education", "score_range": "0", "add_profiles": "noedu"},
    ]
    proxy = start(Sitecat=sitecat(rules=rules),
                  **{"url-filtering": url_filter(deny=[{"profiles": "adult"}, {"profiles": "noedu",
                                                                               "file": "^/fixed/9"}])})
    _, headers, _ = curl(proxy, at(origin, "adult.site.test", "/fixed/3"))
    assert headers.get("x-template") == "blocked"
    assert proxy.wait_for_log("Sitecat: host:adult.site.test Added: adult")
    assert "adult" in last_record(proxy, "extended.log", 1)
    # porn 20: no profile; mixed: added by the first rule, removed by the second.
    for host in ("kids.site.test", "mixed.site.test"):
        status, _, body = curl(proxy, at(origin, host, "/fixed/3"))
        assert (status, body) == (200, b"xxx"), host
    assert proxy.wait_for_log("Sitecat: host:mixed.site.test Removed: adult")
    # Range 0 on education: adult.site.test has no education answer (score 0).
    _, headers, _ = curl(proxy, at(origin, "adult.site.test", "/fixed/9"))
    assert headers.get("x-template") == "blocked"
    _, headers, _ = curl(proxy, at(origin, "kids.site.test", "/fixed/9"))
    assert headers.get("x-template") != "blocked"
    # No answer at all: scores stay -1, nothing matches, the failure is logged.
    status, _, body = curl(proxy, at(origin, "unknown.site.test", "/fixed/9"))
    assert (status, body) == (200, b"x" * 9)
    assert proxy.wait_for_log("Sitecat: failed to lookup site: unknown.site.test")
    # Answers are cached: the second request for a host asks DNS no more.
    assert dns.queries().count("query[MX] adult.site.test.cat.test") == 1


def test_category_timeout_costs_one_wait_and_holds_no_other_request(start, dns, origin):
    rule = {"categories": "porn", "score_range": "50-100", "add_profiles": "adult"}
    proxy = start(Sitecat=sitecat(rules=[rule]), **{"url-filtering": url_filter(deny=[{"profiles": "adult"}])})
    results = {}
    t = threading.Thread(target=lambda: results.update(slow=curl(proxy, at(origin, "slow.site.test", "/fixed/2"))))
    t.start()
    assert wait_until(lambda: "query[MX] slow.site.test.cat.test" in dns.queries())
    _, headers, _ = curl(proxy, at(origin, "adult.site.test", "/fixed/1"))
    still_waiting = t.is_alive()
    t.join(30)
    assert headers.get("x-template") == "blocked"
    assert still_waiting
    status, _, body = results["slow"]
    assert (status, body) == (200, b"xx")
    assert proxy.wait_for_log("Sitecat: failed to lookup site: slow.site.test")
    # One query for the request, although its profiles were evaluated more than once.
    assert dns.queries().count("query[MX] slow.site.test.cat.test") == 1, dns.queries()


def test_cache_file_survives_restart_and_hint_files_are_read(start, dns, origin, tmp_path):
    hints = tmp_path / "hints"
    rule = {"categories": "porn", "score_range": "50-100", "add_profiles": "adult"}
    deny = {"url-filtering": url_filter(deny=[{"profiles": "adult"}])}
    first = start(Sitecat=sitecat(hints=hints, rules=[rule]), **deny)
    assert first.wait_for_log("Sitecat: hints directory")  # missing before the first save
    _, headers, _ = curl(first, at(origin, "adult.site.test", "/fixed/3"))
    assert headers.get("x-template") == "blocked"
    assert first.stop() == 0
    cache = hints / "sitecat.cache"
    assert cache.exists(), first.output()
    assert "\nadult.site.test\t" in cache.read_text()

    scores = ["0"] * 32
    scores[22] = "90"
    (hints / "local.sitecat").write_text("hinted.site.test\t" + ",".join(scores) + "\nshort.site.test\t1,2\n")
    # A zone with no records: only the files can know these hosts.
    second = start(Sitecat=sitecat(hints=hints, zone="none.test", rules=[rule]), **deny)
    assert second.wait_for_log(f"Sitecat: read from {cache}, records: 1")
    assert second.wait_for_log(f"Sitecat: read from {hints / 'local.sitecat'}, records: 1")
    for host in ("adult.site.test", "hinted.site.test"):
        _, headers, _ = curl(second, at(origin, host, "/fixed/3"))
        assert headers.get("x-template") == "blocked", host
    assert second.stop() == 0

    # A truncated cache file is logged and ignored; the proxy works on.
    cache.write_text(cache.read_text()[:-5])
    third = start(Sitecat=sitecat(hints=hints, zone="none.test", rules=[rule]), **deny)
    assert third.wait_for_log(f"Sitecat: cache file {cache} ignored")
    status, _, body = curl(third, at(origin, "adult.site.test", "/fixed/3"))
    assert (status, body) == (200, b"xxx")


def test_hosts_of_the_access_log_are_looked_up_at_start(start, dns, origin, tmp_path):
    workdir = tmp_path / "kept"
    first = start(workdir=workdir)  # the category service off
    for host in ("kids.site.test", "mixed.site.test"):
        status, _, _ = curl(first, at(origin, host, "/fixed/1"))
        assert status == 200
    last_record(first, "access.log", 2)
    assert first.stop() == 0
    assert "query[MX]" not in dns.queries()

    second = start(workdir=workdir, Sitecat=sitecat())
    feed = workdir / "logs" / "access.log.scfeed"
    # Looked up from the feed before any request, then the feed is deleted.
    assert wait_until(lambda: "query[MX] mixed.site.test.cat.test" in dns.queries())
    assert "query[MX] kids.site.test.cat.test" in dns.queries()
    assert wait_until(lambda: not feed.exists())
    assert second.wait_for_log(f"Sitecat: read from scfeed:{feed}, records: 2")
