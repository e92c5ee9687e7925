"""End to end: Negotiate (Kerberos through SPNEGO) accepted by the proxy's
own GSSAPI acceptor against a real MIT KDC; curl with --proxy-negotiate
after kinit. Also: what the challenge offers when the access section's
ntlm switch is on."""
import base64
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port, wait_until
from directory_peers import REALM, SERVICE, Kdc
from support.config import access_entry, config_with, url_filter
from directory_peers import ldap_body
from directory_peers import key_file, slapd  # noqa: F401  (fixtures)

ALL_LEVELS = 0xFFFFFFF


@pytest.fixture
def kdc(tmp_path, monkeypatch):
    kdc = Kdc(tmp_path)
    # The proxy started by the test inherits these.
    for name, value in kdc.env.items():
        monkeypatch.setenv(name, value)
    yield kdc
    kdc.stop()


def start(proxy_factory, *args):
    access = ("<allow_first>true</allow_first><ntlm>true</ntlm><trusted_proxies/>"
              f"<allow>{access_entry()}</allow>")
    text = config_with(free_port(), {"access": access})
    return proxy_factory("-d", str(ALL_LEVELS), "-H", "localhost", *args, config=text)


def curl(proxy, url, *options):
    cmd = ["curl", "-s", "-o", "-", "-D", "-", "--max-time", "15", "--noproxy", "",
           "--proxy", f"http://localhost:{proxy.port}", *options, url]
    out = subprocess.run(cmd, capture_output=True, timeout=30).stdout.decode(errors="replace")
    statuses = [int(line.split()[1]) for line in out.split("\r\n") if line.startswith("HTTP/")]
    return (statuses[-1] if statuses else 0), out


def test_kerberos_ticket_authenticates_and_the_access_log_names_the_user(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, "-K", SERVICE)
    assert proxy.wait_for_log(f"GSS setup: Kerberos Service Principal: {SERVICE}")
    status, out = curl(proxy, origin.url("/fixed/3"))
    assert status == 407
    challenges = [l for l in out.split("\r\n") if l.lower().startswith("proxy-authenticate:")]
    assert challenges[0] == "Proxy-Authenticate: Negotiate", challenges
    assert not any("NTLM" in c for c in challenges), challenges

    assert kdc.kinit("alice", "alicepw")
    status, out = curl(proxy, origin.url("/fixed/3"), "--proxy-negotiate", "-U", ":")
    assert status == 200 and out.endswith("xxx"), out
    assert proxy.wait_for_log(f"kerberos: Negotiate:")
    assert proxy.wait_for_log(f"alice@{REALM} authenticated")
    access_log = proxy.logdir / "access.log"
    assert wait_until(lambda: f" alice@{REALM}@127.0.0.1 " in access_log.read_text()), \
        access_log.read_text()
    # A new client connection carries no identity of an earlier one.
    assert curl(proxy, origin.url("/fixed/3"))[0] == 407


def test_tokens_the_acceptor_cannot_validate_are_refused(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, "-K", SERVICE)
    garbage = "Proxy-Authorization: Negotiate " + base64.b64encode(b"not a token").decode()
    assert curl(proxy, origin.url("/fixed/3"), "-H", garbage)[0] == 407
    assert proxy.wait_for_log("could not validate")
    # A raw NTLM message under Negotiate: no service to finish it.
    ntlm = "Proxy-Authorization: Negotiate " + base64.b64encode(b"NTLMSSP\0\x01\0\0\0").decode()
    assert curl(proxy, origin.url("/fixed/3"), "-H", ntlm)[0] == 407
    assert proxy.wait_for_log("received type 1 NTLM token")
    # The service key changes after the proxy read its key table: a ticket
    # for the new key is one the proxy cannot decrypt.
    kdc.admin("cpw -randkey HTTP/localhost")
    assert kdc.kinit("alice", "alicepw")
    assert curl(proxy, origin.url("/fixed/3"), "--proxy-negotiate", "-U", ":")[0] == 407
    assert origin.received() == []


def captured_negotiate_header(url):
    """The Proxy-Authorization that curl sends to a listener answering 407
    Negotiate: a token made now, to be presented later."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.settimeout(10)
    got = []

    def serve():
        for _ in range(2):
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                for line in data.decode(errors="replace").split("\r\n"):
                    if line.lower().startswith("proxy-authorization:"):
                        got.append(line)
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                        return
                conn.sendall(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n"
                             b"Content-Length: 0\r\n\r\n")

    thread = threading.Thread(target=serve)
    thread.start()
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--noproxy", "",
                    "--proxy", f"http://localhost:{port}", "--proxy-negotiate", "-U", ":", url],
                   timeout=30)
    thread.join(15)
    listener.close()
    return got[0] if got else None


def test_expired_ticket_is_refused(proxy_factory, kdc, origin, tmp_path, monkeypatch):
    # The proxy allows one second of clock skew, so a ticket is refused as
    # soon as it ends.
    conf = tmp_path / "krb5-strict.conf"
    conf.write_text(open(kdc.env["KRB5_CONFIG"]).read().replace(
        "[libdefaults]", "[libdefaults]\n clockskew = 1"))
    monkeypatch.setenv("KRB5_CONFIG", str(conf))
    proxy = start(proxy_factory, "-K", SERVICE)
    monkeypatch.setenv("KRB5_CONFIG", kdc.env["KRB5_CONFIG"])
    assert kdc.kinit("alice", "alicepw", "-l", "3s")
    header = captured_negotiate_header(origin.url("/fixed/3"))
    assert header and header.split()[1] == "Negotiate", header
    time.sleep(6)
    assert curl(proxy, origin.url("/fixed/3"), "-H", header)[0] == 407
    assert proxy.wait_for_log("could not validate")
    assert "Ticket expired" in proxy.output(), proxy.output()[-2000:]
    assert origin.received() == []


def test_without_acceptor_credentials_the_challenge_offers_basic_only(proxy_factory, tmp_path, monkeypatch, origin):
    monkeypatch.setenv("KRB5_KTNAME", f"FILE:{tmp_path / 'missing.keytab'}")
    proxy = start(proxy_factory, "-K", "HTTP/localhost@NOWHERE.TEST")
    assert proxy.wait_for_log("security: kerberos: failed:")
    status, out = curl(proxy, origin.url("/fixed/3"))
    assert status == 407
    challenges = [l for l in out.split("\r\n") if l.lower().startswith("proxy-authenticate:")]
    assert len(challenges) == 1 and challenges[0].startswith("Proxy-Authenticate: Basic"), challenges


def test_kerberos_user_gets_directory_groups(proxy_factory, kdc, slapd, key_file, origin):
    """The principal alice@EXAMPLE.TEST is the directory's alice in the
    login domain EXAMPLE.TEST, so her groups apply to her Negotiate
    requests."""
    access = ("<allow_first>true</allow_first><ntlm>true</ntlm><trusted_proxies/>"
              f"<allow>{access_entry()}</allow>")
    sections = {"access": access, "ldap": ldap_body(slapd, key_file, domain=REALM),
                "url-filtering": url_filter(deny=[{"file": "^/fixed/7", "groups": "cn=staff"}])}
    proxy = proxy_factory("-d", str(ALL_LEVELS), "-H", "localhost", "-K", SERVICE,
                          config=config_with(free_port(), sections))
    assert proxy.wait_for_log("refreshed [3]")
    assert kdc.kinit("alice", "alicepw")
    status, out = curl(proxy, origin.url("/fixed/7"), "--proxy-negotiate", "-U", ":")
    assert status == 200 and not out.endswith("xxxxxxx"), out
    status, out = curl(proxy, origin.url("/fixed/3"), "--proxy-negotiate", "-U", ":")
    assert status == 200 and out.endswith("xxx"), out
    assert [r[1] for r in origin.received()] == ["/fixed/3"]


def gss_ntlmssp_installed():
    return any(os.path.exists(p) for p in ("/etc/gss/mech.d/mech.ntlmssp.conf", "/etc/gss/mech.d/ntlmssp.conf"))


@pytest.fixture
def ntlm_users(tmp_path, monkeypatch):
    """NTLM accounts for the NTLM mechanism of gss-ntlmssp: EXAMPLE\\alice."""
    if not gss_ntlmssp_installed():
        pytest.skip("gss-ntlmssp is not installed (scripts/install-deps.sh)")
    users = tmp_path / "ntlm_users"
    users.write_text("EXAMPLE:alice:alicepw\n")
    monkeypatch.setenv("NTLM_USER_FILE", str(users))
    return users


def test_ntlm_exchange_completes_on_one_connection(proxy_factory, kdc, ntlm_users, origin):
    proxy = start(proxy_factory, "-K", "GSS_C_NO_NAME")
    assert proxy.wait_for_log("GSS setup: NTLM accepted")
    status, out = curl(proxy, origin.url("/fixed/3"))
    challenges = [l for l in out.split("\r\n") if l.lower().startswith("proxy-authenticate:")]
    assert challenges[:2] == ["Proxy-Authenticate: Negotiate", "Proxy-Authenticate: NTLM"], challenges

    status, out = curl(proxy, origin.url("/fixed/3"), "--proxy-ntlm", "-U", "EXAMPLE\\alice:alicepw")
    assert status == 200 and out.endswith("xxx"), out
    assert proxy.wait_for_log("received type 3 NTLM token")
    assert proxy.wait_for_log("NTLM:0 EXAMPLE\\alice authenticated")
    access_log = proxy.logdir / "access.log"
    assert wait_until(lambda: " EXAMPLE\\alice " in access_log.read_text()), access_log.read_text()

    # A wrong password ends the exchange with a new challenge, not a loop.
    status, out = curl(proxy, origin.url("/fixed/3"), "--proxy-ntlm", "-U", "EXAMPLE\\alice:nope")
    assert status == 407
    assert out.count("HTTP/1.1 407") <= 2, out
    assert proxy.wait_for_log("could not validate")
    assert [r[1] for r in origin.received()] == ["/fixed/3"]


def test_ntlm_exchange_abandoned_halfway_closes_the_connection(proxy_factory, kdc, ntlm_users, origin):
    proxy = start(proxy_factory, "-K", "GSS_C_NO_NAME")
    type1 = base64.b64encode(bytes.fromhex("4e544c4d5353500001000000068208000000000000000000"
                                           "0000000000000000")).decode()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET {origin.url('/fixed/3')} HTTP/1.1\r\nHost: x\r\n"
                  f"Proxy-Authorization: NTLM {type1}\r\n\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            assert chunk, reply
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 407") and b"Proxy-Authenticate: NTLM TlRMTVNTUAAC" in reply, reply
        # The client gives up: a request without credentials ends the exchange.
        s.sendall(f"GET {origin.url('/fixed/3')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        rest = b""
        while True:
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            rest += chunk
    assert proxy.wait_for_log("NULL Proxy-Authorization Headers recieved")
    assert b"200 OK" not in rest
    assert origin.received() == []
    # The proxy still serves others.
    assert curl(proxy, origin.url("/fixed/3"), "--proxy-ntlm", "-U", "EXAMPLE\\alice:alicepw")[0] == 200


def test_connection_identity_does_not_vouch_for_other_basic_users(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, "-K", SERVICE)
    assert kdc.kinit("alice", "alicepw")
    header = captured_negotiate_header(origin.url("/fixed/3"))
    assert header
    basic = base64.b64encode(b"mallory:anything").decode()

    def exchange(s, extra):
        s.sendall(f"GET {origin.url('/fixed/3')} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        return head

    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        assert exchange(s, header + "\r\n").startswith(b"HTTP/1.1 200")
        # Same connection, another user's Basic credentials: verified, refused.
        assert exchange(s, f"Proxy-Authorization: Basic {basic}\r\n").startswith(b"HTTP/1.1 407")
    assert [r[1] for r in origin.received()] == ["/fixed/3"]
