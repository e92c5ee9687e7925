"""End to end: the web administration interface on the interface host,
driven with curl through the proxy: pages and frame, the login cookie
(forged, altered, replayed after a restart), the Referer and POST rules,
escaping, save and load, "/xml" behind the login, statistics and
"/metrics" parsed by a strict parser of the Prometheus text format."""
import base64
import os
import re
import shutil
import socket
import subprocess
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from hostile import HostileOrigin, answer_each
from origin import OriginServer
from support.interface import (
    HOST, MENU_PAGES, PASSWORD, USER, add_profile, config_text, curl, post, profile_comments)


def login_cookie(fields):
    for value in fields.get("set-cookie", []):
        if value.startswith("login="):
            return value.split(";", 1)[0]
    return None


def login(proxy):
    status, fields, body = post(proxy, "config", {"username": USER, "password": PASSWORD})
    assert status == 200 and "Top Menu" in body, body
    cookie = login_cookie(fields)
    assert cookie
    return cookie


# --------------------------------------------------------------------- pages

def test_every_menu_page_is_framed_and_resources_answer(proxy_factory):
    proxy = proxy_factory()
    for page in MENU_PAGES:
        status, fields, body = curl(proxy, "/" + page)
        assert status == 200, page
        assert fields["content-type"] == ["text/html"]
        assert "<title>Quarvelin " in body and "web interface for" in body, page
        assert "Top Menu" in body and body.rstrip().endswith("</html>"), page
    # Mixed case on the host, the style sheet, images and the favicon.
    status, _, body = curl(proxy, "/stats", host="http://Quarvelin.INVALID")
    assert status == 200 and "ip addresses" in body
    assert "EnterContent" in curl(proxy, "/config")[2]
    for path, ctype in (("/favicon.ico", "image/x-icon"), ("/template/logo", "image/gif")):
        status, fields, _ = curl(proxy, path)
        assert (status, fields["content-type"]) == (200, [ctype])
    # A path-only request for the bare interface host is sent to its "/".
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "10",
                          f"http://127.0.0.1:{proxy.port}/quarvelin.invalid"],
                         capture_output=True, timeout=20).stdout.decode()
    assert out.startswith("HTTP/1.1 302") and "Location: quarvelin.invalid/" in out
    # ... and its pages answer there as well.
    out = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{proxy.port}/quarvelin.invalid/stats"],
                         capture_output=True, timeout=20).stdout.decode()
    assert "Top Menu" in out and "HTTP requests" in out
    status, fields, body = curl(proxy, "/ldapcache")
    assert status == 200 and "<ldapcache/>" in body


@pytest.mark.parametrize("data", [None, {"x": "2"}], ids=["GET", "POST"])
def test_a_page_is_found_by_its_path_whatever_the_query(proxy_factory, data):
    proxy = proxy_factory()
    for referer in (f"{HOST}/stats", None):
        status, _, body = curl(proxy, "/stats?x=1", data=data, referer=referer)
        assert status == 200 and "Top Menu" in body, referer
        assert "HTTP requests" in body, referer


def test_without_permission_only_userstats_answers(proxy_factory):
    proxy = proxy_factory(config=config_text(permissions="proxy,connect"))
    status, _, body = curl(proxy, "/config")
    assert status == 200 and "Access denied" in body and "Top Menu" not in body
    for path in ("/xml", "/metrics"):
        assert "Access denied" in curl(proxy, path)[2]
    status, _, body = curl(proxy, "/userstats")
    assert status == 200 and "Statistics of" in body and "HTTP requests" in body


def test_headers_page_and_log_page_escape_what_they_show(proxy_factory):
    proxy = proxy_factory()
    status, _, body = curl(proxy, "/headers", referer=f"{HOST}/<b>x</b>")
    assert status == 200 and "Unfiltered" in body
    assert "&lt;b&gt;x&lt;/b&gt;" in body and "<b>x</b>" not in body
    _, _, body = post(proxy, "log", {"pattern": "invalid referer"})
    assert "View log entries" in body
    curl(proxy, "/config", referer="http://evil.example/<i>")
    _, _, body = post(proxy, "log", {"pattern": "invalid referer"})
    assert "evil.example/&lt;i&gt;" in body and "<i>)" not in body


# --------------------------------------------------------------------- login

def test_login_form_cookie_and_refused_tokens(proxy_factory):
    proxy = proxy_factory(config=config_text(login=True))
    status, fields, body = curl(proxy, "/config")
    assert status == 200 and "Web interface login" in body and "Top Menu" not in body
    assert login_cookie(fields) is None

    wrong = post(proxy, "config", {"username": USER, "password": "nope"})
    assert "Web interface login" in wrong[2] and login_cookie(wrong[1]) is None
    # Credentials in a link (GET) do not log in.
    link = curl(proxy, "/config?" + urllib.parse.urlencode({"username": USER, "password": PASSWORD}),
                referer=f"{HOST}/config")
    assert "Web interface login" in link[2]

    status, fields, body = post(proxy, "config", {"username": USER, "password": PASSWORD})
    assert "Select a Section to Configure" in body
    set_cookie = [v for v in fields["set-cookie"] if v.startswith("login=")][0]
    for attr in ("path=/", "Max-Age=3600", "HttpOnly", "SameSite=Strict", "expires="):
        assert attr in set_cookie
    cookie = set_cookie.split(";", 1)[0]
    assert PASSWORD not in cookie and USER not in cookie

    # The cookie opens every page and is issued again.
    status, fields, body = curl(proxy, "/stats", cookie=cookie)
    assert "Top Menu" in body and login_cookie(fields)

    value = cookie.split("=", 1)[1]
    nonce, expiry, mac = value.split(".")
    refused = {
        "forged": "login=" + "0" * 32 + ".9999999999." + "0" * 64,
        "altered signature": f"login={nonce}.{expiry}.{mac[:-1]}{'0' if mac[-1] != '0' else '1'}",
        "longer expiry": f"login={nonce}.{int(expiry) + 86400}.{mac}",
        "expired": f"login={nonce}.{int(expiry) - 7200}.{mac}",
        "other nonce": f"login={'a' * 32}.{expiry}.{mac}",
        "design token": "login=" + urllib.parse.quote(f"{USER}:{PASSWORD}"),
    }
    for what, bad in refused.items():
        _, fields, body = curl(proxy, "/stats", cookie=bad)
        assert "Web interface login" in body, what
        assert login_cookie(fields) is None, what


def test_failed_logins_lock_the_address_out(proxy_factory):
    """Password guessing is braked per client address: after five failures
    the address is locked out, answered 429 with Retry-After, and not even
    the right password is heard until the lock ends; the lock-out is logged
    once. Another address still logs in."""
    proxy = proxy_factory(config=config_text(login=True))
    statuses = [post(proxy, "config", {"username": USER, "password": f"guess{i}"})[0] for i in range(8)]
    assert statuses == [200] * 4 + [429] * 4
    status, fields, body = post(proxy, "config", {"username": USER, "password": PASSWORD})
    assert status == 429 and int(fields["retry-after"][0]) > 0
    assert "Too many failed logins from your address" in body
    assert "Top Menu" not in body and login_cookie(fields) is None
    # The Basic credentials of the resources are the same guess.
    status, fields, _ = curl(proxy, "/xml", user=f"{USER}:{PASSWORD}")
    assert status == 429 and int(fields["retry-after"][0]) > 0
    assert proxy.wait_for_log("web interface login locked for")
    assert proxy.logfile.read_text().count("web interface login locked for") == 1
    assert proxy.logfile.read_text().count("web interface login failed") == 5

    status, fields, body = post(proxy, "config", {"username": USER, "password": PASSWORD}, source="127.0.0.2")
    assert status == 200 and "Top Menu" in body and login_cookie(fields)


def test_basic_credentials_of_resources_are_braked(proxy_factory):
    proxy = proxy_factory(config=config_text(login=True))
    statuses = [curl(proxy, "/metrics", user=f"{USER}:guess{i}")[0] for i in range(7)]
    assert statuses == [401] * 4 + [429] * 3
    assert post(proxy, "config", {"username": USER, "password": PASSWORD})[0] == 429


def test_cookie_replayed_after_restart_is_refused(proxy_factory):
    first = proxy_factory(config=config_text(login=True))
    cookie = login(first)
    assert "Top Menu" in curl(first, "/stats", cookie=cookie)[2]
    first.stop()
    second = proxy_factory(config=config_text(login=True))
    assert "Web interface login" in curl(second, "/stats", cookie=cookie)[2]


def test_xml_and_metrics_need_the_login_when_one_is_configured(proxy_factory):
    proxy = proxy_factory(config=config_text(login=True))
    for path in ("/xml", "/metrics", "/ldapcache"):
        status, fields, body = curl(proxy, path)
        assert status == 401 and PASSWORD not in body, path
        assert curl(proxy, path, user=f"{USER}:wrong")[0] == 401
        assert curl(proxy, path, user=f"{USER}:{PASSWORD}")[0] == 200
    status, fields, body = curl(proxy, "/xml", user=f"{USER}:{PASSWORD}")
    assert fields["content-type"] == ["text/xml"] and "last-modified" in fields
    assert "<quarvelin>" in body and "<interface_username>admin</interface_username>" in body
    assert curl(proxy, "/xml", cookie=login(proxy))[0] == 200

    open_proxy = proxy_factory(config=config_text())
    status, _, body = curl(open_proxy, "/xml")
    assert status == 200 and "<quarvelin>" in body


# --------------------------------------------------------- state and referer

def test_state_changes_need_post_and_our_referer(proxy_factory):
    proxy = proxy_factory()
    before = profile_comments(proxy)
    add_profile(proxy, "cross-site", referer="http://evil.example/form")
    add_profile(proxy, "look-alike", referer="http://quarvelin.invalid.evil.example/")
    add_profile(proxy, "by-link", method_post=False)
    status, _, _ = curl(proxy, "/config", data={"section": "profiles", "subsection": "rule", "action": "add",
                                                "F0": "true", "F1": "no-referer"})
    assert status == 200
    assert profile_comments(proxy) == before
    assert proxy.wait_for_log("web interface request from invalid referer (http://evil.example/form)")
    assert proxy.wait_for_log("web interface request without referer")
    # The same POST from our own page does change it.
    add_profile(proxy, "from-our-page")
    assert profile_comments(proxy) == before + ["from-our-page"]


OWN_PAGE = f"{HOST}/config"
DIRECT_PAGE = "http://127.0.0.1:{port}/quarvelin.invalid/config"
# (request sent path-only to the proxy's address, extra header lines, whether
# the POST may change the configuration). "{port}" is the proxy's port.
ORIGIN_CASES = {
    "own referer": (False, {"Referer": OWN_PAGE}, True),
    "own referer, port named": (False, {"Referer": "http://quarvelin.invalid:80/config"}, True),
    "own origin": (False, {"Origin": HOST}, True),
    "own origin and referer": (False, {"Origin": HOST, "Referer": OWN_PAGE}, True),
    "proxy host name, other port": (False, {"Referer": "http://localhost:9999/"}, False),
    "proxy host name, other port, origin": (False, {"Origin": "http://localhost:9999"}, False),
    "interface host, other port": (False, {"Referer": "http://quarvelin.invalid:8080/config"}, False),
    "other scheme": (False, {"Referer": "https://quarvelin.invalid/config"}, False),
    "other scheme, origin": (False, {"Origin": "https://quarvelin.invalid"}, False),
    "other host": (False, {"Referer": "http://evil.example/form"}, False),
    "look-alike host": (False, {"Referer": "http://quarvelin.invalid.evil.example/"}, False),
    "credentials before the host": (False, {"Referer": "http://quarvelin.invalid@evil.example/"}, False),
    "foreign origin, own referer": (False, {"Origin": "http://localhost:9999", "Referer": OWN_PAGE}, False),
    "null origin, own referer": (False, {"Origin": "null", "Referer": OWN_PAGE}, False),
    "neither": (False, {}, False),
    "path-only, own referer": (True, {"Referer": DIRECT_PAGE}, True),
    "path-only, own origin": (True, {"Origin": "http://127.0.0.1:{port}"}, True),
    "path-only, other port": (True, {"Referer": "http://127.0.0.1:9999/quarvelin.invalid/config"}, False),
    "path-only, interface host": (True, {"Referer": OWN_PAGE}, False),
    "path-only, neither": (True, {}, False),
    "path-only, proxy host name": (True, {"Host": "localhost:{port}",
                                         "Referer": "http://localhost:{port}/quarvelin.invalid/config"}, True),
    # DNS rebinding: the attacker's name points at the proxy; page and form
    # share that origin, but it is no name of the proxy.
    "path-only, rebound name": (True, {"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"}, False),
}


@pytest.mark.parametrize("direct,headers,changes", ORIGIN_CASES.values(), ids=ORIGIN_CASES.keys())
def test_state_changes_need_the_interface_origin(proxy_factory, direct, headers, changes):
    """A POST acts only when its Origin (or, without one, its Referer) is the
    interface's own origin: scheme, host and port. The shipped open
    interface must not take a form from another site on the proxy's host."""
    proxy = proxy_factory()
    before = profile_comments(proxy)
    filled = {name: value.format(port=proxy.port) for name, value in headers.items()}
    data = {"section": "profiles", "subsection": "rule", "action": "add", "F0": "true", "F1": "probe"}
    status, _, body = curl(proxy, "/config", data=data, headers=filled, direct=direct)
    assert status == 200 and "Top Menu" in body
    assert profile_comments(proxy) == (before + ["probe"] if changes else before)


@pytest.mark.parametrize("headers", [{}, {"Referer": "http://localhost:9999/"}, {"Origin": "http://evil.example"}],
                         ids=["neither", "foreign referer", "foreign origin"])
def test_get_pages_answer_without_our_origin(proxy_factory, headers):
    """Reading pages needs no Origin or Referer; only their parameters are
    left out."""
    proxy = proxy_factory()
    for page in ("config", "stats", "save"):
        status, _, body = curl(proxy, "/" + page, headers=headers)
        assert status == 200 and "Top Menu" in body, page
    _, _, body = curl(proxy, "/config?section=profiles", headers=headers)
    assert "Top Menu" in body and "profiles section" not in body
    _, _, body = curl(proxy, "/config?section=profiles", referer=OWN_PAGE)
    assert "profiles section" in body


def test_markup_in_a_comment_is_shown_as_text(proxy_factory):
    proxy = proxy_factory()
    add_profile(proxy, "<script>alert('x')</script>")
    _, _, body = post(proxy, "config", {"section": "profiles"})
    assert "<script>alert" not in body
    assert "&lt;script&gt;alert('x')&lt;/script&gt;" in body
    # Also in the edit dialog's input and in a search result.
    entry_id = re.search(r'name="id" value="(\d+)"', body).group(1)
    _, _, dialog = curl(proxy, f"/config?section=profiles&subsection=rule&id={entry_id}&dialog=show",
                        referer=f"{HOST}/config")
    assert 'value="&lt;script&gt;alert(\'x\')&lt;/script&gt;"' in dialog
    _, _, found = post(proxy, "config", {"matchname": "comment", "matchvalue": "script"})
    assert "&lt;script&gt;" in found and "<script>alert" not in found


def test_edit_save_and_load(proxy_factory, tmp_path):
    proxy = proxy_factory(config=config_text(login=True))
    cookie = login(proxy)
    add_profile(proxy, "first", cookie=cookie)
    add_profile(proxy, "second", cookie=cookie)
    saved = tmp_path / "saved.xml"
    status, _, body = post(proxy, "save", {"filename": str(saved)}, cookie=cookie)
    assert "File saved" in body
    text = saved.read_text()
    assert text.index("<comment>first</comment>") < text.index("<comment>second</comment>")

    # A save request without our Referer writes nothing.
    other = tmp_path / "other.xml"
    curl(proxy, "/save", data={"filename": str(other)}, referer="http://evil.example/", cookie=cookie)
    assert not other.exists()

    # A flawed file is refused as a whole; the running configuration stays.
    flawed = tmp_path / "flawed.xml"
    flawed.write_text(text.replace("<comment>first</comment>", "<comment>changed</comment>")
                      .replace("<ntlm>false</ntlm>", "<ntlm>maybe</ntlm>"))
    _, _, body = post(proxy, "load", {"filename": str(flawed), "overwrite": "yes"}, cookie=cookie)
    assert "Load failed" in body
    assert profile_comments(proxy, cookie) == ["first", "second"]

    good = tmp_path / "good.xml"
    good.write_text(text.replace("<comment>first</comment>", "<comment>reloaded</comment>"))
    _, _, body = post(proxy, "load", {"filename": str(good), "overwrite": "yes"}, cookie=cookie)
    assert "File loaded" in body
    assert profile_comments(proxy, cookie) == ["reloaded", "second"]
    _, _, body = post(proxy, "load", {"filename": str(good), "overwrite": "no"}, cookie=cookie)
    assert profile_comments(proxy, cookie) == ["reloaded", "second", "reloaded", "second"]

    # Without a file name the forms are offered, prefilled with the start-up file.
    _, _, body = curl(proxy, "/load", cookie=cookie)
    assert "Load settings" in body and str(proxy.configfile) in body


def test_https_inspection_is_edited_and_saved(proxy_factory, tmp_path):
    """The section shows with its help texts, its settings and entries are
    changed through the forms and saved; switching inspection on without
    an authority is logged and leaves the proxy serving."""
    proxy = proxy_factory()
    _, _, page = post(proxy, "config", {"section": "https-inspection"})
    for text in ("HTTPS inspection", "Never inspect", "Banking sites", "must not be readable by group or others"):
        assert text in page, text
    globals_form = {"section": "https-inspection", "action": "global", "F0": "true", "F1": "true",
                    "F2": "refuse", "F3": "5", "F4": "", "F5": "", "F6": "", "F7": "50", "F8": "3"}
    status, _, page = post(proxy, "config", globals_form)
    assert status == 200
    assert proxy.wait_for_log("HTTPS inspection: the authority's certificate or key file is not set")
    entry = {"section": "https-inspection", "subsection": "never", "action": "add", "F0": "true",
             "F1": "updates", "F2": "", "F3": "", "F4": "1-100", "F5": "deb.debian.org,security.debian.org"}
    assert post(proxy, "config", entry)[0] == 200
    saved = tmp_path / "saved.xml"
    assert "File saved" in post(proxy, "save", {"filename": str(saved)})[2]
    section = ET.fromstring(saved.read_bytes()).find("https-inspection")
    assert [section.findtext(name) for name in ("enabled", "name_mismatch", "hello_timeout",
                                                 "certificate_cache", "certificate_days")] == \
        ["true", "refuse", "5", "50", "3"]
    assert [(never.findtext("comment"), never.findtext("hosts")) for never in section.findall("never")] == \
        [("Banking sites", ""), ("updates", "deb.debian.org,security.debian.org")]
    assert proxy.proc.poll() is None
    assert curl(proxy, "/config")[0] == 200


# ------------------------------------------------------ hostile form values

def profile_entries(xml_text):
    """The comments of the profile entries in a configuration document,
    parsed by Python's XML parser (which refuses what XML cannot hold)."""
    root = ET.fromstring(xml_text.encode() if isinstance(xml_text, str) else xml_text)
    return [rule.findtext("comment") or "" for rule in root.find("profiles").findall("rule")]


# (the comment as the form sends it, the text kept; None: refused)
FORM_VALUES = {
    "not UTF-8": ("%FF%FE", None),
    "control byte": ("%01", None),
    "escape": ("a%1B%5B31mred", None),
    "NUL inside": ("a%00b", None),
    "U+FFFE": ("%EF%BF%BE", None),
    "overlong": ("%C0%AE", None),
    "carriage return": ("a%0Db", "a\rb"),
    "CR LF": ("a%0D%0Ab", "a\r\nb"),
    "tab": ("tab%09end", "tab\tend"),
    "UTF-8": ("caf%C3%A9+%F0%9F%98%80", "caf\u00e9 \U0001F600"),
    "markup": ("%3C%2Fcomment%3E%26%22", "</comment>&\""),
}


@pytest.mark.parametrize("sent,kept", FORM_VALUES.values(), ids=FORM_VALUES.keys())
def test_saved_configuration_is_xml_and_values_round_trip(proxy_factory, tmp_path, sent, kept):
    """A value XML cannot hold is refused with a message on the page; any
    other comes back exactly, from the saved file (read by Python's parser
    and xmllint) and after that file is loaded again."""
    proxy = proxy_factory()
    before = profile_comments(proxy)
    body = f"section=profiles&subsection=rule&action=add&F0=true&F1={sent}"
    status, _, page = curl(proxy, "/config", data=body, referer=OWN_PAGE)
    assert status == 200
    if kept is None:
        assert "Comment must be a string of characters a configuration file can hold" in page
        assert profile_comments(proxy) == before
    saved = tmp_path / "saved.xml"
    assert "File saved" in post(proxy, "save", {"filename": str(saved)})[2]
    if shutil.which("xmllint"):
        lint = subprocess.run(["xmllint", "--noout", str(saved)], capture_output=True, timeout=20)
        assert lint.returncode == 0, lint.stderr
    entries = profile_entries(saved.read_bytes())
    assert entries == (before if kept is None else before + [kept])
    assert "File loaded" in post(proxy, "load", {"filename": str(saved), "overwrite": "yes"})[2]
    reloaded = profile_entries(curl(proxy, "/xml")[2])
    assert reloaded == entries


def test_refused_boolean_and_oversized_form_are_told(proxy_factory):
    proxy = proxy_factory()
    before = profile_comments(proxy)
    body = "section=profiles&subsection=rule&action=add&F0=true%3C%2Fenabled%3E&F1=bool"
    status, _, page = curl(proxy, "/config", data=body, referer=OWN_PAGE)
    assert status == 200 and "must be true or false" in page
    # A form larger than the upload buffer (64K) is not read: the page says so.
    big = {"section": "profiles", "subsection": "rule", "action": "add", "F0": "true", "F1": "x" * 70000}
    status, _, page = curl(proxy, "/config", data=big, referer=OWN_PAGE)
    assert status == 413 and "The form was refused" in page and "Nothing was changed" in page
    assert profile_comments(proxy) == before


def test_load_reads_only_regular_files(proxy_factory, tmp_path):
    """A FIFO as file name used to hold the page's thread for good."""
    proxy = proxy_factory(config=config_text())
    fifo = tmp_path / "fifo.xml"
    os.mkfifo(fifo)
    for name in (fifo, "/dev/zero", "/dev/urandom", tmp_path):
        status, _, body = post(proxy, "load", {"filename": str(name), "overwrite": "no"})
        assert status == 200 and "Load failed" in body, name
        assert proxy.wait_for_log(f"flawed XML file {name}: not a regular file")
    # Nothing is left waiting: the same page still loads a good file.
    good = tmp_path / "good.xml"
    good.write_text(proxy.configfile.read_text())
    _, _, body = post(proxy, "load", {"filename": str(good), "overwrite": "yes"})
    assert "File loaded" in body


# --------------------------------------------------------------- statistics

def test_stats_and_metrics_count_proxied_requests(proxy_factory):
    parser = pytest.importorskip("prometheus_client.parser")
    origin = OriginServer().start()
    try:
        proxy = proxy_factory()
        for _ in range(3):
            subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--proxy",
                            f"http://127.0.0.1:{proxy.port}", origin.url("/fixed/10")], timeout=20)
        status, fields, body = curl(proxy, "/metrics")
        assert status == 200 and fields["content-type"][0].startswith("text/plain; version=0.0.4")
        families = {f.name: f for f in parser.text_string_to_metric_families(body)}
        assert all(name.startswith("quarvelin_") for name in families)
        http = families["quarvelin_requests_http_requests"]
        assert http.type == "counter" and http.samples[0].value == 3
        assert families["quarvelin_system_memory_resident_bytes"].type == "gauge"
        assert families["quarvelin_system_memory_resident_bytes"].samples[0].value > 0
        hosts = {s.labels["name"]: s.value for s in families["quarvelin_hosts"].samples}
        assert hosts.get("127.0.0.1") == 3
        assert families["quarvelin_network_successful_connections"].samples[0].value >= 1
        assert families["quarvelin_cache_miss"].samples[0].value == 3

        _, _, page = curl(proxy, "/stats")
        assert re.search(r"HTTP requests</td><td>3</td>", page)
        assert re.search(r"127\.0\.0\.1</td><td>3 \(100%\)</td>", page)
        _, _, mine = curl(proxy, "/userstats")
        assert re.search(r"HTTP requests</td><td>3</td>", mine)
    finally:
        origin.stop()


# -------------------------------------------------------- program templates

def program_template_config(tmp_path, **kw):
    """The interface configuration with a program template "prog" that
    leaves a mark each time it runs."""
    marker = tmp_path / "ran"
    script = tmp_path / "prog.sh"
    script.write_text(f"#!/bin/sh\necho ran >> {marker}\n"
                      "printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\nprogram output\\n'\n")
    script.chmod(0o755)
    entry = ("<directory/><template><enabled>true</enabled><comment/><groups/><profiles/>"
             f"<name>prog</name><file>{script}</file><mime/>"
             "<response_code>200</response_code><type>program</type><parse>false</parse></template>")
    text = re.sub(r"^    <templates>.*?^    </templates>", lambda _m: f"    <templates>{entry}</templates>",
                  config_text(**kw), count=1, flags=re.S | re.M)
    return text, marker


PROGRAM_CASES = {
    "no interface permission": (dict(permissions="proxy,connect"), None, 403),
    "permission, login not given": (dict(login=True), None, 401),
    "permission, wrong login": (dict(login=True), f"{USER}:wrong", 401),
    "permission and login": (dict(login=True), f"{USER}:{PASSWORD}", 200),
    "permission, open interface": (dict(), None, 200),
}


@pytest.mark.parametrize("config,user,status", PROGRAM_CASES.values(), ids=PROGRAM_CASES.keys())
def test_program_templates_need_the_interface(proxy_factory, tmp_path, config, user, status):
    """/template/<name> runs a program template only for a client that may
    use the interface; file and built-in templates stay open to all, since
    block pages link them."""
    text, marker = program_template_config(tmp_path, **config)
    proxy = proxy_factory(config=text)
    got, _, body = curl(proxy, "/template/prog", user=user)
    assert got == status
    assert ("program output" in body) == (status == 200)
    assert marker.exists() == (status == 200)
    got, fields, _ = curl(proxy, "/template/logo")
    assert (got, fields["content-type"]) == (200, ["image/gif"])


def raw_exchange(proxy, request):
    """Sends raw request bytes to the proxy and returns the whole answer."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as sock:
        sock.sendall(request)
        answer = b""
        while True:
            more = sock.recv(65536)
            if not more:
                return answer
            answer += more


HOSTILE_TYPES = [
    (b"text/\xff\xfe\x01", "text/\ufffd\ufffd\ufffd"),
    (b"text/\x01\xfe\xff", "text/\ufffd\ufffd\ufffd"),  # the same label: one sample, counted twice
    (b'text/"q\\b', 'text/"q\\b'),
    (b"text/\xc0\xaf\xed\xa0\x80", "text/" + "\ufffd" * 5),  # overlong, surrogate
    (b"text/\x7f\xc2\x85\xc3\xa9", "text/\ufffd\ufffd\u00e9"),  # DEL, C1, e-acute
]


def test_metrics_stay_valid_utf8_whatever_names_the_outside_sends(proxy_factory):
    """Content types from an origin, host names and user names from a
    client reach the run-time named counters; the scrape stays valid UTF-8
    and parses, with each name escaped or replaced, never raw."""
    parser = pytest.importorskip("prometheus_client.parser")
    origins = [HostileOrigin(answer_each(b"HTTP/1.1 200 OK\r\nContent-Type: " + raw +
                                         b"\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 1))
               for raw, _ in HOSTILE_TYPES]
    try:
        proxy = proxy_factory()
        for origin in origins:
            answer = raw_exchange(proxy, f"GET {origin.url()} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n\r\n".encode())
            assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
        # Host names with such bytes, raw or percent-encoded, are refused
        # before they are counted.
        for host in (b"h\xff\x01.invalid", b'q"b\\.invalid', b"h%FF%01.invalid", b"q%22b%5C.invalid"):
            answer = raw_exchange(proxy, b"GET http://" + host + b"/ HTTP/1.1\r\nHost: " + host +
                                  b"\r\nConnection: close\r\n\r\n")
            assert answer.startswith(b"HTTP/1.1 400"), answer[:200]
        for user in (b"u\xff\n\x1b", b'u"\\'):
            token = base64.b64encode(user + b":pw")
            raw_exchange(proxy, f"GET {origins[-1].url()} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() +
                         b"Proxy-Authorization: Basic " + token + b"\r\nConnection: close\r\n\r\n")

        answer = raw_exchange(proxy, b"GET " + HOST.encode() + b"/metrics HTTP/1.1\r\nHost: quarvelin.invalid"
                              b"\r\nConnection: close\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        text = body.decode("utf-8")  # strict: one raw byte fails the scrape
        families = {f.name: f for f in parser.text_string_to_metric_families(text)}

        def labels(family):
            return {s.labels["name"] for s in families[family].samples}

        mimes = {s.labels["name"]: s.value for s in families["quarvelin_mimes"].samples}
        assert len(mimes) == len(families["quarvelin_mimes"].samples)  # each series once
        for _, label in HOSTILE_TYPES:
            assert label in mimes, mimes
        assert mimes["text/\ufffd\ufffd\ufffd"] == 2
        assert labels("quarvelin_hosts") == {"127.0.0.1"}
        assert {"u\ufffd\n\ufffd", 'u"\\'} <= labels("quarvelin_users")
    finally:
        for origin in origins:
            origin.stop()


# ------------------------------------------------------------ URL commands

def test_headers_and_raw_url_commands_show_escaped_text(proxy_factory):
    origin = OriginServer().start()
    try:
        proxy = proxy_factory(config=config_text(permissions="interface,proxy,connect,url_commands"))

        def fetch(command):
            url = f"http://xx--{command}.127.0.0.1:{origin.port}/echo"
            out = subprocess.run(["curl", "-s", "--max-time", "10", "--proxy", f"http://127.0.0.1:{proxy.port}",
                                  "-H", "X-Test: <b>bold</b>", url], capture_output=True, timeout=20)
            return out.stdout.decode(errors="replace")

        page = fetch("headers")
        assert "HTTP headers to/from 127.0.0.1" in page
        assert "Client header" in page and "Server header" in page
        assert "X-Test: &lt;b&gt;bold&lt;/b&gt;" in page and "<b>bold" not in page
        assert "HTTP/1.1 200" in page

        page = fetch("raw")
        assert "Raw contents of 127.0.0.1" in page
        assert "&lt;b&gt;bold&lt;/b&gt;" in page and "<b>bold" not in page
        # Without the command the origin's answer goes through unchanged.
        plain = subprocess.run(["curl", "-s", "--max-time", "10", "--proxy", f"http://127.0.0.1:{proxy.port}",
                                "-H", "X-Test: <b>bold</b>", origin.url("/echo")],
                               capture_output=True, timeout=20).stdout.decode()
        assert "<b>bold</b>" in plain
    finally:
        origin.stop()


def test_status_pages_list_connections_dns_cache_and_pool(proxy_factory):
    origin = OriginServer().start()
    try:
        proxy = proxy_factory()
        # One request by name (fills the DNS cache), its server connection
        # parked in the pool afterwards.
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--proxy",
                        f"http://127.0.0.1:{proxy.port}", f"http://localhost:{origin.port}/fixed/10"],
                       timeout=20)
        _, _, page = curl(proxy, "/connections")
        assert "Transferring Total Active Connections: 1" in page  # this very request
        assert 'id="client pool"' in page
        _, _, page = curl(proxy, "/dnscache")
        assert re.search(r"<td>localhost</td><td>127\.0\.0\.1</td><td>\d+</td>", page)
        _, _, page = curl(proxy, "/pool")
        assert re.search(rf"<td>http</td><td>localhost</td><td>{origin.port}</td><td>\(none\)</td>", page)
        assert "Idle Outbound Cnnections in Pool: 1" in page
    finally:
        origin.stop()
