"""End to end: access entries and Basic authentication against a real PAM
service (pam_pwdfile with a password file written by the fixture), with
curl and raw sockets as clients and a small origin server on loopback."""
import base64
import os
import re
import socket
import subprocess
import threading
import uuid

import pytest

from conftest import ROOT, wait_until
from support.clients import curl_response, exchange as raw
from support.config import ACCESS_PERMISSIONS as PERMS, access_entry as entry

ALL_LEVELS = 0xFFFFFFF
REALM = "qvtest.example"


@pytest.fixture
def pam_service(tmp_path):
    """A PAM service in /etc/pam.d/ checking a password file with alice's
    password "secret"; removed after the test."""
    if os.geteuid() != 0:
        pytest.skip("installing a PAM service needs root")
    if not any(os.path.exists(p + "/pam_pwdfile.so") for p in
               ("/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                "/lib/security", "/usr/lib/security")):
        pytest.skip("pam_pwdfile is not installed (scripts/install-deps.sh)")
    crypted = subprocess.run(["openssl", "passwd", "-1", "secret"], capture_output=True,
                             text=True, check=True).stdout.strip()
    pwfile = tmp_path / "passwd"
    pwfile.write_text(f"alice:{crypted}\n")
    name = f"quarvelin-test-{uuid.uuid4().hex[:8]}"
    path = f"/etc/pam.d/{name}"
    with open(path, "w") as f:
        f.write(f"auth required pam_pwdfile.so pwdfile={pwfile}\n"
                "account required pam_permit.so\n")
    yield name
    os.unlink(path)


def config(allow=(), deny=(), allow_first=True, trusted="", password_template=None):
    text = (ROOT / "etc" / "quarvelin.xml").read_text()
    body = (f"<allow_first>{str(allow_first).lower()}</allow_first><ntlm>false</ntlm>"
            f"<trusted_proxies>{trusted}</trusted_proxies>")
    body += "".join(f"<allow>{e}</allow>" for e in allow)
    body += "".join(f"<deny>{e}</deny>" for e in deny)
    text = re.sub(r"^    <access>.*?^    </access>", lambda _m: f"    <access>{body}</access>",
                  text, count=1, flags=re.S | re.M)
    if password_template:
        tmpl = ("<directory/><template><enabled>true</enabled><comment/><groups/><profiles/>"
                f"<name>password</name><file>{password_template}</file><mime>text/plain</mime>"
                "<response_code>200</response_code><type>file</type><parse>true</parse>"
                "</template>")
        text = re.sub(r"^    <templates>.*?^    </templates>",
                      lambda _m: f"    <templates>{tmpl}</templates>", text, count=1,
                      flags=re.S | re.M)
    return text


def start(proxy_factory, pam_service, text, *extra):
    return proxy_factory("-d", str(ALL_LEVELS), "-H", REALM, "-x", pam_service, *extra,
                         config=text)


def curl(proxy, url, user=None, headers=()):
    cmd = ["curl", "-g", "-s", "-o", "-", "-D", "-", "--max-time", "10", "--noproxy", "",
           "--proxy", f"http://127.0.0.1:{proxy.port}", url]
    if user:
        cmd += ["--proxy-user", user]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    return curl_response(out)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def test_challenge_then_login_and_user_in_access_log(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service, config(allow=[entry()]))
    status, fields, _ = curl(proxy, origin.url("/fixed/3"))
    assert status == 407
    assert fields["proxy-authenticate"] == [f'Basic realm="{REALM}"']
    status, _, body = curl(proxy, origin.url("/fixed/3"), user="alice:secret")
    assert (status, body) == (200, b"xxx")
    assert proxy.wait_for_log("PAM: authentication succeeded for alice")
    access = proxy.logdir / "access.log"
    assert wait_until(lambda: "alice@127.0.0.1" in access.read_text())


def test_wrong_password_reaches_pam_once_then_the_cache(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service, config(allow=[entry()]))
    for _ in range(2):
        status, _, _ = curl(proxy, origin.url("/fixed/1"), user="alice:wrong")
        assert status == 407
    assert proxy.wait_for_log("password cache: authentication failed for alice")
    out = proxy.logfile.read_text(errors="replace")
    assert out.count("PAM_AUTH_ERR") == 1
    assert out.count("password cache: authentication failed for alice") == 1
    assert origin.received() == []
    status, _, metrics = curl(proxy, "http://quarvelin.invalid/metrics", user="alice:secret")
    assert status == 200
    assert re.search(rb"^quarvelin_authentication_failures_total 2$", metrics, re.M), metrics


def test_cache_switched_off_sends_every_request_to_pam(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service, config(allow=[entry()]), "-P", "0:0")
    for _ in range(2):
        assert curl(proxy, origin.url("/fixed/1"), user="alice:wrong")[0] == 407
        assert curl(proxy, origin.url("/fixed/1"), user="alice:secret")[0] == 200
    assert proxy.wait_for_log("PAM: authentication succeeded for alice")
    out = proxy.logfile.read_text(errors="replace")
    assert out.count("PAM_AUTH_ERR") == 2
    assert out.count("PAM: authentication succeeded for alice") == 2
    assert "password cache: authentication failed" not in out


def test_password_command_counts_cached_logins(proxy_factory, pam_service, origin, tmp_path):
    page = tmp_path / "password.txt"
    page.write_text("PASSCOUNT @PASSCOUNT@ for @USERNAME@\n")
    proxy = start(proxy_factory, pam_service,
                  config(allow=[entry()], password_template=str(page)))
    # curl refuses brackets in a host name: the command goes over a raw socket.
    flush = b"GET http://xx--password[alice].site.test/ HTTP/1.0\r\n\r\n"
    answer = raw(proxy, flush)
    assert answer.startswith(b"HTTP/1.") and b" 200 " in answer.split(b"\r\n")[0]
    assert answer.endswith(b"\r\n\r\nPASSCOUNT 0 for alice\n")
    assert curl(proxy, origin.url("/fixed/1"), user="alice:secret")[0] == 200
    assert raw(proxy, flush).endswith(b"\r\n\r\nPASSCOUNT 1 for alice\n")
    assert proxy.wait_for_log("1 records for user: alice flushed from cache")


def test_allow_first_without_allow_entries_refuses_everyone(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service, config(allow=[], allow_first=True))
    status, _, body = curl(proxy, origin.url("/fixed/1"))
    assert status == 200 and body != b"x"
    assert proxy.wait_for_log("Access Denied by Access Restrictions")
    # Credentials do not help: no entry is responsible, so a new challenge.
    assert curl(proxy, origin.url("/fixed/1"), user="alice:secret")[0] == 407
    assert proxy.wait_for_log("access policy has refused connection on port")
    assert origin.received() == []


def test_literal_pair_without_pam(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service,
                  config(allow=[entry(authenticate=False, username="bob", password="hunter2")]))
    assert curl(proxy, origin.url("/fixed/1"))[0] == 407
    assert curl(proxy, origin.url("/fixed/1"), user="bob:hunter2")[:3:2] == (200, b"x")
    assert curl(proxy, origin.url("/fixed/1"), user="bob:wrong")[0] == 407
    assert curl(proxy, origin.url("/fixed/1"), user="eve:hunter2")[0] == 407
    assert "PAM" not in proxy.output()
    # The two refused pairs are authentication failures; the request without
    # credentials was only challenged.
    status, _, metrics = curl(proxy, "http://quarvelin.invalid/metrics", user="bob:hunter2")
    assert status == 200
    assert re.search(rb"^quarvelin_authentication_failures_total 2$", metrics, re.M), metrics


@pytest.mark.parametrize("trusted", ["", "10.0.0.0-10.255.255.255"])
def test_forwarded_for_does_not_open_an_address_restricted_entry(proxy_factory, pam_service,
                                                                 origin, trusted):
    # Only 10.x clients are admitted. The loopback client claims to forward
    # for 10.1.2.3; it is not a trusted proxy, so its own address counts.
    proxy = start(proxy_factory, pam_service,
                  config(allow=[entry(client_ips="10.0.0.0-10.255.255.255", authenticate=False)],
                         trusted=trusted))
    status, _, body = curl(proxy, origin.url("/fixed/1"), headers=["X-Forwarded-For: 10.1.2.3"])
    assert body != b"x"
    assert proxy.wait_for_log("access policy has refused connection on port")
    assert origin.received() == []
    access = proxy.logdir / "access.log"
    assert wait_until(lambda: access.exists() and "127.0.0.1" in access.read_text())
    assert "10.1.2.3" not in access.read_text()


def test_trusted_proxy_forwarded_for_is_used(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service,
                  config(allow=[entry(client_ips="10.0.0.0-10.255.255.255", authenticate=False)],
                         trusted="127.0.0.1"))
    status, _, body = curl(proxy, origin.url("/fixed/1"), headers=["X-Forwarded-For: 10.1.2.3"])
    assert (status, body) == (200, b"x")
    access = proxy.logdir / "access.log"
    assert wait_until(lambda: access.exists() and "anonymous@10.1.2.3" in access.read_text())
    assert " 10.1.2.3 " in access.read_text()  # the client column too


@pytest.mark.parametrize("credentials", [
    "Basic !!!!",
    "Basic " + b64("nocolon"),
    "Foo " + b64("alice:secret"),
    "Basic",
    "Basic " + b64("a" * 511 + ":secret"),
    "Basic " + b64("alice:" + "p" * 511),
    "BasicXYZ12345 " + b64("alice:secret"),
])
def test_malformed_credentials_never_log_in(proxy_factory, pam_service, origin, credentials):
    proxy = start(proxy_factory, pam_service, config(allow=[entry()]))
    request = (f"GET {origin.url('/fixed/1')} HTTP/1.0\r\n"
               f"Proxy-Authorization: {credentials}\r\n\r\n").encode()
    answer = raw(proxy, request)
    assert answer.startswith(b"HTTP/1.")
    assert origin.received() == []
    assert proxy.proc.poll() is None
    assert "PAM: authentication succeeded" not in proxy.output()


def test_long_user_name_gets_a_new_challenge(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service, config(allow=[entry()]))
    status, fields, _ = curl(proxy, origin.url("/fixed/1"), user="a" * 511 + ":secret")
    assert status == 407
    assert proxy.wait_for_log("authentication failed either username or password is more than "
                              "510 characters")


def test_transparent_credentials_for_another_host_are_ignored(proxy_factory, pam_service, origin):
    proxy = start(proxy_factory, pam_service,
                  config(allow=[entry(perms=PERMS + ",transparent,transparent_host")]))
    request = (f"GET /fixed/1 HTTP/1.0\r\nHost: 127.0.0.1:{origin.port}\r\n"
               f"Authorization: Basic {b64('alice:secret')}\r\n\r\n").encode()
    answer = raw(proxy, request)
    assert answer.startswith(b"HTTP/1.1 401") or answer.startswith(b"HTTP/1.0 401")
    assert b'WWW-Authenticate: Basic realm="qvtest.example"' in answer
    assert "PAM" not in proxy.output()


# ------------------------------------------------------ uploads of refused clients

UPLOAD = 200 << 20
HELD_MAX_KIB = 48 << 10  # far below the upload: no more than a few buffers


def memory_peak_kib(pid):
    """The proxy's peak resident set so far (VmHWM of /proc/<pid>/status)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def upload(port, head, size):
    """Sends `head` and then `size` bytes of body from a thread, in 1 MiB
    blocks, stopping when the proxy closes; reads the answer until close."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15)

    def send():
        block = b"u" * (1 << 20)
        try:
            s.sendall(head)
            for _ in range(size // len(block)):
                s.sendall(block)
        except OSError:
            pass  # refused and closed before taking it all

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    answer = b""
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    sender.join(30)
    s.close()
    return answer


@pytest.mark.parametrize("credentials,answer_status", [
    ("authorization", b" 200 "),    # for the origin: refused with the noaccess page
    ("url", b" 200 "),              # user:pass@ in the URL, the same
    ("proxy-authorization", b" 407 "),  # for the proxy, from a client no entry admits
])
def test_refused_upload_with_credentials_is_never_held(proxy_factory, origin, credentials,
                                                        answer_status):
    """Access is decided on the head: a refused client's upload is not read
    into memory, whatever credentials its request carries."""
    proxy = proxy_factory("-d", str(ALL_LEVELS), "-H", REALM,
                          config=config(allow=[entry(client_ips="10.0.0.1")]))
    url = origin.url("/upload")
    if credentials == "url":
        url = url.replace("http://", "http://alice:secret@")
    head = f"POST {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {UPLOAD}\r\n"
    if credentials == "authorization":
        head += f"Authorization: Basic {b64('alice:secret')}\r\n"
    if credentials == "proxy-authorization":
        head += f"Proxy-Authorization: Basic {b64('alice:secret')}\r\n"
    before = memory_peak_kib(proxy.proc.pid)
    answer = upload(proxy.port, (head + "\r\n").encode(), UPLOAD)
    assert answer.startswith(b"HTTP/1.") and answer_status in answer.split(b"\r\n", 1)[0], answer[:200]
    assert memory_peak_kib(proxy.proc.pid) - before < HELD_MAX_KIB
    assert origin.received() == []
    assert proxy.proc.poll() is None
