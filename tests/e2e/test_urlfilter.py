"""End to end: the URL filter and the profile rules of the real proxy, with
curl as client and the loopback origin server."""
import re
import subprocess
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import pytest

from conftest import ETC, free_port, wait_until
from origin import OriginServer

ALL_LEVELS = 0x7FFFFFF  # every level but debug


def entry_xml(section, subsection, **values):
    """One entry of `subsection` of `section`: every field of its template in
    the shipped section file, at its default unless given in `values`; an
    optional field is switched on only when given."""
    root = ET.parse(ETC / "section.xml").getroot()
    sec = root.find(section)
    template_name = sec.find(f"subsection/{subsection}/template").text
    fields = sorted(sec.find(f"template/{template_name}"), key=lambda f: int(f.get("n")))
    out = [f"<{subsection}>"]
    for f in fields:
        given = f.tag in values
        text = str(values[f.tag]) if given else (f.findtext("value") or "")
        active = ""
        if (f.findtext("optional") or "").lower() == "true":
            active = f' active="{"true" if given else "false"}"'
        out.append(f"<{f.tag}{active}>{escape(text)}</{f.tag}>")
    out.append(f"</{subsection}>")
    return "".join(out)


def config_with(port, sections):
    """The shipped configuration, listening on `port`, with the given
    section elements (name -> inner XML) replaced."""
    text = (ETC / "quarvelin.xml").read_text()
    text = re.sub(r"<port>\d+</port>", f"<port>{port}</port>", text, count=1)
    # The URL commands these tests use need the access permission for them.
    text = text.replace("<permissions>interface,proxy,connect</permissions>",
                        "<permissions>interface,proxy,connect,url_commands</permissions>", 1)
    for name, body in sections.items():
        # Top-level section elements only: field elements share some names.
        pattern = re.compile(rf"^    <{name}>.*?^    </{name}>|^    <{name}/>", re.S | re.M)
        assert pattern.search(text), f"no {name} section in the shipped configuration"
        text = pattern.sub(lambda _m: f"    <{name}>{body}</{name}>", text, count=1)
    return text


def url_filter(enabled=True, allow_first=False, template="", allow=(), deny=()):
    body = (f"<enabled>{str(enabled).lower()}</enabled>"
            f"<allow_first>{str(allow_first).lower()}</allow_first><template>{template}</template>")
    body += "".join(entry_xml("url-filtering", "allow", **a) for a in allow)
    body += "".join(entry_xml("url-filtering", "deny", **d) for d in deny)
    return body


@pytest.fixture
def origin():
    server = OriginServer().start()
    yield server
    server.stop()


@pytest.fixture
def start(proxy_factory):
    def run(**sections):
        port = free_port()
        return proxy_factory("-d", str(ALL_LEVELS), config=config_with(port, sections))
    return run


def curl(proxy, url):
    """(status, headers dict with lower-case names, body) through the proxy."""
    cmd = ["curl", "-s", "-D", "-", "-o", "-", "--max-time", "10",
           "-x", f"http://127.0.0.1:{proxy.port}", url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines and lines[0].startswith("HTTP/"), out
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def records(path):
    if not path.exists():
        return []
    return [line for line in path.read_text(errors="replace").split("\n")[1:] if line]


def last_record(proxy, name, count):
    path = proxy.logdir / name
    wait_until(lambda: len(records(path)) >= count)
    got = records(path)
    assert len(got) >= count, f"{name}: {got}"
    return got[count - 1]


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
