"""End to end: the URL filter and the profile rules of the real proxy, with
curl as client and the loopback origin server."""
import subprocess


from support.clients import curl
from support.config import entry_xml, url_filter
from support.proxy import last_record
from support.proxy import sections_proxy  # noqa: F401  (the start fixture)


def test_deny_entry_on_host_pattern_blocks_with_blocked_page(start, origin):
    proxy = start(**{"url-filtering": url_filter(deny=[{"host": r"^BLOCKED\.test$"}])})
    status, headers, body = curl(proxy, "http://blocked.test/some/path")
    assert status == 200, body
    assert headers.get("x-template") == "blocked"
    assert b"blocked" in body.lower()
    assert origin.received() == []
    access = last_record(proxy, "access.log", 1)
    assert " TCP_DENIED/403 " in access, access
    extended = last_record(proxy, "extended.log", 1)
    assert '"url-filter -"' in extended, extended
    assert proxy.wait_for_log("[IP:127.0.0.1] blocked: blocked.test/some/path")

    status, _, body = curl(proxy, origin.url("/fixed/5"))
    assert (status, body) == (200, b"xxxxx")


def test_allow_first_without_allow_entries_blocks_and_filter_page_says_global_policy(start, origin):
    proxy = start(**{"url-filtering": url_filter(allow_first=True)})
    status, headers, _ = curl(proxy, origin.url("/fixed/3"))
    assert headers.get("x-template") == "blocked"
    assert origin.received() == []
    status, headers, body = curl(proxy, "http://xx--filter.anything.test/a<b>")
    assert status == 200
    assert b"URL filter match for anything.test/" in body
    assert b"Global Policy" in body
    assert b"/a<b>" not in body, body  # the path from the request is escaped


def test_template_entry_response_code_changes_the_status_sent(start):
    templates = "<directory/>" + entry_xml("templates", "template", name="blocked", response_code=403)
    proxy = start(**{"url-filtering": url_filter(deny=[{"host": "forbidden"}]), "templates": templates})
    status, headers, _ = curl(proxy, "http://forbidden.test/")
    assert status == 403
    assert headers.get("x-template") == "blocked"


def test_profile_rule_makes_a_profile_restricted_entry_apply(start, origin):
    rule = entry_xml("profiles", "rule", file="^/fixed/7", add_profiles="tagged", log="true")
    proxy = start(**{"url-filtering": url_filter(deny=[{"profiles": "tagged"}]),
                     "profiles": rule})
    status, headers, _ = curl(proxy, origin.url("/fixed/7"))
    assert headers.get("x-template") == "blocked"
    assert proxy.wait_for_log("Added Profile: tagged")
    extended = last_record(proxy, "extended.log", 1)
    assert '"tagged"' in extended, extended
    status, _, body = curl(proxy, origin.url("/fixed/3"))
    assert (status, body) == (200, b"xxx")
    assert [r[1] for r in origin.received()] == ["/fixed/3"]
    status, _, body = curl(proxy, "http://xx--profiles." + origin.url("/fixed/7")[len("http://"):])
    assert b"Active profiles for" in body and b"tagged" in body


def test_variables_page_escapes_values_from_the_request(start, origin):
    proxy = start()
    url = "http://xx--variables." + origin.url("/fixed/2")[len("http://"):]
    cmd = ["curl", "-s", "--max-time", "10", "-x", f"http://127.0.0.1:{proxy.port}",
           "-A", "<script>alert(1)</script>", url]
    body = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    assert b"Variables for 127.0.0.1/fixed/2" in body, body
    assert b"CLIENT[user-agent]" in body
    assert b"&lt;script&gt;alert(1)&lt;/script&gt;" in body
    assert b"<script>alert" not in body
