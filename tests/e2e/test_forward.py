"""End to end: forwarding through upstream peers. curl talks to Quarvelin,
which leaves through a real Squid (HTTP parent, with and without Basic
proxy authentication, and as a CONNECT-only parent) or a real Dante (SOCKS4
and SOCKS5, with and without user name and password) to an nginx origin;
the bytes are compared. Hostile SOCKS servers (garbage, silence, closing)
get an error page and a log line and leave the worker free."""
import base64
import hashlib
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import urllib.parse

import pytest

from conftest import free_port, wait_until
from hostile import HostileOrigin
from support.config import (
    TYPES, access_entry, cache_config, carp_score, config_with, entry_xml, forward_section,
    peer_rule)
from support.nginx import plain_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, access_fields, read_records

SQUID = shutil.which("squid") or "/usr/sbin/squid"
DANTED = shutil.which("danted") or "/usr/sbin/danted"
NCSA = "/usr/lib/squid/basic_ncsa_auth"
PEER_USER, PEER_PASSWORD = "peeruser", "s3cret-Peer-pw"


def need(binary):
    if not os.path.exists(binary):
        pytest.skip(f"{binary} is not installed")


def udp_free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port, address="127.0.0.1"):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


# ---------------------------------------------------------------- peers


class Squid:
    """A foreground Squid on a loopback port: a pass-through parent that
    caches nothing, optionally asking for Basic proxy authentication."""

    def __init__(self, directory, auth=False, address="127.0.0.1", icp=False, sibling=None):
        need(SQUID)
        # Squid works as the unprivileged "proxy" user, which cannot reach
        # pytest's private temporary folders: its own folder is open.
        del directory
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qv-squid-"))
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.address = address
        self.icp_port = udp_free_port() if icp else 0
        lines = [f"http_port {address}:{self.port}",
                 # A sibling is only asked about objects Squid would cache.
                 "cache allow all" if sibling else "cache deny all",
                 f"pid_filename {self.dir}/squid.pid", f"access_log stdio:{self.dir}/access.log",
                 f"cache_log {self.dir}/cache.log", "dns_nameservers 127.0.0.1", "pinger_enable off",
                 f"icp_port {self.icp_port}", "htcp_port 0", f"coredump_dir {self.dir}",
                 "shutdown_lifetime 0 seconds", "strip_query_terms off"]
        if icp:
            lines += [f"udp_incoming_address {address}", "icp_access allow all"]
        if sibling:
            lines += [f"cache_peer 127.0.0.1 sibling {sibling[0]} {sibling[1]}"]
        if auth:
            need(NCSA)
            digest = subprocess.run(["openssl", "passwd", "-apr1", PEER_PASSWORD], capture_output=True,
                                    text=True, check=True).stdout.strip()
            passwd = self.dir / "passwd"
            passwd.write_text(f"{PEER_USER}:{digest}\n")
            os.chmod(passwd, 0o644)
            lines += [f"auth_param basic program {NCSA} {passwd}", "auth_param basic realm parent",
                      "acl known proxy_auth REQUIRED", "http_access allow known"]
        lines += ["http_access allow all"]
        (self.dir / "squid.conf").write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", str(self.dir / "squid.conf")],
                                     stdout=subprocess.DEVNULL, stderr=open(self.dir / "stderr.txt", "wb"))
        if not wait_until(lambda: self.proc.poll() is not None or accepts(self.port, address), 60, 0.2) or \
                self.proc.poll() is not None:
            pytest.fail("squid did not start: " + self.log())

    def log(self):
        return "".join(p.read_text(errors="replace") for p in
                       (self.dir / "cache.log", self.dir / "stderr.txt") if p.exists())

    def access(self):
        path = self.dir / "access.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Dante:
    """A foreground danted on a loopback port; `method` "none" or
    "username" (checked against the local system users)."""

    def __init__(self, directory, method="none"):
        need(DANTED)
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        conf = self.dir / "danted.conf"
        conf.write_text(
            f"logoutput: {self.dir}/danted.log\n"
            f"internal: 127.0.0.1 port = {self.port}\n"
            "external: 127.0.0.1\n"
            f"socksmethod: {method}\n"
            "clientmethod: none\n"
            "user.privileged: root\n"
            "user.unprivileged: nobody\n"
            "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.0/8\n command: connect\n log: connect\n}\n")
        self.proc = subprocess.Popen([DANTED, "-f", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "stderr.txt", "wb"))
        if not wait_until(lambda: self.proc.poll() is not None or accepts(self.port), 30, 0.1) or \
                self.proc.poll() is not None:
            pytest.fail("danted did not start: " + self.log())

    def log(self):
        return "".join(p.read_text(errors="replace") for p in
                       (self.dir / "danted.log", self.dir / "stderr.txt") if p.exists())

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def peers(tmp_path):
    """Factory of peers, each stopped by its PID when the test ends."""
    started = []

    def start(kind, **kwargs):
        peer = kind(tmp_path / f"peer{len(started)}", **kwargs)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.stop()


@pytest.fixture
def socks_user():
    """A local system user for Dante's username method, removed afterwards."""
    if os.geteuid() != 0 or not shutil.which("useradd"):
        pytest.skip("needs root and useradd")
    name = f"qvsocks{os.getpid() % 10000}"
    password = "Socks-pw-42"
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", name], check=True)
    subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)
    yield name, password
    subprocess.run(["userdel", name], capture_output=True)


# ---------------------------------------------------------------- proxy


def proxy_config(*rules, timeout=60, **section):
    text = config_with(free_port(), {"forward": forward_section(*rules, **section)})
    # Tunnels to the test origin's port are allowed.
    text = text.replace("<cportrange>443</cportrange>", "<cportrange>1-65535</cportrange>", 1)
    return text.replace("<timeout>60</timeout>", f"<timeout>{timeout}</timeout>", 1)


def start_proxy(proxy_factory, *rules, **section):
    return proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(*rules, **section))


def curl(proxy, url, *extra, timeout=30):
    """(status, body) of a request through the proxy."""
    cmd = ["curl", "-s", "--noproxy", "", "--max-time", str(timeout), "-x", f"http://127.0.0.1:{proxy.port}",
           "-o", "-", "-w", "\n%{http_code}", *extra, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 10).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def last_access(proxy, count=None):
    """The last access record, once there are `count` of them (the record is
    written after the answer, so it may trail curl a little)."""
    path = proxy.logdir / "access.log"
    assert wait_until(lambda: len(read_records(path)) >= (count or 1))
    return access_fields(read_records(path)[-1])


@pytest.fixture
def origin_files(nginx):  # noqa: F811
    port, www = nginx
    files = {"big.bin": os.urandom(3 << 20), "small.txt": b"small body\n"}
    for name, data in files.items():
        (www / name).write_bytes(data)
        os.chmod(www / name, 0o644)
    os.chmod(www, 0o755)
    return f"http://127.0.0.1:{port}", files


def same(a, b):
    return hashlib.sha256(a).digest() == hashlib.sha256(b).digest()


# ---------------------------------------------------------------- HTTP parent


def test_http_parent_carries_the_bytes(proxy_factory, peers, origin_files):
    base, files = origin_files
    squid = peers(Squid)
    proxy = start_proxy(proxy_factory, peer_rule(squid.port))
    for name, data in files.items():
        code, body = curl(proxy, f"{base}/{name}")
        assert code == 200 and same(body, data), name
    assert wait_until(lambda: f"{base}/big.bin" in squid.access())
    record = last_access(proxy, len(files))
    assert record["peercode"] == "DEFAULT_PARENT" and record["peer"] == "127.0.0.1"
    assert proxy.wait_for_log(f"proxy 127.0.0.1:{squid.port}")


@pytest.mark.parametrize("case", [
    # (rules before the parent rule, the parent rule's extra fields, forwarded?)
    ("direct rule first", [dict(host="", icp="none", protocol_mask="http")], {}, False),
    ("profile not held", [], dict(profiles="nosuchprofile"), False),
    # A request holding no profile at all fits no profile list.
    ("negated profile, no profiles held", [], dict(profiles="!nosuchprofile"), False),
    ("http not in the protocols", [], dict(protocol_mask="ftp,connect"), False),
    ("disabled rule", [], dict(enabled="false"), False),
    ("forwarding off", [], dict(section_enabled=False), False),
], ids=lambda c: c[0])
def test_rule_matching_decides_the_route(proxy_factory, peers, origin_files, case):
    _, before, extra, forwarded = case
    base, files = origin_files
    squid = peers(Squid)
    enabled = extra.pop("section_enabled", True)
    proxy = start_proxy(proxy_factory, *before, peer_rule(squid.port, **extra), enabled=enabled)
    code, body = curl(proxy, f"{base}/small.txt")
    assert code == 200 and body == files["small.txt"]
    record = last_access(proxy)
    assert (record["peercode"] == "DEFAULT_PARENT") == forwarded
    assert ("small.txt" in squid.access()) == forwarded


def test_parent_407_is_answered_with_basic_and_the_password_stays_out_of_logs(proxy_factory, peers,
                                                                               origin_files):
    base, files = origin_files
    squid = peers(Squid, auth=True)
    proxy = start_proxy(proxy_factory, peer_rule(squid.port, user=PEER_USER, password=PEER_PASSWORD))
    code, body = curl(proxy, f"{base}/big.bin")
    assert code == 200 and same(body, files["big.bin"])
    # Tunnels through the parent authenticate the same way.
    code, body = curl(proxy, f"{base}/small.txt", "-p")
    assert code == 200 and body == files["small.txt"]
    assert wait_until(lambda: PEER_USER in squid.access())
    encoded = base64.b64encode(f"{PEER_USER}:{PEER_PASSWORD}".encode()).decode()
    logs = proxy.output() + "".join(p.read_text(errors="replace") for p in proxy.logdir.iterdir())
    assert PEER_PASSWORD not in logs and encoded not in logs


def test_parent_refusing_the_password_forever_gets_one_try(proxy_factory, peers, origin_files):
    base, _ = origin_files
    squid = peers(Squid, auth=True)
    proxy = start_proxy(proxy_factory, peer_rule(squid.port, user=PEER_USER, password="wrong"))
    code, _ = curl(proxy, f"{base}/small.txt", timeout=20)
    assert code == 407
    code, _ = curl(proxy, f"{base}/small.txt", "-p", timeout=20)
    assert code in (0, 503)
    # Exactly one authenticated try per request: one first ask, one answer.
    assert wait_until(lambda: squid.access().count("TCP_DENIED/407") == 4)


# ---------------------------------------------------------------- CONNECT parent


def test_connect_only_parent_tunnels_plain_requests(proxy_factory, peers, origin_files):
    base, files = origin_files
    squid = peers(Squid)
    proxy = start_proxy(proxy_factory, peer_rule(squid.port, kind=3))
    code, body = curl(proxy, f"{base}/big.bin")
    assert code == 200 and same(body, files["big.bin"])
    host = base.split("//")[1]
    # Squid logs a tunnel when it closes: the idle one ends with the proxy.
    proxy.stop()
    assert wait_until(lambda: f"CONNECT {host}" in squid.access())
    assert f"GET {base}" not in squid.access()


# ---------------------------------------------------------------- SOCKS


@pytest.mark.parametrize("kind", [1, 2], ids=["socks4", "socks5"])
def test_socks_gateway_carries_the_bytes(proxy_factory, peers, origin_files, kind):
    base, files = origin_files
    dante = peers(Dante)
    proxy = start_proxy(proxy_factory, peer_rule(dante.port, kind=kind))
    for name, data in files.items():
        code, body = curl(proxy, f"{base}/{name}")
        assert code == 200 and same(body, data), name
    code, body = curl(proxy, f"{base}/small.txt", "-p")
    assert code == 200 and body == files["small.txt"]
    assert wait_until(lambda: "tcp/connect" in dante.log())


def test_socks5_with_user_name_and_password(proxy_factory, peers, origin_files, socks_user):
    base, files = origin_files
    name, password = socks_user
    dante = peers(Dante, method="username")
    good = start_proxy(proxy_factory, peer_rule(dante.port, kind=2, user=name, password=password))
    code, body = curl(good, f"{base}/big.bin")
    assert code == 200 and same(body, files["big.bin"])
    assert password not in good.output()
    bad = start_proxy(proxy_factory, peer_rule(dante.port, kind=2, user=name, password="not-it"))
    code, _ = curl(bad, f"{base}/small.txt")
    assert code == 503
    assert bad.wait_for_log("connection to socks5 server failed")
    assert "not-it" not in bad.output()


class HostileSocks:
    """A loopback SOCKS server that misbehaves: answers garbage, closes at
    once, or stays silent."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    conn.recv(512)
                    if self.behaviour == "garbage":
                        conn.sendall(b"\xff\xfe garbage that is no SOCKS reply\r\n" * 4)
                    elif self.behaviour == "silent":
                        conn.recv(512)  # until the proxy gives up or 5 s pass
                except OSError:
                    pass

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


@pytest.mark.parametrize("kind", [1, 2], ids=["socks4", "socks5"])
@pytest.mark.parametrize("behaviour", ["garbage", "close", "silent"])
def test_hostile_socks_server_gets_an_error_page(proxy_factory, origin_files, kind, behaviour):
    base, files = origin_files
    server = HostileSocks(behaviour)
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL),
                              config=proxy_config(peer_rule(server.port, kind=kind), timeout=2))
        code, _ = curl(proxy, f"{base}/small.txt", timeout=30)
        assert code == 503
        assert proxy.wait_for_log(f"connection to {TYPES[kind]} server failed")
        # The same worker goes on serving.
        code, _ = curl(proxy, f"{base}/small.txt", timeout=30)
        assert code == 503
    finally:
        server.stop()


# ---------------------------------------------------------------- CARP


def test_carp_sends_each_url_to_the_member_the_formula_names(proxy_factory, peers, origin_files):
    base, files = origin_files
    # Three array members with their own names (loopback addresses).
    members = [peers(Squid, address=f"127.0.0.{n}") for n in (2, 3, 4)]
    proxy = start_proxy(proxy_factory, *[peer_rule(m.port, host=m.address) for m in members], carp=True)
    own = "localhost"  # the shipped configuration's host name
    urls = [f"{base}/small.txt?k={k}" for k in range(24)]
    expected = {}
    for url in urls:
        scores = {m.address: carp_score(url, m.address) for m in members}
        best = max(scores, key=scores.get)
        expected[url] = None if carp_score(url, own) >= scores[best] else best
    assert len(set(expected.values())) >= 3, "the table should exercise several members"
    for url in urls:
        code, body = curl(proxy, url)
        assert code == 200 and body == files["small.txt"]
    forwarded = sum(1 for chosen in expected.values() if chosen)
    assert wait_until(lambda: sum(m.access().count("small.txt?k=") for m in members) >= forwarded)
    for url, chosen in expected.items():
        holders = [m.address for m in members if url + " " in m.access()]
        assert holders == ([chosen] if chosen else []), url


def test_icp_parent_answers_and_a_silent_peer_is_left_out(proxy_factory, peers, origin_files):
    base, files = origin_files
    # Squid ignores ICP queries from its own address: it lives on another.
    squid = peers(Squid, icp=True, address="127.0.0.2")
    silent = udp_free_port()  # nobody answers there
    proxy = start_proxy(proxy_factory,
                        peer_rule(1, icp="parent", peer_icp_port=silent),
                        peer_rule(squid.port, host=squid.address, icp="parent", peer_icp_port=squid.icp_port))
    code, body = curl(proxy, f"{base}/small.txt")
    assert code == 200 and body == files["small.txt"]
    record = last_access(proxy)
    assert record["peercode"] == "FIRST_PARENT_MISS" and record["peer"] == squid.address
    assert proxy.wait_for_log(f"response opcode from {squid.address}:{squid.icp_port}: ICP_OP_MISS")
    assert proxy.wait_for_log("no ICP response received from 127.0.0.1")
    assert wait_until(lambda: "small.txt" in squid.access())
    # Within 30 seconds the silent peer is not asked again.
    code, _ = curl(proxy, f"{base}/small.txt?again")
    assert code == 200
    assert proxy.logfile.read_text(errors="replace").count("no ICP response received") == 1


ICP_STRUCT = "!BBHIIII"


def icp_query(number, url, opcode=1, version=2):
    payload = struct.pack("!I", 0x7F000001) + url + b"\0"
    return struct.pack(ICP_STRUCT, opcode, version, 20 + len(payload), number, 0, 0, 0x7F000001) + payload


def icp_server(text, icp_port, *hosts, disabled=()):
    """`text` with the ICP server on `icp_port` and peer entries for `hosts`
    (and disabled ones for `disabled`), forwarding itself off: the ICP
    server answers the hosts of the enabled entries only."""
    text = text.replace("<icp_port>0</icp_port>", f"<icp_port>{icp_port}</icp_port>", 1)
    rules = [peer_rule(3128, host=host) for host in hosts]
    rules += [peer_rule(3128, host=host, enabled="false") for host in disabled]
    section = forward_section(*rules, enabled=False)
    return re.sub(r"^    <forward>.*?</forward>$", lambda _m: f"    <forward>{section}</forward>", text,
                  count=1, flags=re.S | re.M)


def test_icp_server_answers_queries_and_drops_bad_ones(proxy_factory, peers, origin_files):
    base, files = origin_files
    icp_port = udp_free_port()
    # This test's socket and the Squid below are the peers.
    text = icp_server(proxy_config(), icp_port, "127.0.0.1", "127.0.0.2")
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
    assert proxy.wait_for_log(f"listening on port *:{icp_port}")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    try:
        cases = [
            # (datagram, expected opcode or None for no reply)
            (icp_query(0x12345678, b"http://Example.test/a"), 3),
            (icp_query(7, b"http://example.test/b", opcode=5), 0),
            (icp_query(8, b"no url at all"), 0),
            (icp_query(9, b"")[:24] + b"no terminating nul", 0),
            (b"\x01\x02\x00\x05tiny", None),
        ]
        for datagram, expected in cases:
            sock.sendto(datagram, ("127.0.0.1", icp_port))
            if expected is None:
                with pytest.raises(socket.timeout):
                    sock.recvfrom(70000)
                continue
            reply, _ = sock.recvfrom(70000)
            opcode, _, length, number = struct.unpack("!BBHI", reply[:8])
            assert opcode == expected and length == len(reply)
            assert number == struct.unpack("!I", datagram[4:8])[0]
            if expected == 3:
                assert length == len(datagram) - 4 and reply[20:] == b"http://Example.test/a\0"
            else:
                assert length == 20
        assert proxy.wait_for_log("miss: http://example.test:80/a")  # normalised
        assert proxy.wait_for_log("ICP packet too short")
        assert proxy.wait_for_log("unhandled ICP opcode: ICP_OP_UNKNOWN")
        # A real Squid sibling asks this proxy before it fetches.
        squid = peers(Squid, address="127.0.0.2", icp=True, sibling=(proxy.port, icp_port))
        out = subprocess.run(["curl", "-s", "--noproxy", "", "-x", f"http://127.0.0.2:{squid.port}",
                              f"{base}/small.txt"], capture_output=True, timeout=30).stdout
        assert out == files["small.txt"]
        assert proxy.wait_for_log(f"miss: {base}/small.txt")
    finally:
        sock.close()


@pytest.mark.parametrize("source,answered", [
    ("127.0.0.1", True),    # a configured peer
    ("127.0.0.2", False),   # nobody's address
    ("127.0.0.3", False),   # the host of a disabled entry
])
def test_icp_server_answers_only_configured_peers(proxy_factory, source, answered):
    icp_port = udp_free_port()
    text = icp_server(proxy_config(), icp_port, "127.0.0.1", disabled=["127.0.0.3"])
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
    assert proxy.wait_for_log(f"listening on port *:{icp_port}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((source, 0))
        sock.settimeout(1)
        # Queries, and datagrams that would be answered with an error.
        datagrams = [icp_query(77, b"http://example.test/probe"), icp_query(78, b"x", opcode=5)] * 20
        for datagram in datagrams:
            sock.sendto(datagram, ("127.0.0.1", icp_port))
        replies = []
        try:
            while True:
                replies.append(sock.recvfrom(70000)[0])
        except socket.timeout:
            pass
    assert len(replies) == (len(datagrams) if answered else 0)
    dropped = f"ICP packet from {source}:"
    if answered:
        assert dropped not in proxy.output()
    else:
        assert proxy.wait_for_log(dropped)
        # One line for the whole burst, not one per datagram.
        assert proxy.output().count(dropped) < 3


def test_proxytest_shows_what_the_parent_adds(proxy_factory, peers, origin_files):
    base, _ = origin_files
    squid = peers(Squid)
    proxy = start_proxy(proxy_factory, peer_rule(squid.port))
    target = base.replace("http://", "http://xx--proxytest.")
    code, body = curl(proxy, target + "/")
    page = body.decode()
    assert code == 200 and f"Headers received from 127.0.0.1:{squid.port}" in page
    assert re.search(r"<pre>GET / HTTP/1\.1\r?\nHost: 127\.0\.0\.1:\d+.*Via: [^<]*squid", page, re.S), page
    direct = start_proxy(proxy_factory, peer_rule(squid.port), enabled=False)
    code, body = curl(direct, target + "/")
    assert code == 200 and b"Not forwarding through HTTP proxy" in body


def test_proxytest_page_answers_head_with_its_head_alone(proxy_factory, origin_files):
    """HEAD of the proxytest page: the page's head, its length included, and
    no body, so the same connection carries the next request."""
    base, _ = origin_files
    proxy = start_proxy(proxy_factory, peer_rule(free_port()), enabled=False)
    target = base.replace("http://", "http://xx--proxytest.") + "/"
    client = KeepAliveClient(proxy.port)
    try:
        host = urllib.parse.urlsplit(target).netloc
        client.sock.sendall(f"HEAD {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        head = read_head(client.sock)
        assert head is not None
        head, _, rest = head.partition(b"\r\n\r\n")
        assert head.split(b" ")[1] == b"200" and rest == b"", head + rest
        assert header_value(head, b"content-type") == "text/html"
        length = int(header_value(head, b"content-length"))
        code, _, page = client.get(target)
        assert code == 200 and b"Not forwarding through HTTP proxy" in page, page
        assert len(page) == length
    finally:
        client.close()


class FloodingIcpPeer:
    """A UDP peer that answers each ICP query with a flood of replies for
    other query numbers, and a hit for the right number from another port
    (which a real peer would not use)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.spoof.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping:
            try:
                query, sender = self.sock.recvfrom(70000)
            except OSError:
                continue
            number = struct.unpack("!I", query[4:8])[0]
            url = query[24:]
            for k in range(2000):
                reply = struct.pack(ICP_STRUCT, 2, 2, 20 + len(url), (number + 1 + k) & 0xFFFFFFFF, 0, 0, 0) + url
                self.sock.sendto(reply, sender)
            hit = struct.pack(ICP_STRUCT, 2, 2, 20 + len(url), number, 0, 0, 0) + url
            self.spoof.sendto(hit, sender)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        self.spoof.close()


def test_icp_flood_and_replies_from_elsewhere_are_ignored(proxy_factory, origin_files):
    base, files = origin_files
    peer = FloodingIcpPeer()
    try:
        proxy = start_proxy(proxy_factory, peer_rule(1, icp="sibling", peer_icp_port=peer.port))
        code, body = curl(proxy, f"{base}/small.txt")
        assert code == 200 and body == files["small.txt"]
        # No reply counted: the sibling's spoofed hit did not make it the route.
        assert last_access(proxy)["peercode"] == "DIRECT"
        log = proxy.logfile.read_text(errors="replace")
        assert log.count("received unknown ICP response number") == 1
        assert "no ICP response received from 127.0.0.1" in log
    finally:
        peer.stop()


def test_icp_server_answers_hits_from_the_object_cache(proxy_factory, origin_files):
    base, files = origin_files
    icp_port = udp_free_port()
    text = icp_server(cache_config(), icp_port, "127.0.0.1")
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
    assert proxy.wait_for_log(f"listening on port *:{icp_port}")
    code, body = curl(proxy, f"{base}/small.txt")
    assert code == 200 and body == files["small.txt"]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(3)

        def opcode(url):
            sock.sendto(icp_query(99, url.encode()), ("127.0.0.1", icp_port))
            return sock.recvfrom(70000)[0][0]

        # The object is stored once the response has been relayed whole.
        assert wait_until(lambda: opcode(f"{base}/small.txt") == 2, 10, 0.2)
        assert opcode(f"{base}/big.bin") == 3


# ---------------------------------------------------------------- credentials


def recv_exact(conn, count):
    data = b""
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            raise OSError("peer closed")
        data += more
    return data


def read_head(conn):
    """One request or response head (these tests send no bodies), or None."""
    head = b""
    while b"\r\n\r\n" not in head:
        more = conn.recv(65536)
        if not more or len(head) > 65536:
            return None
        head += more
    return head


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip().decode()
    return None


def connect_back(target):
    """Fetches the proxytest URL as a parent would, so the test ends at once."""
    with socket.create_connection((target.hostname, target.port), timeout=5) as back:
        back.sendall(f"GET / HTTP/1.1\r\nHost: {target.netloc}\r\n\r\n".encode())
        try:
            back.recv(65536)
        except OSError:
            pass


def recording_parent(challenge):
    """Behaviour of an HTTP parent that records (path, Proxy-Authorization or
    None) of every request on its keep-alive connections and answers with
    the URL; with `challenge` it answers 407 to a request without
    credentials. A proxytest URL (a numeric host) is fetched back."""
    def behave(conn, parent):
        while (head := read_head(conn)) is not None:
            url = head.split(b" ")[1].decode()
            target = urllib.parse.urlsplit(url)
            parent.record((target.path, header_value(head, b"proxy-authorization")))
            if target.hostname and target.hostname[0].isdigit():
                connect_back(target)
                return
            if challenge and parent.received[-1][1] is None:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nConnection: keep-alive\r\n"
                             b'Proxy-Authenticate: Basic realm="parent"\r\nContent-Length: 0\r\n\r\n')
                continue
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(url), url.encode()))
    return behave


def recording_socks5(conn, server):
    """A SOCKS5 gateway that takes the user name and password method
    whenever it is offered (as a hostile one would), records (methods
    offered, (user, password) or None), then answers the HTTP requests that
    come through the tunnel itself."""
    methods = recv_exact(conn, recv_exact(conn, 2)[1])
    login = None
    if 2 in methods:
        conn.sendall(b"\x05\x02")
        user = recv_exact(conn, recv_exact(conn, 2)[1])
        password = recv_exact(conn, recv_exact(conn, 1)[0])
        login = (user.decode(), password.decode())
        conn.sendall(b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    server.record((methods, login))
    request = recv_exact(conn, 5)
    recv_exact(conn, request[4] + 2)
    conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")
    while read_head(conn) is not None:
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nsocks")


class KeepAliveClient:
    """Requests one after another on one client connection to the proxy."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def get(self, url, *lines):
        host = urllib.parse.urlsplit(url).netloc
        extra = "".join(f"{line}\r\n" for line in lines)
        self.sock.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode())
        head = read_head(self.sock)
        assert head is not None, f"the proxy closed the connection before answering {url}"
        head, _, body = head.partition(b"\r\n\r\n")
        body += recv_exact(self.sock, int(header_value(head, b"content-length") or 0) - len(body))
        return int(head.split(b" ")[1]), head, body

    def close(self):
        self.sock.close()


@pytest.fixture
def fakes():
    """Factory of recording peers (HostileOrigin with a behaviour), stopped
    when the test ends."""
    started = []

    def start(behave):
        server = HostileOrigin(behave, read_head=False)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def routed_config(rules, access=None, external=None):
    """Forwarding on with `rules`, each taking the requests whose path starts
    with its profile's name ("/a..." goes to the rule with profiles "a")."""
    sections = {"forward": forward_section(*rules),
                "profiles": "".join(entry_xml("profiles", "rule", file=f"^/{name}", add_profiles=name)
                                    for name in "abc")}
    if access is not None:
        sections["access"] = access
    if external is not None:
        sections["external"] = external
    return config_with(free_port(), sections)


def request_recorder(directory):
    """An external-program section whose request-stage program appends the
    request header it is given to `directory`/seen.txt and leaves the
    request as it was. Returns (section, path of seen.txt)."""
    seen = pathlib.Path(directory) / "seen.txt"
    program = pathlib.Path(directory) / "record.py"
    program.write_text("#!/usr/bin/python3\nimport sys\n"
                       "head = sys.stdin.buffer.read().split(b'\\r\\n\\r\\n')[0]\n"
                       f"open({str(seen)!r}, 'ab').write(head + b'\\r\\n\\r\\n')\n"
                       "sys.stdout.buffer.write(head + b'\\r\\n\\r\\n')\n")
    program.chmod(0o755)
    section = "<enabled>true</enabled>" + entry_xml("external", "rule", command=str(program), stages="request",
                                                     headers="request_header")
    return section, seen


def test_each_request_uses_only_its_own_peer_credentials(proxy_factory, fakes):
    parent_a = fakes(recording_parent(challenge=True))
    parent_b = fakes(recording_parent(challenge=True))
    socks_c = fakes(recording_socks5)
    rules = [peer_rule(parent_a.port, profiles="a", user=PEER_USER, password=PEER_PASSWORD),
             peer_rule(parent_b.port, profiles="b"),
             peer_rule(socks_c.port, kind=2, profiles="c")]
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=routed_config(rules))
    client = KeepAliveClient(proxy.port)
    try:
        # Parent A asks and gets its own credentials.
        assert client.get("http://origin.test/a1")[0] == 200
        # The same client connection then goes through B, which has none.
        code, _, page = client.get("http://xx--proxytest.origin.test/b1")
        assert code == 200 and b"Headers received from" in page, page
        assert client.get("http://origin.test/c1")[::2] == (200, b"socks")
        code, head, _ = client.get("http://origin.test/b2")
        # B's challenge is not passed on: the client's answer would never
        # reach B anyway.
        assert code == 407 and header_value(head, b"proxy-authenticate") is None
    finally:
        client.close()
    a_creds = basic(PEER_USER, PEER_PASSWORD)
    assert parent_a.received == [("/a1", None), ("/a1", a_creds)]
    assert [path for path, _ in parent_b.received][-1] == "/b2"
    assert [auth for _, auth in parent_b.received] == [None] * len(parent_b.received)
    # No credentials: the SOCKS5 greeting offers only "no authentication".
    assert socks_c.received == [(b"\x00", None)]


@pytest.mark.parametrize("case", [
    # (access entry or the shipped one, the peer's client_credentials,
    #  what the parent receives)
    ("no login, peer default", None, None, False),
    ("login read by the proxy, peer default", ("bob", "hunter2"), None, False),
    ("login read by the proxy, peer turned off", ("bob", "hunter2"), "false", False),
    ("login read by the proxy, peer takes it", ("bob", "hunter2"), "true", True),
], ids=lambda c: c[0])
def test_client_proxy_credentials_reach_a_parent_only_when_it_takes_them(proxy_factory, fakes, tmp_path,
                                                                         case):
    _, login, setting, forwarded = case
    parent = fakes(recording_parent(challenge=False))
    # An external program that sees the request header after the access
    # check: the client's credentials are gone by then.
    external, seen = request_recorder(tmp_path)
    extra = {} if setting is None else {"client_credentials": setting}
    access = None
    if login:
        access = ("<allow_first>true</allow_first><ntlm>false</ntlm><trusted_proxies/>"
                  f"<allow>{access_entry(authenticate=False, username=login[0], password=login[1])}</allow>")
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL),
                          config=routed_config([peer_rule(parent.port, **extra)], access, external))
    credentials = basic(*(login or ("carol", "Carol-own-pw")))
    client = KeepAliveClient(proxy.port)
    try:
        for path in ("/a1", "/a2"):
            assert client.get("http://origin.test" + path, f"Proxy-Authorization: {credentials}")[0] == 200
    finally:
        client.close()
    expected = credentials if forwarded else None
    assert parent.received == [("/a1", expected), ("/a2", expected)]
    assert seen.read_bytes().count(b"GET ") == 2
    assert credentials.split()[1].encode() not in seen.read_bytes()


# ---------------------------------------------------------------- NTLM parent

NTLM_DOMAIN = "CORP"
NTLM_NONCE = bytes.fromhex("0123456789abcdef")


def ntlm_challenge(target="PARENT".encode("utf-16-le"), nonce=NTLM_NONCE, target_at=48):
    """A type 2 message: signature, type, target name field, flags, nonce,
    reserved, empty target information, then the target name."""
    return (b"NTLMSSP\0" + struct.pack("<IHHI", 2, len(target), len(target), target_at)
            + struct.pack("<I", 0x00008201) + nonce + bytes(8) + struct.pack("<HHI", 0, 0, 0) + target)


def ntlm_fields(message):
    """(type, {field: bytes}) of a type 1 or type 3 message."""
    kind = struct.unpack_from("<I", message, 8)[0]
    names = ["domain", "workstation"] if kind == 1 else ["lm", "nt", "domain", "user", "workstation"]
    start = 16 if kind == 1 else 12
    fields = {}
    for i, name in enumerate(names):
        length, _, offset = struct.unpack_from("<HHI", message, start + 8 * i)
        assert offset + length <= len(message), name
        fields[name] = message[offset:offset + length]
    return kind, fields


def expected_nt_response(password, nonce):
    """The NTLMv1 response, from libntlm itself (MD4 is gone from OpenSSL 3)."""
    import ctypes
    lib = ctypes.CDLL("libntlm.so.0")
    out = ctypes.create_string_buffer(24)
    lib.ntlm_smb_nt_encrypt(password.encode(), nonce, out)
    return out.raw


class HeadReader:
    """Request heads and their Content-Length bodies from one connection."""

    def __init__(self, conn):
        self.conn, self.data = conn, b""

    def next(self):
        while b"\r\n\r\n" not in self.data:
            more = self.conn.recv(65536)
            if not more:
                return None, b""
            self.data += more
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        length = int(header_value(head, b"content-length") or 0)
        while len(self.data) < length:
            more = self.conn.recv(65536)
            if not more:
                return None, b""
            self.data += more
        body, self.data = self.data[:length], self.data[length:]
        return head, body


def ntlm_parent(challenge=None, on_type1="challenge", on_type3="ok"):
    """An HTTP parent that asks for NTLM. It records (method, type, fields,
    body) of each request; to a type 1 it answers with `challenge` (a header
    value) or closes; to a type 3 with 200 (a tunnel for CONNECT) or, with
    on_type3 "again", another NTLM 407."""
    challenge = challenge or "NTLM " + base64.b64encode(ntlm_challenge()).decode()
    deny = (b"HTTP/1.1 407 Proxy Authentication Required\r\nConnection: keep-alive\r\n"
            b"Proxy-Authenticate: %s\r\nContent-Length: 6\r\n\r\ndenied")

    def behave(conn, parent):
        reader = HeadReader(conn)
        while True:
            head, body = reader.next()
            if head is None:
                return
            method = head.split(b" ")[0].decode()
            auth = header_value(head, b"proxy-authorization")
            if auth is None:
                parent.record((method, 0, {}, body))
                conn.sendall(deny % b"NTLM")
                continue
            kind, fields = ntlm_fields(base64.b64decode(auth.split(" ", 1)[1]))
            parent.record((method, kind, fields, body))
            if kind == 1:
                if on_type1 == "close":
                    return
                conn.sendall(deny % challenge.encode())
            elif on_type3 == "again":
                conn.sendall(deny % b"NTLM")
            elif method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if reader.next()[0] is not None:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel")
                return
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\nok:%s"
                             % (3 + len(body), body))
    return behave


def ntlm_proxy(proxy_factory, parent, kind=0):
    rule = peer_rule(parent.port, kind, user=PEER_USER, password=PEER_PASSWORD, domain=NTLM_DOMAIN)
    return proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(rule))


# "connect": the client's own tunnel through an HTTP parent; "tunnel parent":
# a parent used only through CONNECT, for a plain request.
@pytest.mark.parametrize("how", ["get", "post", "connect", "tunnel parent"])
def test_parent_asking_for_ntlm_gets_the_three_messages(proxy_factory, fakes, how):
    parent = fakes(ntlm_parent())
    proxy = ntlm_proxy(proxy_factory, parent, 3 if how == "tunnel parent" else 0)
    extra = {"post": ["--data-binary", "the-body"], "connect": ["-p"]}.get(how, [])
    code, body = curl(proxy, "http://origin.test/n", *extra)
    assert (code, body) == (200, {"get": b"ok:", "post": b"ok:the-body"}.get(how, b"tunnel"))
    # Each message on one parent connection; only the last carries the body.
    assert parent.connections == 1
    seen = parent.received[:3]
    assert [kind for _, kind, _, _ in seen] == [0, 1, 3]
    method = {"get": "GET", "post": "POST"}.get(how, "CONNECT")
    assert seen[1][0] == ("GET" if how == "post" else method) and seen[1][3] == b""
    assert seen[2][0] == method and seen[2][3] == (b"the-body" if how == "post" else b"")
    fields = seen[2][2]
    assert fields["user"] == PEER_USER.encode("utf-16-le")
    assert fields["domain"] == NTLM_DOMAIN.encode("utf-16-le")
    assert fields["nt"] == expected_nt_response(PEER_PASSWORD, NTLM_NONCE)
    logs = proxy.output() + "".join(p.read_text(errors="replace") for p in proxy.logdir.iterdir())
    assert PEER_PASSWORD not in logs


def oversized():
    return "NTLM " + base64.b64encode(ntlm_challenge(target=b"A" * 2000)).decode()


@pytest.mark.parametrize("case", [
    ("not base64", dict(challenge="NTLM !!!notbase64"), "NTLM challenge is not Base64"),
    ("too short", dict(challenge="NTLM " + base64.b64encode(b"NTLMSSP\0\2\0\0\0").decode()),
     "NTLM challenge has a wrong length"),
    ("oversized", dict(challenge=oversized()), "NTLM challenge too long"),
    ("wrong type", dict(challenge="NTLM " + base64.b64encode(b"NTLMSSP\0\3" + bytes(40)).decode()),
     "not an NTLM challenge message"),
    ("target outside", dict(challenge="NTLM " + base64.b64encode(ntlm_challenge(target_at=60000)).decode()),
     "NTLM challenge names a target outside the message"),
    ("no challenge", dict(challenge="NTLM"), "no NTLM challenge"),
    ("closes", dict(on_type1="close"), "upstream proxy closed the connection during the NTLM exchange"),
], ids=lambda c: c[0])
@pytest.mark.parametrize("mode", ["http", "connect", "tunnel parent"])
def test_hostile_ntlm_parent_gets_an_error_page(proxy_factory, fakes, case, mode):
    _, behaviour, problem = case
    parent = fakes(ntlm_parent(**behaviour))
    proxy = ntlm_proxy(proxy_factory, parent, 3 if mode == "tunnel parent" else 0)
    code, _ = curl(proxy, "http://origin.test/h", *(["-p"] if mode == "connect" else []), timeout=20)
    assert code == (502 if mode == "http" else 503) or (mode == "connect" and code == 0)
    assert proxy.wait_for_log(f"error in NTLM forwarding: {problem}")
    # The worker is free for the next request.
    assert curl(proxy, "http://origin.test/h2", timeout=20)[0] in (502, 503, 0)


def test_ntlm_parent_asking_again_gets_one_round(proxy_factory, fakes):
    parent = fakes(ntlm_parent(on_type3="again"))
    proxy = ntlm_proxy(proxy_factory, parent)
    code, _ = curl(proxy, "http://origin.test/again", timeout=20)
    assert code == 407
    assert [kind for _, kind, _, _ in parent.received] == [0, 1, 3]
    assert proxy.wait_for_log("refused the credentials")
    code, _ = curl(proxy, "http://origin.test/again", "-p", timeout=20)
    assert code in (0, 503)
    assert [kind for _, kind, _, _ in parent.received] == [0, 1, 3] * 2
