"""End to end: several nodes as one service. A master and two slaves
behind HAProxy (TCP mode, health checks): requests through the balancer,
a master change reaching every slave's file, a node stopped and started
again, and a slave restarted while the master is down."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import accepts, free_port, wait_until
from origin import OriginServer
from support.config import cache_config, carp_score, forward_section, peer_rule
from support.interface import add_profile, config_text
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, slave, xml_of

HAPROXY_CFG = """global
    maxconn 512
defaults
    mode tcp
    timeout connect 1s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch
frontend proxies
    bind 127.0.0.1:{port}
    default_backend nodes
backend nodes
    balance roundrobin
{servers}
"""


@pytest.fixture
def haproxy_factory(tmp_path):
    """Factory: haproxy_factory([node ports or (address, port)]) starts
    HAProxy in front of the nodes (a bare port is on 127.0.0.1) and returns
    its port; stopped by PID at the end of the test."""
    binary = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(binary):
        pytest.skip("haproxy is not installed")
    started = []

    def start(ports):
        port = free_port()
        servers = "\n".join(f"    server q{i} {node_address(p)} check inter 300 fall 1 rise 1"
                             for i, p in enumerate(ports))
        conf = tmp_path / f"haproxy{len(started)}.cfg"
        conf.write_text(HAPROXY_CFG.format(port=port, servers=servers))
        proc = subprocess.Popen([binary, "-f", str(conf), "-db"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        assert wait_until(lambda: accepts(port), timeout=10), "haproxy did not start"
        return port

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def node_address(node):
    host, port = node if isinstance(node, tuple) else ("127.0.0.1", node)
    return f"{host}:{port}"


def fetch_through(port, url, count):
    """`count` requests through the balancer, each on a new connection.
    Returns the number that failed."""
    failed = 0
    for _ in range(count):
        result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "",
                                 "--max-time", "10", "-x", f"127.0.0.1:{port}", url],
                                capture_output=True, text=True, timeout=20)
        failed += result.stdout != "200"
    return failed


def test_master_and_two_slaves_behind_haproxy(proxy_factory, haproxy_factory):
    master = proxy_factory(config=config_text())
    nodes = [slave(proxy_factory, master.port) for _ in range(2)]
    for node in nodes:
        assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    balancer = haproxy_factory([master.port] + [node.port for node in nodes])
    origin = OriginServer().start()
    try:
        assert fetch_through(balancer, origin.url("/fixed/100"), 9) == 0
        # A change through the master's interface reaches every slave's file.
        assert add_profile(master, "array-wide")[0] == 200
        for node in nodes:
            assert wait_until(lambda: "array-wide" in node.configfile.read_text(), timeout=6), node.output()

        # One node stopped: HAProxy moves new connections to the others.
        nodes[0].stop()
        assert fetch_through(balancer, origin.url("/fixed/100"), 9) == 0
        # A node started again catches up with the master at once.
        back = slave(proxy_factory, master.port)
        assert back.wait_for_log("synchronized local configuration file", timeout=5)
        assert "array-wide" in back.configfile.read_text()

    finally:
        origin.stop()


def test_slave_restarted_while_master_is_down_runs_its_last_synchronised_file(proxy_factory):
    master = proxy_factory(config=config_text())
    first = slave(proxy_factory, master.port)
    assert add_profile(master, "kept-while-down")[0] == 200
    assert wait_until(lambda: "kept-while-down" in first.configfile.read_text(), timeout=6), first.output()
    last_file = first.configfile.read_text()
    master_port = master.port
    first.stop()
    master.stop()
    again = proxy_factory("-M", f"127.0.0.1:{master_port}", "-I", "1", config=last_file)
    assert wait_until(lambda: again.output().count(f"No Response from 127.0.0.1:{master_port}") >= 2, timeout=8)
    assert "kept-while-down" in xml_of(again)
    assert again.configfile.read_text() == last_file


# ---------------------------------------------------------------- CARP array


def carp_node_config(members, port):
    """The shipped configuration with the cache on and a CARP forward
    section listing every array member (host, port), this node included;
    its configured listener takes `port` on 127.0.0.1."""
    text = cache_config().replace("<port>8080</port>", f"<port>{port}</port>", 1)
    rules = [peer_rule(p, host=h) for h, p in members]
    pattern = re.compile(r"^    <forward>.*?^    </forward>|^    <forward/>", re.S | re.M)
    assert pattern.search(text), "no forward section in the shipped configuration"
    section = forward_section(*rules, carp=True)
    return pattern.sub(lambda _m: f"    <forward>{section}</forward>", text, count=1)


def start_carp_array(proxy_factory, count):
    """`count` nodes, node i listening (-L) on 127.0.0.{i+2} at a port of its
    own: the address and port every member's array lists it by, so no node
    is given its name. Returns [(node, (host, port))]."""
    members = [(f"127.0.0.{i + 2}", free_port()) for i in range(count)]
    nodes = [proxy_factory("-d", str(DEBUG_AND_ALL), "-L", f"{host}:{port}",
                           config=carp_node_config(members, free_port()), wait=False)
             for host, port in members]
    for node, (host, port) in zip(nodes, members):
        assert wait_until(lambda h=host, p=port: accepts(p, h), timeout=10), node.output()
    return list(zip(nodes, members))


def get_via(member, url):
    """(status, body) of a GET for `url` through the node at `member`."""
    host, port = member
    result = subprocess.run(["curl", "-s", "--noproxy", "", "--max-time", "15", "-x", f"http://{host}:{port}",
                             "-o", "-", "-w", "\n%{http_code}", url], capture_output=True, timeout=30)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body


def carp_owner(url, members):
    """The member (host, port) whose CARP score for `url` is highest."""
    return max(members, key=lambda m: carp_score(url, m[0]))


def test_carp_array_fetches_each_object_from_the_origin_once(proxy_factory, nginx):
    array = start_carp_array(proxy_factory, 3)
    members = [m for _, m in array]
    objects = {}
    for k in range(20):
        objects[nginx.file(f"/plain/carp{k}.bin", os.urandom(1000 + 97 * k))] = k
    bodies = {url: (nginx.www / "plain" / f"carp{k}.bin").read_bytes() for url, k in objects.items()}
    owners = {url: carp_owner(url, members) for url in objects}
    assert set(owners.values()) == set(members), "every member should own some of the URLs"

    # Round robin over the nodes, every URL twice, each time through another node.
    turn = 0
    for _ in range(2):
        for url in objects:
            code, body = get_via(members[turn % len(members)], url)
            turn += 1
            assert code == 200 and body == bodies[url], url
    for url in objects:
        path = url.split(str(nginx.port), 1)[1]
        assert len(nginx.hits(path)) == 1, (path, nginx.log())

    # No loop: each node sent on only what another member owns, and the
    # owner served what reached it from the others itself.
    for node, member in array:
        assert "array member" not in node.output()

    # A member that is down hands its share to the next in line: the
    # others still answer every URL, and fetch each of its URLs once.
    down_node, down = array[2]
    down_node.stop()
    alive = members[:2]
    orphaned = [url for url in objects if owners[url] == down]
    for _ in range(2):
        for url in orphaned:
            code, body = get_via(alive[turn % len(alive)], url)
            turn += 1
            assert code == 200 and body == bodies[url], url
    for url in objects:
        path = url.split(str(nginx.port), 1)[1]
        assert len(nginx.hits(path)) == (2 if url in orphaned else 1), (path, nginx.log())
    assert any("array member " + f"{down[0]}:{down[1]} is down" in node.output() for node, _ in array[:2])


def test_node_known_only_by_its_configured_listener_never_loops(proxy_factory, nginx):
    # Node "x" has neither its name nor its -L listener in the array: the
    # array lists it at its configured listener, 127.0.0.5. A request that
    # arrives there is for x's share (or is sent on to y) and never comes
    # back to x; through x's other listener, x's share goes to 127.0.0.5
    # once at most.
    x_member = ("127.0.0.5", free_port())
    y_member = ("127.0.0.6", free_port())
    members = [x_member, y_member]
    x_config = carp_node_config(members, x_member[1]).replace(
        "<address>127.0.0.1</address>", f"<address>{x_member[0]}</address>", 1)
    x = proxy_factory("-d", str(DEBUG_AND_ALL), config=x_config)
    y = proxy_factory("-d", str(DEBUG_AND_ALL), "-L", f"{y_member[0]}:{y_member[1]}",
                      config=carp_node_config(members, free_port()), wait=False)
    assert wait_until(lambda: accepts(y_member[1], y_member[0]), timeout=10), y.output()
    assert wait_until(lambda: accepts(x_member[1], x_member[0]), timeout=10), x.output()
    urls = {nginx.file(f"/plain/self{k}.bin", os.urandom(500 + k)): k for k in range(8)}
    assert {carp_owner(url, members) for url in urls} == set(members), "both members should own some URLs"

    def body_of(url):
        return (nginx.www / "plain" / f"self{urls[url]}.bin").read_bytes()

    # Through the array's addresses: one origin fetch per URL.
    for turn, url in enumerate(list(urls) * 2):
        code, body = get_via(members[turn % 2], url)
        assert code == 200 and body == body_of(url), url
    for url in urls:
        assert len(nginx.hits(url.split(str(nginx.port), 1)[1])) == 1, nginx.log()
    # Through x's other listener every answer is right and finite: x's
    # access log holds at most two records per request (x, then x again at
    # its array address).
    for url in urls:
        code, body = get_via(("127.0.0.1", x.port), url)
        assert code == 200 and body == body_of(url), url
    records = (x.logdir / "access.log").read_text().splitlines()
    assert len(records) <= 2 * 3 * len(urls), records


def test_carp_array_behind_haproxy_fetches_each_object_once(proxy_factory, haproxy_factory, nginx):
    members = [m for _, m in start_carp_array(proxy_factory, 3)]
    balancer = haproxy_factory(members)
    urls = {nginx.file(f"/plain/lb{k}.bin", os.urandom(800 + 31 * k)): k for k in range(20)}
    for url in list(urls) * 2:
        code, body = get_via(("127.0.0.1", balancer), url)
        assert code == 200 and body == (nginx.www / "plain" / f"lb{urls[url]}.bin").read_bytes(), url
    for url in urls:
        assert len(nginx.hits(url.split(str(nginx.port), 1)[1])) == 1, nginx.log()
