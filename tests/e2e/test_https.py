"""End to end: HTTPS through the proxy. The server name in the client's TLS
hello is checked with the site rules on every CONNECT (hand-built hellos,
Python's TLS client and curl as clients), hostile hellos are bounded, and
inspected tunnels run every request inside through the filters (curl with
our authority, headless Chromium with it in its NSS store), against nginx
serving TLS with certificates from a separate test authority that the
proxy is told to trust, and against origins whose certificates fail."""
import hashlib
import re
import socket
import ssl
import subprocess

import pytest

from conftest import run, wait_until, write_config_files
from hostile import HostileOrigin
from support.clamd import is_virus_page
from support.clamd import clamd  # noqa: F401  (a fixture)
from support.proxy import access_fields
from support.tls import (BIG, FILES, PAGE, REFUSED, RELAYED, TlsNginx, client_hello, connect_records, curl_https,
                         https_config, https_proxy, open_tunnel, outcome, read_all, records, send_slowly,
                         still_serves, tunnel_url)
from support.tls import pki, site  # noqa: F401  (fixtures)


# --------------------------------------------- the server name on CONNECT


@pytest.mark.parametrize("name,expected,logged", [
    pytest.param(b"blocked.test", REFUSED, "blocked.test", id="blocked"),
    pytest.param(b"BLOCKED.Test", REFUSED, "blocked.test", id="blocked-in-capitals"),
    pytest.param(b"blocked.test.", REFUSED, "blocked.test", id="blocked-trailing-dot"),
    pytest.param(b"www.inspect.test", RELAYED, "www.inspect.test", id="passes"),
    pytest.param(b"www.inspect.test.", RELAYED, "www.inspect.test", id="passes-trailing-dot"),
    pytest.param(None, RELAYED, "127.0.0.1", id="no-name"),
])
def test_the_hellos_server_name_is_checked_and_logged(proxy_factory, pki, site, name, expected, logged):
    proxy = https_proxy(proxy_factory, pki, enabled=False)
    sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{site.port}")
    sock.sendall(records(client_hello(name)))
    assert outcome(sock, rest) == expected
    sock.close()
    record = connect_records(proxy)[0]
    assert record["url"] == tunnel_url(logged, site.port), record
    assert record["status"] == ("403" if expected == REFUSED else "200"), record
    if expected == REFUSED:
        assert proxy.proxy.wait_for_log(f"blocked: CONNECT {logged}:{site.port}"), proxy.native_text()[-2000:]


def python_tls(proxy, site, pki, server_hostname):
    """Python's TLS client through a tunnel to 127.0.0.1: the page, or None
    when the handshake or the exchange failed."""
    sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{site.port}")
    assert rest == b""
    ctx = ssl.create_default_context(cafile=str(pki.origin.cert))
    ctx.check_hostname = server_hostname is not None
    try:
        with ctx.wrap_socket(sock, server_hostname=server_hostname) as tls:
            tls.sendall(b"GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n")
            return read_all(tls)
    except (ssl.SSLError, OSError):
        return None
    finally:
        sock.close()


@pytest.mark.parametrize("server_hostname,passes,logged", [
    pytest.param("www.inspect.test", True, "www.inspect.test", id="passing-name"),
    pytest.param(None, True, "127.0.0.1", id="no-name"),
    pytest.param("blocked.test", False, "blocked.test", id="blocked-name"),
])
def test_a_real_tls_client_is_tunnelled_or_refused_by_its_name(proxy_factory, pki, site, server_hostname, passes,
                                                              logged):
    proxy = https_proxy(proxy_factory, pki, enabled=False)
    answer = python_tls(proxy, site, pki, server_hostname)
    if passes:
        assert answer is not None and answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(PAGE), answer
    else:
        assert answer is None
    record = connect_records(proxy)[0]
    assert (record["url"], record["status"]) == (tunnel_url(logged, site.port), "200" if passes else "403"), record


def test_curl_to_an_address_sends_no_name_and_is_tunnelled(proxy_factory, pki, site):
    proxy = https_proxy(proxy_factory, pki, enabled=False)
    still_serves(proxy, site, pki)
    record = connect_records(proxy)[0]
    assert (record["url"], record["status"]) == (tunnel_url("127.0.0.1", site.port), "200"), record


def test_another_protocol_in_a_tunnel_is_relayed(proxy_factory, pki, site):
    proxy = https_proxy(proxy_factory, pki, enabled=False)
    sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{site.port}")
    sock.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
    # nginx answers plain HTTP on its TLS port with a page saying so.
    answer = rest + read_all(sock)
    sock.close()
    assert answer.startswith(b"HTTP/1.1 400 ") and b"plain HTTP request was sent to HTTPS port" in answer, answer
    record = connect_records(proxy)[0]
    assert (record["url"], record["status"]) == (tunnel_url("127.0.0.1", site.port), "200"), record


@pytest.mark.parametrize("mode,name,expected", [
    pytest.param("check", b"www.inspect.test", RELAYED, id="check-both-pass"),
    pytest.param("check", b"blocked.test", REFUSED, id="check-hello-name-blocked"),
    pytest.param("refuse", b"www.inspect.test", REFUSED, id="refuse-other-name"),
    pytest.param("refuse", b"localhost", RELAYED, id="refuse-same-name"),
])
def test_a_name_other_than_the_connect_host_follows_the_setting(proxy_factory, pki, site, mode, name, expected):
    proxy = https_proxy(proxy_factory, pki, enabled=False, name_mismatch=mode)
    sock, rest = open_tunnel(proxy.port, f"localhost:{site.port}")
    sock.sendall(records(client_hello(name)))
    assert outcome(sock, rest) == expected
    sock.close()
    record = connect_records(proxy)[0]
    assert record["status"] == ("403" if expected == REFUSED else "200"), record


# ------------------------------------------------------------ hostile hellos


def truncated(sock):
    sock.sendall(records(client_hello(b"www.inspect.test"))[:40])
    sock.shutdown(socket.SHUT_WR)


def oversized(sock):
    """A hello whose extension block is 64 KiB, the most its length field
    holds (over five records)."""
    hello = client_hello(b"www.inspect.test", extensions_size=65535)
    assert len(hello) > 65535
    try:
        sock.sendall(records(hello))
    except OSError:
        pass  # the proxy may close before it has read everything


def nul_in_name(sock):
    sock.sendall(records(client_hello(b"blocked.test\x00.inspect.test")))


@pytest.mark.parametrize("send,reason", [
    pytest.param(truncated, "the client left in the middle of its TLS hello", id="truncated-then-closed"),
    pytest.param(oversized, "TLS hello too large", id="64KiB-extensions"),
    pytest.param(nul_in_name, "malformed TLS hello", id="nul-in-name"),
])
def test_hostile_hellos_are_bounded_and_logged(proxy_factory, pki, site, send, reason):
    proxy = https_proxy(proxy_factory, pki, enabled=False)
    sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{site.port}")
    send(sock)
    assert outcome(sock, rest) == REFUSED
    sock.close()
    # Logged under the CONNECT target (no valid name was read), with why.
    record = connect_records(proxy)[0]
    assert (record["url"], record["status"]) == (tunnel_url("127.0.0.1", site.port), "400"), record
    assert proxy.proxy.wait_for_log(f"CONNECT 127.0.0.1:{site.port}: {reason}"), proxy.native_text()[-2000:]
    still_serves(proxy, site, pki)
    assert "\x00" not in proxy.access.read_text(errors="replace")


def test_a_hello_a_byte_a_second_is_given_up_at_the_hello_timeout(proxy_factory, pki):
    def keep(conn, origin):
        for _ in range(1000):
            data = conn.recv(65536)
            if not data:
                return
            origin.record(data)

    origin = HostileOrigin(keep, read_head=False)
    try:
        proxy = https_proxy(proxy_factory, pki, enabled=False, hello_timeout=2)
        sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{origin.port}")
        assert rest == b""
        hello = records(client_hello(b"www.inspect.test"))
        # The proxy stops waiting (closes, or relays what came) long
        # before the hello is complete.
        sent = send_slowly(sock, hello, most=15, done=lambda: bool(origin.received))
        assert sent < 15
        sock.close()
        record = connect_records(proxy)[0]
        assert (record["url"], record["status"]) == (tunnel_url("127.0.0.1", origin.port), "408"), record
        assert proxy.proxy.wait_for_log(f"CONNECT 127.0.0.1:{origin.port}: no complete TLS hello in time")
        # Nothing else was held up: a new tunnel opens and relays.
        sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{origin.port}")
        sock.sendall(b"plain bytes")
        assert wait_until(lambda: b"plain bytes" in b"".join(origin.received), 10)
        sock.close()
    finally:
        origin.stop()


# ------------------------------------------------------------- inspection

ORIGIN_SECRET = b"<html><body>the origin's own page</body></html>"


@pytest.fixture(scope="module")
def bad_origins(tmp_path_factory, pki):
    """nginx with each failing certificate: kind -> server."""
    servers = {}
    for kind in ("expired", "wrong_name", "self_signed"):
        server = TlsNginx(tmp_path_factory.mktemp(kind), getattr(pki, kind))
        (server.www / "index.html").write_bytes(ORIGIN_SECRET)
        servers[kind] = server.start()
    yield servers
    for server in servers.values():
        server.stop()


@pytest.fixture
def inspecting(proxy_factory, pki, clamd):  # noqa: F811
    """A proxy inspecting every tunnel, scanning with clamd."""
    return https_proxy(proxy_factory, pki, clamd_port=clamd.port)


def logged(proxy, *urls):
    """True once the access log has a record of each URL."""
    return wait_until(lambda: set(urls) <= {access_fields(r)["url"] for r in proxy.access_lines()}, 10)


def test_a_file_arrives_byte_for_byte_and_requests_are_logged_as_https(inspecting, pki, site, tmp_path):
    out = tmp_path / "big.bin"
    done = subprocess.run(["curl", "-s", "--max-time", "60", "--cacert", str(pki.inspect.cert),
                           "-x", f"http://127.0.0.1:{inspecting.port}", "-o", str(out),
                           "-w", "%{http_code} %{ssl_verify_result}", site.url("/big.bin")],
                          capture_output=True, timeout=90)
    # Verified (0) against our authority only: the certificate is ours.
    assert (done.returncode, done.stdout) == (0, b"200 0"), done
    assert hashlib.sha256(out.read_bytes()).hexdigest() == hashlib.sha256(BIG).hexdigest()
    code, status, _, body = curl_https(inspecting, site.url("/index.html"), pki.inspect.cert)
    assert (code, status, body) == (0, 200, PAGE)
    assert logged(inspecting, site.url("/big.bin"), site.url("/index.html")), inspecting.access_lines()
    # The authority's key shows nowhere.
    key = pki.inspect.key.read_text().split("\n")[1]
    assert key not in inspecting.native_text()
    assert key not in inspecting.access.read_text() + inspecting.extended.read_text()


@pytest.mark.parametrize("path,template,text", [
    pytest.param("/keywords.html", "blocked", b"is blocked", id="keywords"),
    pytest.param("/blocked/page.html", "blocked", b"is blocked", id="url-filter-path"),
    pytest.param("/bad.bin", "virus", b"found the virus", id="antivirus"),
])
def test_filters_apply_inside_https(inspecting, pki, site, path, template, text):
    code, status, headers, body = curl_https(inspecting, site.url(path), pki.inspect.cert)
    assert code == 0 and headers.get("x-template") == [template], (code, status, headers, body[:300])
    assert text in body, body[:300]
    assert FILES[path.lstrip("/")][:64] not in body
    if template == "virus":
        assert is_virus_page(body)
    # The block page names the https URL, and the log has it too.
    assert site.url(path).encode() in body, body[:500]
    assert logged(inspecting, site.url(path)), inspecting.access_lines()
    # A request beside it on the same site passes.
    code, status, _, body = curl_https(inspecting, site.url("/index.html"), pki.inspect.cert)
    assert (code, status, body) == (0, 200, PAGE)


def test_two_requests_share_one_inspected_tunnel(inspecting, pki, site, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    done = subprocess.run(["curl", "-s", "--max-time", "30", "--cacert", str(pki.inspect.cert),
                           "-x", f"http://127.0.0.1:{inspecting.port}",
                           "-w", "%{http_code} %{num_connects}\n",
                           "-o", str(first), site.url("/index.html"), "-o", str(second), site.url("/one.png")],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done
    # The second request went on the first one's connection.
    assert done.stdout.decode().split("\n")[:2] == ["200 1", "200 0"], done.stdout
    assert first.read_bytes() == PAGE and second.read_bytes() == FILES["one.png"]
    assert logged(inspecting, site.url("/index.html"), site.url("/one.png")), inspecting.access_lines()


def inspected_exchange(proxy, site, pki, server_hostname, request):
    """Python's TLS client, trusting our authority only, through a tunnel
    to 127.0.0.1 whose hello names `server_hostname`: what came back to
    `request` until the proxy closed or the read time-out ran out."""
    sock, rest = open_tunnel(proxy.port, f"127.0.0.1:{site.port}")
    assert rest == b""
    ctx = ssl.create_default_context(cafile=str(pki.inspect.cert))
    with ctx.wrap_socket(sock, server_hostname=server_hostname) as tls:
        tls.sendall(request)
        return read_all(tls, timeout=5)


def test_a_name_the_site_rules_refuse_gets_the_block_page_inside_tls(proxy_factory, pki, site):
    proxy = https_proxy(proxy_factory, pki)
    answer = inspected_exchange(proxy, site, pki, "blocked.test",
                                b"GET /index.html HTTP/1.1\r\nHost: blocked.test\r\nConnection: close\r\n\r\n")
    assert b"X-Template: blocked" in answer and b"is blocked" in answer, answer[:500]
    assert PAGE not in answer


def test_a_request_for_another_host_inside_a_tunnel_is_refused(proxy_factory, pki, site):
    proxy = https_proxy(proxy_factory, pki)
    answer = inspected_exchange(proxy, site, pki, "localhost",
                                b"GET /index.html HTTP/1.1\r\nHost: elsewhere.test\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:500]
    assert PAGE not in answer


def test_a_never_entry_keeps_the_tunnel_opaque(proxy_factory, pki, site):
    proxy = https_proxy(proxy_factory, pki, never=({"hosts": "localhost"},))
    # The origin's own certificate comes through: our authority does not
    # vouch for it, the origin authority does.
    code, _, _, _ = curl_https(proxy, site.url("/index.html"), pki.inspect.cert)
    assert code == 60, code  # curl: the peer's certificate could not be verified
    code, status, _, body = curl_https(proxy, site.url("/index.html"), pki.origin.cert)
    assert (code, status, body) == (0, 200, PAGE)
    record = connect_records(proxy, 2)[-1]
    assert (record["url"], record["status"]) == (tunnel_url("localhost", site.port), "200"), record


@pytest.mark.parametrize("kind,reason", [
    pytest.param("expired", r"expired", id="expired"),
    pytest.param("wrong_name", r"mismatch|hostname", id="wrong-name"),
    pytest.param("self_signed", r"self.signed", id="self-signed"),
])
def test_an_origin_failing_verification_gets_the_error_page(proxy_factory, pki, bad_origins, kind, reason):
    proxy = https_proxy(proxy_factory, pki)
    code, status, _, body = curl_https(proxy, bad_origins[kind].url("/index.html"), pki.inspect.cert)
    assert code == 0 and status in (502, 503), (code, status, body[:300])
    assert re.search(reason.encode(), body, re.I), body[:500]
    assert ORIGIN_SECRET not in body


# ---------------------------------------------------- configuration check


@pytest.mark.parametrize("mode,passes", [(0o600, True), (0o644, False)], ids=["owner-only", "readable-by-others"])
def test_the_check_refuses_a_key_readable_by_others(binary, pki, tmp_path, mode, passes):
    key = tmp_path / "ca.key"
    key.write_bytes(pki.inspect.key.read_bytes())
    key.chmod(mode)
    text = https_config(pki, ca_key=key)
    modules = tmp_path / "modules"
    modules.mkdir()
    config, section = write_config_files(tmp_path, text)
    result = run(binary, "-n", "-c", str(config), "-s", str(section), "-m", str(modules))
    if passes:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert str(key) in result.stderr, result.stderr
