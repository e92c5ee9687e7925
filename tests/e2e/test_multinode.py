"""End to end: several nodes as one service. A master and two slaves
behind HAProxy (TCP mode, health checks): requests through the balancer,
a master change reaching every slave's file, a node stopped and started
again, and a slave restarted while the master is down."""
import os
import shutil
import socket
import subprocess

import pytest

from conftest import free_port, wait_until
from origin import OriginServer
from test_admin import add_profile, config_text
from test_config_sync import slave, xml_of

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
    """Factory: haproxy_factory([node ports]) starts HAProxy in front of the
    nodes and returns its port; stopped by PID at the end of the test."""
    binary = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(binary):
        pytest.skip("haproxy is not installed")
    started = []

    def start(ports):
        port = free_port()
        servers = "\n".join(f"    server q{i} 127.0.0.1:{p} check inter 300 fall 1 rise 1"
                            for i, p in enumerate(ports))
        conf = tmp_path / f"haproxy{len(started)}.cfg"
        conf.write_text(HAPROXY_CFG.format(port=port, servers=servers))
        proc = subprocess.Popen([binary, "-f", str(conf), "-db"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        assert wait_until(lambda: _accepts(port), timeout=10), "haproxy did not start"
        return port

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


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
