"""End to end: Basic logins verified by binding to a real slapd, directory
groups driving the URL filter, the injection and empty-password mends, and
the connection pool across a directory restart. curl is the client."""
import base64
import html
import os
import re
import subprocess
import urllib.parse
from types import SimpleNamespace

import pytest

from conftest import free_port, wait_until
from directory_peers import READER_DN, READER_PASSWORD, SUFFIX, Slapd
from support.config import access_entry, config_with, url_filter
from directory_peers import AESGCM, ldap_body
from directory_peers import key_file, slapd  # noqa: F401  (fixtures)
from hostile import HostileOrigin, RecordingRelay, hold
from support.tls import Authority

ALL_LEVELS = 0xFFFFFFF


def access_body():
    return ("<allow_first>true</allow_first><ntlm>false</ntlm><trusted_proxies/>"
            f"<allow>{access_entry()}</allow>")


def start(proxy_factory, *args, **sections):
    text = config_with(free_port(), {"access": access_body(), **sections})
    return proxy_factory("-d", str(ALL_LEVELS), "-H", "qvtest.example", *args, config=text)


def curl(proxy, url, user=None):
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "15", "--noproxy", "",
           "--proxy", f"http://127.0.0.1:{proxy.port}", url]
    if user:
        cmd += ["--proxy-user", user]
    out = subprocess.run(cmd, capture_output=True, timeout=30).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def test_basic_login_binds_as_the_user_and_groups_drive_the_url_filter(proxy_factory, slapd, key_file, origin):
    blocked_for_staff = url_filter(deny=[{"file": "^/fixed/7", "groups": "cn=staff"}])
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file),
                  **{"url-filtering": blocked_for_staff})
    assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
    # The bind account's password is never written out, nor the users'.
    assert READER_PASSWORD not in proxy.output()

    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw") == (200, b"xxx")
    assert curl(proxy, origin.url("/fixed/3"), "bob:wrong")[0] == 407
    assert curl(proxy, origin.url("/fixed/3"))[0] == 407
    assert proxy.wait_for_log("LDAP: authentication failed: user[bob]")
    # Neither in clear nor as the Base64 of the Basic credentials.
    for secret in ("bobpw", "wrong", base64.b64encode(b"bob:bobpw").decode()):
        assert secret not in proxy.output(), secret
    assert proxy.wait_for_log("Proxy-Authorization: Basic ********")

    # cn=staff holds alice only: the rule blocks her and nobody else.
    status, body = curl(proxy, origin.url("/fixed/7"), "alice:alicepw")
    assert status == 200 and b"xxxxxxx" != body, body
    assert curl(proxy, origin.url("/fixed/7"), "bob:bobpw") == (200, b"xxxxxxx")
    # carol is a member through the posixGroup's memberUid.
    status, body = curl(proxy, "http://xx--profiles." + origin.url("/fixed/2")[len("http://"):],
                        "carol:carolpw")
    assert b"cn=ops" in body, body
    access_log = proxy.logdir / "access.log"
    assert wait_until(lambda: " bob@127.0.0.1 " in access_log.read_text()), access_log.read_text()


def test_a_server_written_as_a_bare_ipv6_literal_is_reached(proxy_factory, slapd, key_file, origin):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file, server="::1"))
    assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw") == (200, b"xxx")
    assert curl(proxy, origin.url("/fixed/3"), "bob:wrong")[0] == 407


@pytest.mark.parametrize("user", ["*)(uid=*", "*", "alice)(|(uid=*", "\\2a"])
def test_filter_metacharacters_in_a_user_name_find_nobody(proxy_factory, slapd, key_file, origin, user):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [3]")
    assert curl(proxy, origin.url("/fixed/3"), f"{user}:alicepw")[0] == 407
    assert proxy.wait_for_log(f"DN not found for user {user}")
    assert origin.received() == []


def test_empty_password_never_binds(proxy_factory, slapd, key_file, origin):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [3]")
    # "alice:" decodes to an empty password: refused before any bind (the
    # directory would accept it as an anonymous bind).
    assert curl(proxy, origin.url("/fixed/3"), "alice:")[0] == 407
    assert "user:uid=alice" not in proxy.output()
    assert origin.received() == []


def test_bind_password_that_does_not_decrypt_is_not_replaced_by_an_empty_one(proxy_factory, slapd, key_file, origin):
    body = ldap_body(slapd, key_file).replace("<bind_password>gcm:", "<bind_password>gcm:AAAA")
    proxy = start(proxy_factory, ldap=body)
    assert proxy.wait_for_log(f"LDAP: bind password of [{READER_DN}] cannot be decrypted")
    assert proxy.wait_for_log("no usable bind password")
    # Nothing loaded: the users are unknown, so nobody logs in.
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw")[0] == 407


def test_user_missing_at_load_is_found_on_demand(proxy_factory, slapd, key_file, origin):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [3]")
    slapd.ldif(f"dn: uid=dave,ou=people,{SUFFIX}\nobjectClass: inetOrgPerson\nuid: dave\ncn: dave\n"
               "sn: dave\nuserPassword: davepw\n")
    assert curl(proxy, origin.url("/fixed/3"), "dave:davepw") == (200, b"xxx")
    assert proxy.wait_for_log("ldap: entries returned [1] refreshed [1]")


def test_directory_down_refuses_with_a_log_line_and_the_pool_recovers(proxy_factory, slapd, key_file, origin):
    # Without the password cache every request asks the directory.
    proxy = start(proxy_factory, "-P", "0:0", ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [3]")
    assert curl(proxy, origin.url("/fixed/3"), "alice:alicepw") == (200, b"xxx")
    slapd.stop()
    assert curl(proxy, origin.url("/fixed/3"), "alice:alicepw")[0] == 407
    assert proxy.wait_for_log("LDAP: Authentication could not be performed")
    assert proxy.wait_for_log("not reached")
    slapd.start()
    assert wait_until(lambda: curl(proxy, origin.url("/fixed/3"), "alice:alicepw") == (200, b"xxx"), 20)
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw") == (200, b"xxx")


@pytest.mark.parametrize("fields, usable", [
    ({}, True),
    ({"ssl": "true"}, False),                          # TLS asked of a plain-only server
    ({"skip_on_host": "QVTEST.example"}, False),       # this proxy's -H name, any case
    ({"skip_on_host": "other.example"}, True),
    ({"port": 0}, False),
    ({"login_attributes": ""}, False),
])
def test_which_entries_are_used(proxy_factory, slapd, key_file, origin, fields, usable):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file, **fields))
    status = curl(proxy, origin.url("/fixed/3"), "bob:bobpw")[0]
    assert status == (200 if usable else 407)
    assert ("refreshed [3]" in proxy.output()) == usable


@pytest.mark.parametrize("user_filter", ["", "(objectClass=inetOrgPerson)", "objectClass=inetOrgPerson",
                                         "&(objectClass=inetOrgPerson)"])
def test_every_form_of_the_user_filter_finds_the_users(proxy_factory, slapd, key_file, origin, user_filter):
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file, user_filter=user_filter))
    assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw") == (200, b"xxx")


# Anonymous clients read the people but not the groups; every user reads both.
GROUPS_HIDDEN_FROM_ANONYMOUS = (
    "access to attrs=userPassword by anonymous auth by self read by * none\n"
    f'access to dn.subtree="ou=groups,{SUFFIX}" by users read by * none\n'
    "access to * by * read\n")


def test_searches_never_run_with_the_rights_of_a_user_who_logged_in(proxy_factory, tmp_path, key_file, origin):
    if os.geteuid() != 0:
        pytest.skip("slapd runs as root here")
    server = Slapd(tmp_path, acl=GROUPS_HIDDEN_FROM_ANONYMOUS)
    try:
        # Without a bind account the entry searches anonymously, so it never
        # sees a group; alice's login (in the entry's domain, so that her
        # connection is pooled under it) must not lend it her rights.
        proxy = start(proxy_factory, ldap=ldap_body(server, key_file, bind_dn="", bind_password=""))
        assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
        assert curl(proxy, origin.url("/fixed/3"), "alice@example.test:alicepw") == (200, b"xxx")
        dave = f"uid=dave,ou=people,{SUFFIX}"
        server.ldif(f"dn: {dave}\nobjectClass: inetOrgPerson\nuid: dave\ncn: dave\nsn: dave\n"
                    "userPassword: davepw\n")
        server.ldif(f"dn: cn=staff,ou=groups,{SUFFIX}\nchangetype: modify\nadd: member\nmember: {dave}\n",
                    modify=True)
        status, body = curl(proxy, "http://xx--profiles." + origin.url("/fixed/2")[len("http://"):],
                            "dave:davepw")
        assert status == 200 and b"uid=dave" in body, body
        assert b"cn=staff" not in body, body
    finally:
        server.stop()


def profiles(proxy, origin, user):
    status, body = curl(proxy, "http://xx--profiles." + origin.url("/fixed/2")[len("http://"):], user)
    assert status == 200, body
    return body


def test_a_group_change_is_seen_after_the_refresh_interval(proxy_factory, slapd, key_file, origin):
    # The DN cache serves a user for the password cache's age (-P), then
    # asks the directory again.
    interval = 6
    proxy = start(proxy_factory, "-P", f"100:{interval}", ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
    assert b"cn=staff" not in profiles(proxy, origin, "bob:bobpw")
    slapd.ldif(f"dn: cn=staff,ou=groups,{SUFFIX}\nchangetype: modify\nadd: member\n"
               f"member: uid=bob,ou=people,{SUFFIX}\n", modify=True)
    # Within the interval the loaded profile holds...
    assert b"cn=staff" not in profiles(proxy, origin, "bob:bobpw")
    # ...and after it the change is seen (the wait is bounded).
    assert wait_until(lambda: b"cn=staff" in profiles(proxy, origin, "bob:bobpw"), 3 * interval, 1)
    assert proxy.wait_for_log("ldap: entries returned [1] refreshed [1]")


# ------------------------------------------------------ directories over TLS


@pytest.fixture(scope="module")
def directory_pki(tmp_path_factory):
    """The authority the proxy trusts (its CA file), another one, and
    server certificates: from the trusted one, from the other one, and
    from the trusted one for another name."""
    base = tmp_path_factory.mktemp("directory-pki")
    trusted, other = Authority(base / "trusted", "directory-ca"), Authority(base / "other", "other-ca")
    names = ("IP:127.0.0.1", "DNS:localhost")
    return {"ca": trusted.cert, "good": trusted.issue("good", names), "other": other.issue("other", names),
            "wrong_name": trusted.issue("wrong", ("DNS:wrong.test",))}


@pytest.fixture
def tls_slapd_factory(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("slapd runs as root here")
    servers = []

    def make(pair):
        servers.append(Slapd(tmp_path / str(len(servers)), tls=pair))
        return servers[-1]
    yield make
    for server in servers:
        server.stop()


def tls_fields(server, mode):
    """The entry fields that reach `server` over ldaps or StartTLS."""
    if mode == "ldaps":
        return {"ssl": "true", "port": server.tls_port}
    return {"ssl": "true", "server": "ldap://127.0.0.1", "port": server.port}


@pytest.mark.parametrize("mode", ["ldaps", "starttls"])
def test_login_and_groups_over_tls(proxy_factory, tls_slapd_factory, directory_pki, key_file, origin, mode):
    server = tls_slapd_factory(directory_pki["good"])
    body = ldap_body(server, key_file, ca_file=directory_pki["ca"], **tls_fields(server, mode))
    proxy = start(proxy_factory, ldap=body)
    assert proxy.wait_for_log("ldap: entries returned [3] refreshed [3]")
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw") == (200, b"xxx")
    assert curl(proxy, origin.url("/fixed/3"), "bob:wrong")[0] == 407
    assert b"cn=staff" in profiles(proxy, origin, "alice:alicepw")


@pytest.mark.parametrize("mode, certificate, trust, failure", [
    ("ldaps", "other", "ca", "TLS connection"),         # another authority signed it
    ("starttls", "other", "ca", "StartTLS"),
    ("ldaps", "wrong_name", "ca", "TLS connection"),    # it names another server
    ("ldaps", "good", None, "TLS connection"),          # the system's store knows no test authority
])
def test_a_server_certificate_that_does_not_verify_is_refused(proxy_factory, tls_slapd_factory, directory_pki,
                                                             key_file, origin, mode, certificate, trust, failure):
    server = tls_slapd_factory(directory_pki[certificate])
    ca_file = directory_pki[trust] if trust else ""
    proxy = start(proxy_factory, ldap=ldap_body(server, key_file, ca_file=ca_file, **tls_fields(server, mode)))
    port = server.tls_port if mode == "ldaps" else server.port
    assert proxy.wait_for_log(f"LDAP: {failure} with server 127.0.0.1:{port} failed")
    assert "refreshed [" not in proxy.output()
    assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw")[0] == 407
    assert origin.received() == []


@pytest.mark.parametrize("mode", ["ldaps", "starttls"])
def test_tls_asked_of_a_plain_server_sends_no_password(proxy_factory, slapd, key_file, directory_pki, origin, mode):
    relay = RecordingRelay(slapd.port)
    try:
        server = "127.0.0.1" if mode == "ldaps" else "ldap://127.0.0.1"
        body = ldap_body(slapd, key_file, ca_file=directory_pki["ca"], ssl="true", server=server,
                         port=relay.port)
        proxy = start(proxy_factory, ldap=body)
        failure = "TLS connection" if mode == "ldaps" else "StartTLS"
        assert proxy.wait_for_log(f"LDAP: {failure} with server 127.0.0.1:{relay.port} failed")
        assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw")[0] == 407
        assert relay.connections >= 1 and relay.sent
        for secret in (READER_PASSWORD, "bobpw", "uid=bob"):
            assert secret.encode() not in relay.sent, secret
    finally:
        relay.stop()


# What a server that grants StartTLS answers (message 1, success), after
# which it says nothing more.
START_TLS_GRANTED = bytes.fromhex("300c02010178070a010004000400")


def grant_start_tls_then_hold(conn, server):
    conn.recv(4096)
    conn.sendall(START_TLS_GRANTED)
    hold(30)(conn, server)


@pytest.mark.parametrize("mode, behave", [("ldaps", hold(30)), ("starttls", grant_start_tls_then_hold)])
def test_a_silent_server_does_not_hold_the_tls_handshake(proxy_factory, key_file, origin, mode, behave):
    silent = HostileOrigin(behave, read_head=False)
    try:
        server = "127.0.0.1" if mode == "ldaps" else "ldap://127.0.0.1"
        body = ldap_body(SimpleNamespace(port=silent.port), key_file, ssl="true", server=server)
        # The start-up load gives up within the network time-out, so the
        # proxy starts listening.
        proxy = start(proxy_factory, ldap=body)
        failure = "TLS connection" if mode == "ldaps" else "StartTLS"
        assert proxy.wait_for_log(f"LDAP: {failure} with server 127.0.0.1:{silent.port} failed", 15)
        assert curl(proxy, origin.url("/fixed/3"), "bob:bobpw")[0] == 407
    finally:
        silent.stop()


# ------------------------------------------------------ web interface pages

INTERFACE = "http://quarvelin.invalid"
# A user whose login name and DN carry markup, to show that the pages and
# the cache document escape what the directory holds.
MARKUP_DN = f"cn=Tom & Jerry,ou=people,{SUFFIX}"
MARKUP_LOGIN = "tom<i>"


def interface(proxy, page, data=None, referer=f"{INTERFACE}/", user="alice:alicepw"):
    """A web interface request through the proxy (a POST when data is given,
    the form fields in the body). Returns (status, body text)."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "15", "--noproxy", "",
           "--proxy", f"http://127.0.0.1:{proxy.port}", f"{INTERFACE}/{page}"]
    if user:
        cmd += ["--proxy-user", user]
    if data is not None:
        cmd += ["--data-binary", urllib.parse.urlencode(data)]
    if referer:
        cmd += ["-e", referer]
    out = subprocess.run(cmd, capture_output=True, timeout=30).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body.decode(errors="replace")


def encrypted_field(body):
    match = re.search(r'name="encrypted" value="([^"]*)"', body)
    return html.unescape(match.group(1)) if match else None


def decrypt(key, text):
    assert text.startswith("gcm:"), text
    raw = base64.b64decode(text[4:])
    return AESGCM(key).decrypt(raw[:12], raw[12:], None).decode()


def test_ldap_page_and_cache_document_show_escaped_directory_data(proxy_factory, slapd, key_file, origin):
    slapd.ldif(f"dn: {MARKUP_DN}\nobjectClass: inetOrgPerson\nuid: {MARKUP_LOGIN}\ncn: Tom & Jerry\n"
               "sn: tom\nuserPassword: tompw\n")
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [4]")

    status, body = interface(proxy, "ldap", {"upn": f"alice, {MARKUP_LOGIN}, nobody"})
    assert status == 200 and "Show LDAP Profiles" in body, body
    assert f"<td>uid=alice,ou=people,{SUFFIX}</td>" in body
    assert "<td>cn=staff</td>" in body and "<td>example.test</td>" in body
    assert "<td>tom&lt;i&gt;</td>" in body and "<td>cn=Tom &amp; Jerry</td>" in body
    assert MARKUP_LOGIN not in body and "Tom & Jerry" not in body
    assert "No matching Domain" in body and "No matching groups" in body
    assert "Total Entries Discovered: 2" in body

    status, body = interface(proxy, "ldapcache")
    assert status == 200 and body.startswith('<?xml version="1.0"?>'), body
    lines = html.unescape(re.search(r"<ldapcache>(.*)</ldapcache>", body, re.S).group(1)).splitlines()
    assert f"{MARKUP_LOGIN}\texample.test\tcn=Tom & Jerry,ou=people,dc=example,dc=test" in lines, lines
    alice = next(line for line in lines if line.startswith("alice\t")).split("\t")
    assert alice[1] == "example.test" and "cn=staff" in alice[2].split(","), alice
    assert len(lines) == 4, lines
    assert MARKUP_LOGIN not in body


def test_password_page_encrypts_with_the_configured_key_only_on_our_post(proxy_factory, slapd, key_file, origin):
    key, _ = key_file
    secret = "s3cret&<pw>"
    proxy = start(proxy_factory, ldap=ldap_body(slapd, key_file))
    assert proxy.wait_for_log("refreshed [3]")
    form = {"password": secret, "password2": secret}

    status, body = interface(proxy, "password", form, referer=f"{INTERFACE}/password")
    assert status == 200 and "Generate Encrypted Password" in body, body
    assert decrypt(key, encrypted_field(body)) == secret
    # A second run uses a fresh nonce.
    assert encrypted_field(interface(proxy, "password", form, referer=f"{INTERFACE}/password")[1]) != \
        encrypted_field(body)

    refused = [
        ("cross-site POST", dict(data=form, referer="http://evil.example/password")),
        ("POST without Referer", dict(data=form, referer=None)),
        ("GET with a query", dict(data=None)),
        ("passwords differ", dict(data={"password": secret, "password2": "other"},
                                  referer=f"{INTERFACE}/password")),
        ("empty password", dict(data={"password": "", "password2": ""}, referer=f"{INTERFACE}/password")),
    ]
    for name, kw in refused:
        # The client itself puts this one in the URL (and so in the request
        # line the debug log shows), so it is not the secret checked below.
        in_url = {"password": "inurl", "password2": "inurl"}
        page = "password?" + urllib.parse.urlencode(in_url) if kw["data"] is None else "password"
        status, body = interface(proxy, page, **kw)
        assert status == 200 and encrypted_field(body) is None and "gcm:" not in body, (name, body)
    assert secret not in proxy.output()
    assert urllib.parse.quote(secret) not in proxy.output()


@pytest.mark.parametrize("key_setting", ["none", "missing", "group-readable"])
def test_password_page_without_a_usable_key_says_so(proxy_factory, slapd, key_file, origin, tmp_path, key_setting):
    _, path = key_file
    if key_setting == "missing":
        path = tmp_path / "absent.key"
    elif key_setting == "group-readable":
        os.chmod(path, 0o640)
    body_xml = ldap_body(slapd, key_file).replace(f"<key_file>{key_file[1]}</key_file>",
                                                  "<key_file/>" if key_setting == "none" else
                                                  f"<key_file>{path}</key_file>")
    # Without a key nobody can log in through the directory: the client is
    # admitted by address.
    access = ("<allow_first>true</allow_first><ntlm>false</ntlm><trusted_proxies/>"
              f"<allow>{access_entry(authenticate=False)}</allow>")
    text = config_with(free_port(), {"access": access, "ldap": body_xml})
    proxy = proxy_factory("-d", str(ALL_LEVELS), "-H", "qvtest.example", config=text)
    status, body = interface(proxy, "password", {"password": "pw", "password2": "pw"},
                             referer=f"{INTERFACE}/password", user=None)
    assert status == 200, body
    assert "No usable key is configured" in body and encrypted_field(body) is None, body
