"""End to end on IPv6: curl through a proxy listening on [::1] to an nginx
origin on [::1], by literal and by a name from /etc/hosts, CONNECT to an
IPv6 literal, access entries with IPv6 ranges, and a name whose IPv6
address never answers while its IPv4 one does.

Every test runs in a private network namespace (only loopback, plus a veth
pair whose far end swallows packets to fd00:9::2 without a word), so the
traffic stays there and the ports are the test's own. The proxy reads a
hosts file of the test's through a private mount namespace. Root only."""
import ctypes
import os
import re
import subprocess

import pytest

from conftest import ETC, free_port, wait_until
from support.nginx import Nginx, need_nginx

CLONE_NEWNET = 0x40000000
SILENT_V6 = "fd00:9::2"  # on-link, a neighbour entry that never answers
DEBUG_AND_ALL = 0xFFFFFFF
NAMESPACE_SETUP = [
    "ip link set lo up",
    "ip link add qv0 type veth peer name qv1",
    "ip link set qv0 up",
    "ip link set qv1 up",
    "ip -6 addr add fd00:9::1/64 dev qv0 nodad",
    f"ip -6 neigh replace {SILENT_V6} lladdr 02:00:00:00:00:02 dev qv0 nud permanent",
]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@pytest.fixture(autouse=True)
def private_network():
    """Moves this process (and so everything it starts) into a new network
    namespace for the test, and back afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip("network namespaces unavailable: " + os.strerror(ctypes.get_errno()))
        for command in NAMESPACE_SETUP:
            subprocess.run(command.split(), check=True, capture_output=True, timeout=10)
        yield
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)


@pytest.fixture
def nginx(tmp_path):
    """nginx on [::1] and 127.0.0.1 (the same port), serving www/."""
    need_nginx()
    server = Nginx(tmp_path / "nginx", probe="::1", listen=("[::1]", "127.0.0.1"),
                   server=('location /host { return 200 "host=$host addr=$server_addr\\n"; }',))
    (server.www / "hello.txt").write_text("hello over IPv6\n")
    server.start()
    yield server.port
    server.stop()


def access_entry(client_ips, perms="proxy,connect"):
    return ("<allow><enabled>true</enabled><comment/><log>false</log><groups/><interfaces/>"
            f"<client_ips>{client_ips}</client_ips><authenticate>false</authenticate>"
            f"<username/><password/><permissions>{perms}</permissions><bypass/>"
            "<interface_username/><interface_password/><add_profiles/></allow>")


def config(v6_port, client_ips="::1", connect_timeout=None, trusted=""):
    """The shipped configuration listening on [::1]:v6_port (besides the
    IPv4 listener the fixture gives every proxy), CONNECT to every port and
    one access entry for `client_ips`."""
    text = (ETC / "quarvelin.xml").read_text().replace("<cportrange>443</cportrange>",
                                                       "<cportrange/>")
    access = ("<allow_first>true</allow_first><ntlm>false</ntlm>"
              f"<trusted_proxies>{trusted}</trusted_proxies>" + access_entry(client_ips))
    text = re.sub(r"^    <access>.*?^    </access>", lambda _m: f"    <access>{access}</access>",
                  text, count=1, flags=re.S | re.M)
    listen = (f"<listen><enabled>true</enabled><comment>IPv6 loopback</comment>"
              f"<port>{v6_port}</port><address>::1</address></listen>")
    text = re.sub(r"^    <network>.*?^    </network>", lambda _m: f"    <network>{listen}</network>",
                  text, count=1, flags=re.S | re.M)
    if connect_timeout is not None:
        text, n = re.subn(r"<ctimeout>\d+</ctimeout>",
                          f"<ctimeout>{connect_timeout}</ctimeout>", text)
        assert n == 1
    return text


def hosts_prefix(tmp_path, lines):
    """A command prefix that runs the proxy with `lines` as /etc/hosts, in a
    private mount namespace of its own."""
    hosts = tmp_path / "hosts"
    hosts.write_text("".join(line + "\n" for line in lines))
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)]


@pytest.fixture
def v6proxy(proxy_factory, tmp_path):
    """Factory: a proxy listening on [::1]:port as well; returns (proxy, port)."""
    def start(client_ips="::1", hosts=(), connect_timeout=None, trusted=""):
        port = free_port()
        prefix = hosts_prefix(tmp_path, hosts) if hosts else ()
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL),
                              config=config(port, client_ips, connect_timeout, trusted), prefix=prefix)
        assert proxy.wait_for_log(f"listening on [::1]:{port}"), proxy.output()
        return proxy, port
    return start


def curl(proxy_port, url, *extra, timeout=20):
    """curl through the proxy at [::1]:proxy_port; returns (status, body)."""
    out = subprocess.run(["curl", "-sS", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}",
                          "-x", f"http://[::1]:{proxy_port}", *extra, url],
                         capture_output=True, text=True, timeout=timeout + 10)
    body, _, code = out.stdout.rpartition("\n")
    return int(code or 0), body


def logged(path, pattern):
    """True once `pattern` shows in the log file (lines are written after
    the answer has gone out)."""
    return wait_until(lambda: path.exists() and re.search(pattern, path.read_text()) is not None)


def test_curl_through_an_ipv6_listener_to_an_ipv6_literal(v6proxy, nginx):
    proxy, port = v6proxy()
    status, body = curl(port, f"http://[::1]:{nginx}/hello.txt")
    assert (status, body) == (200, "hello over IPv6\n"), proxy.output()
    # The origin sees the literal, in brackets, as the Host.
    status, body = curl(port, f"http://[::1]:{nginx}/host")
    assert (status, body) == (200, "host=[::1] addr=::1\n")
    assert logged(proxy.logdir / "access.log", rf" ::1 \S+/200 \d+ GET http://\[::1\]:{nginx}/hello.txt ")
    assert logged(proxy.logdir / "extended.log", re.escape(f'"[::1]:{port}"'))


def test_a_name_from_the_hosts_file_resolves_to_ipv6(v6proxy, nginx, tmp_path):
    proxy, port = v6proxy(hosts=["::1 origin6.test"])
    status, body = curl(port, f"http://origin6.test:{nginx}/host")
    assert (status, body) == (200, f"host=origin6.test addr=::1\n"), proxy.output()
    assert "DNS: cache: insert: origin6.test -> ::1" in proxy.output()


def test_connect_to_an_ipv6_literal(v6proxy, nginx):
    proxy, port = v6proxy()
    # -p: curl opens a CONNECT tunnel to [::1]:nginx and speaks HTTP in it.
    status, body = curl(port, f"http://[::1]:{nginx}/hello.txt", "-p")
    assert (status, body) == (200, "hello over IPv6\n"), proxy.output()
    assert f"CONNECT [IP:::1] [::1]:{nginx}" in proxy.output()


@pytest.mark.parametrize("client_ips,admitted", [
    ("::1", True),
    ("::/127", True),
    ("::-::ff", True),
    ("2001:db8::/32,127.0.0.1", False),
    ("::2-::ff", False),
    ("127.0.0.0/8", False),  # an IPv4 range holds no IPv6 client
])
def test_an_ipv6_access_range_admits_or_refuses(v6proxy, nginx, client_ips, admitted):
    proxy, port = v6proxy(client_ips=client_ips)
    status, body = curl(port, f"http://[::1]:{nginx}/hello.txt")
    assert status == 200, proxy.output()
    assert (body == "hello over IPv6\n") == admitted, body
    # A refusal answers with the access-denied page and logs 403.
    refused = "Access denied" in body
    assert refused != admitted, proxy.output()
    refusal_line = "[IP:::1] access policy has refused connection on port"
    if refused:
        assert proxy.wait_for_log(refusal_line), proxy.output()
        assert logged(proxy.logdir / "access.log", r" ::1 \S+/403 ")
    else:
        assert refusal_line not in proxy.output()


@pytest.mark.parametrize("trusted,admitted", [("::1", True), ("::/127", True), ("", False),
                                              ("127.0.0.1", False)])
def test_an_ipv6_trusted_proxy_forwards_an_ipv6_client(v6proxy, nginx, trusted, admitted):
    # The entry admits 2001:db8::/64 only; the request comes from ::1 and
    # names 2001:db8::7 in X-Forwarded-For, which counts when ::1 is trusted.
    proxy, port = v6proxy(client_ips="2001:db8::/64", trusted=trusted)
    status, body = curl(port, f"http://[::1]:{nginx}/hello.txt", "-H", "X-Forwarded-For: 2001:db8::7")
    assert status == 200, proxy.output()
    assert (body == "hello over IPv6\n") == admitted, body
    if admitted:
        assert logged(proxy.logdir / "access.log", r" 2001:db8::7 \S+/200 ")


def test_a_silent_ipv6_address_does_not_keep_the_ipv4_one_waiting(v6proxy, nginx):
    # The name's first address (IPv6) swallows the SYNs; its IPv4 address
    # answers. One time-out bounds the attempts at all the addresses, and an
    # IPv6 attempt left to run alone would use all of it.
    proxy, port = v6proxy(client_ips="::1", hosts=[f"{SILENT_V6} dual.test", "127.0.0.1 dual.test"],
                          connect_timeout=3)
    status, body = curl(port, f"http://dual.test:{nginx}/host")
    assert (status, body) == (200, "host=dual.test addr=127.0.0.1\n"), proxy.output()
    assert f"DNS: cache: insert: dual.test -> {SILENT_V6} 127.0.0.1" in proxy.output()
    # The IPv4 attempt did not wait for the IPv6 one to give up.
    assert "net_connect: failed to dual.test" not in proxy.output()
    # That address alone is unreachable (it fails by time-out).
    status, _ = curl(port, f"http://[{SILENT_V6}]:{nginx}/host")
    assert status == 503, proxy.output()
