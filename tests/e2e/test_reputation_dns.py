"""End to end: the DNS blacklist and the category service of the real proxy
against a real DNS server (dnsmasq in a private mount namespace, see
dnsmasq_fixture.py), with curl as client and the loopback origin server.
Names under site.test resolve to the origin's address; nothing leaves the
machine."""
import re
import socket
import threading

import pytest

from conftest import Proxy, free_port, wait_until
from dnsmasq_fixture import DnsServer, query, unavailable
from support.clients import curl
from support.config import config_with, entry_xml, url_filter, urlbl, write_lists
from support.interface import HOST, curl as interface, post
from support.proxy import ALL_LEVELS, last_record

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
    # One host for each check that reads the host name.
    "host-record=www.filtered.test,127.0.0.1",
    "host-record=www.listed.test,127.0.0.1",
    "host-record=www.tagged.test,127.0.0.1",
    # Below a public suffix of two labels: evil.co.uk is the registrable
    # domain; under evil2.co.uk only a subdomain is listed.
    "host-record=x.evil.co.uk,127.0.0.1",
    "host-record=evil.co.uk.dnsbl.test,127.0.0.2",
    "host-record=co.uk.dnsbl.test,127.0.0.3",
    "host-record=www.deep.evil2.co.uk,127.0.0.1",
    "host-record=deep.evil2.co.uk.dnsbl.test,127.0.0.4",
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


def test_dnsbl_asks_parents_down_to_the_registrable_domain_never_the_suffix(start, dns, origin):
    proxy = start(dnsbl=dnsbl())
    for host, address in (("x.evil.co.uk", "127.0.0.2"), ("www.deep.evil2.co.uk", "127.0.0.4")):
        _, headers, body = curl(proxy, at(origin, host, "/fixed/1"))
        assert headers.get("x-template") == "blocked", (host, body)
        assert proxy.wait_for_log(f"domain {host} is blacklisted")
    queries = dns.queries()
    for name in ("evil.co.uk", "evil2.co.uk", "deep.evil2.co.uk"):
        assert f"query[A] {name}.dnsbl.test " in queries, name
    # co.uk is listed in the zone, but it is a public suffix: never asked.
    assert "query[A] co.uk.dnsbl.test " not in queries, queries
    assert origin.received() == []


# Each check that reads the host, with a host that only it refuses:
# (host, sections that refuse it). A profile-restricted URL filter entry
# turns the profiles of the category service and of the profile rules
# into a refusal.
HOST_CHECKS = {
    "DNS blacklist": "www.bad.test",
    "category service": "adult.site.test",
    "URL filter": "www.filtered.test",
    "URL blacklist": "www.listed.test",
    "profiles": "www.tagged.test",
}
SPELLINGS = {
    "as listed": lambda h: h,
    "trailing dot": lambda h: h + ".",
    "upper case": lambda h: h.upper(),
    "upper case and trailing dot": lambda h: h.upper() + ".",
}


@pytest.fixture
def every_host_check(start, tmp_path):
    lists = write_lists(tmp_path / "bl", {"adult": (["www.listed.test"], None)})
    category = {"categories": "porn", "score_range": "50-100", "add_profiles": "adult"}
    profile = entry_xml("profiles", "rule", host=r"^www\.tagged\.test$", add_profiles="tagged")
    proxy = start(dnsbl=dnsbl(), Sitecat=sitecat(rules=[category]),
                  urlblacklist=urlbl(lists, deny=[{"categories": "adult"}]),
                  profiles=profile,
                  **{"url-filtering": url_filter(deny=[{"host": r"^www\.filtered\.test$"},
                                                       {"profiles": "adult"}, {"profiles": "tagged"}])})
    assert proxy.wait_for_log("loaded 1 categories")
    return proxy


@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize("check", HOST_CHECKS)
def test_every_spelling_of_a_host_meets_every_check(every_host_check, origin, check, spelling):
    host = SPELLINGS[spelling](HOST_CHECKS[check])
    status, headers, body = curl(every_host_check, at(origin, host, "/fixed/2"))
    assert status == 200 and headers.get("x-template") in ("blocked", "blacklisted"), (host, body)
    assert origin.received() == []


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_every_spelling_of_a_clean_host_is_served(every_host_check, origin, spelling):
    host = SPELLINGS[spelling]("www.clean.test")
    status, headers, body = curl(every_host_check, at(origin, host, "/fixed/2"))
    assert (status, body) == (200, b"xx"), (host, headers)
    # The origin is asked for the one name, without the dot.
    [(_, path, head)] = origin.received()
    assert path == "/fixed/2"
    assert f"\r\nhost: www.clean.test:{origin.port}\r\n" in head.lower(), head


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


# ----------------------------------------------------------- the sitecat page

def shown_scores(body, host):
    """Category title -> score of the table the sitecat page shows for host."""
    table = body.split(f"<td>Hostname</td><td colspan=\"15\">{host}", 1)[1].split("</table>", 1)[0]
    rows = [re.findall(r"<td>(.*?)</td>", row) for row in re.findall(r"<tr[^>]*>(.*?)</tr>", table)]
    assert len(rows) == 4 and all(len(r) == 16 for r in rows), rows
    return dict(zip(rows[0] + rows[2], rows[1] + rows[3]))


def test_sitecat_page_shows_scores_and_refreshes_only_on_our_post(start, dns):
    proxy = start(Sitecat=sitecat())
    mx = "query[MX] adult.site.test.cat.test"
    status, _, body = post(proxy, "sitecat", {"domain": "adult.site.test, kids.site.test,unknown.site.test,<b>x",
                                              "refresh": "yes"})
    assert status == 200 and "Enter the comma separated list of domains to identify Sitecat" in body
    adult = shown_scores(body, "adult.site.test")
    assert adult["Porn"] == "80" and adult["Education"] == "0" and adult[""] == ""
    kids = shown_scores(body, "kids.site.test")
    assert (kids["Porn"], kids["Education"], kids["Business"]) == ("20", "90", "0")
    assert set(shown_scores(body, "unknown.site.test (no answer)").values()) == {"0", ""}
    # Markup is not sent to DNS and is shown as text.
    assert "Not a host name: &lt;b&gt;x" in body and "<b>x" not in body
    assert 'value="adult.site.test, kids.site.test,unknown.site.test,&lt;b&gt;x"' in body
    assert "Sitecat cache: 2 entries" in body
    assert dns.queries().count(mx) == 1

    # Refresh drops the entry and asks again; without it the cache answers;
    # a GET (even with our Referer) and a POST from elsewhere change nothing.
    # (request, MX queries after it, whether the page shows the host)
    steps = [
        (lambda: post(proxy, "sitecat", {"domain": "adult.site.test", "refresh": "yes"}), 2, True),
        (lambda: post(proxy, "sitecat", {"domain": "adult.site.test", "refresh": "no"}), 2, True),
        (lambda: interface(proxy, "/sitecat?domain=adult.site.test&refresh=yes", referer=f"{HOST}/sitecat"), 2, True),
        (lambda: interface(proxy, "/sitecat", data={"domain": "adult.site.test", "refresh": "yes"},
                           referer="http://evil.example/sitecat"), 2, False),
    ]
    for request, queries, shown in steps:
        _, _, body = request()
        assert ("<td>Hostname</td>" in body) == shown, body[-1500:]
        assert wait_until(lambda: dns.queries().count(mx) >= queries)
        assert dns.queries().count(mx) == queries, body[-1500:]
    _, _, body = post(proxy, "sitecat", {"domain": "adult.site.test", "refresh": "no"})
    assert shown_scores(body, "adult.site.test")["Porn"] == "80"
    assert "Sitecat cache: 2 entries" in body
    # A failed look-up is remembered for a while, but refresh asks again.
    unknown = "query[MX] unknown.site.test.cat.test"
    assert dns.queries().count(unknown) == 1
    post(proxy, "sitecat", {"domain": "unknown.site.test", "refresh": "no"})
    assert dns.queries().count(unknown) == 1
    post(proxy, "sitecat", {"domain": "unknown.site.test", "refresh": "yes"})
    assert wait_until(lambda: dns.queries().count(unknown) == 2)
