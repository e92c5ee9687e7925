"""End to end: configuration synchronisation. A slave (-M, -I, -S, -E)
follows a real master instance's "/xml", or a scripted master for the
answers a real one never gives (invalid XML, a document failing checks)."""
import http.client
import http.server
import os
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from conftest import ROOT, accepts, free_port, wait_until
from origin import OriginServer
from support.interface import PASSWORD, USER, add_profile, config_text, post
from support.proxy import DEBUG_AND_ALL, slave, xml_of

BASE = (ROOT / "etc" / "quarvelin.xml").read_text()
# Comments of four sections, each changed on the master.
MARKS = {"access": "Clients on this host", "cache": "Every object", "general": "Every request",
         "network": "Local clients"}


def master_text(base=BASE):
    for text in MARKS.values():
        base = base.replace(f"<comment>{text}</comment>", f"<comment>M-{text}</comment>")
    return base


def count(proxy, text):
    return proxy.output().count(text)


class ScriptedMaster:
    """A master answering "/xml" with a set status, body and Last-Modified,
    keeping the connection open afterwards (the length tells the end)."""

    def __init__(self):
        self.status, self.body = 200, b""
        self.last_modified = "Sun, 13 Dec 2026 08:00:00 GMT"
        master = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(master.status)
                self.send_header("Last-Modified", master.last_modified)
                self.send_header("Content-Length", str(len(master.body)))
                self.end_headers()
                self.wfile.write(master.body)
                self.close_connection = False  # even when asked to close

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def scripted_master():
    master = ScriptedMaster()
    yield master
    master.stop()


def test_change_on_master_reaches_slave_and_its_file_unchanged_master_loads_nothing(proxy_factory):
    master = proxy_factory(config=config_text())
    node = slave(proxy_factory, master.port)
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    assert add_profile(master, "from-the-master")[0] == 200
    assert wait_until(lambda: "from-the-master" in node.configfile.read_text(), timeout=6), node.output()
    # With the master unchanged, later attempts fetch but neither load nor save.
    saves = count(node, "synchronized local configuration file")
    mtime = node.configfile.stat().st_mtime_ns
    already = count(node, "already syncronized with")
    assert wait_until(lambda: count(node, "already syncronized with") >= already + 2, timeout=6)
    assert count(node, "synchronized local configuration file") == saves
    assert node.configfile.stat().st_mtime_ns == mtime


def master_credentials(tmp_path, monkeypatch):
    """The master's interface login in a private file named for the slaves."""
    secret = tmp_path / "master-credentials"
    secret.write_text(f"{USER}:{PASSWORD}\n")
    secret.chmod(0o600)
    monkeypatch.setenv("QUARVELIN_MASTER_CREDENTIALS_FILE", str(secret))
    return secret


def test_slave_sends_credentials_from_a_private_file_never_on_the_command_line(proxy_factory, tmp_path, monkeypatch):
    master = proxy_factory(config=config_text(login=True))
    secret = master_credentials(tmp_path, monkeypatch)
    node = slave(proxy_factory, master.port)
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    cmdline = (open(f"/proc/{node.proc.pid}/cmdline", "rb").read()).decode(errors="replace")
    assert PASSWORD not in cmdline and PASSWORD not in node.output()
    # A file others may read is refused: the master then answers 401.
    secret.chmod(0o644)
    other = slave(proxy_factory, master.port)
    assert other.wait_for_log("is open to others: not used", timeout=5)
    assert other.wait_for_log(f"127.0.0.1:{master.port} responded with 401", timeout=5)


def test_syncsections_takes_over_only_the_named_sections(proxy_factory):
    master = proxy_factory(config=master_text())
    node = slave(proxy_factory, master.port, "-S", "cache,GENERAL")
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    saved = node.configfile.read_text()
    for name, text in MARKS.items():
        expected = f"M-{text}" if name in ("cache", "general") else text
        assert f"<comment>{expected}</comment>" in saved, name
    assert "syncronized section: cache" in node.output()
    assert "syncronized section: access" not in node.output()


def test_nosyncsections_keeps_the_named_section(proxy_factory):
    master = proxy_factory(config=master_text())
    node = slave(proxy_factory, master.port, "-E", "access,network")
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    saved = node.configfile.read_text()
    assert "<comment>M-Every object</comment>" in saved
    assert "<comment>Clients on this host</comment>" in saved
    assert "<comment>Local clients</comment>" in saved


def test_master_answering_403_changes_nothing(proxy_factory, scripted_master):
    scripted_master.status, scripted_master.body = 403, b"no"
    node = slave(proxy_factory, scripted_master.port)
    before = node.configfile.read_text()
    assert node.wait_for_log(f"127.0.0.1:{scripted_master.port} responded with 403", timeout=5)
    assert node.wait_for_log("failed to syncronize with master")
    assert node.configfile.read_text() == before


def test_master_down_slave_keeps_its_file_and_logs_every_attempt(proxy_factory):
    port = free_port()
    node = slave(proxy_factory, port)
    before = node.configfile.read_text()
    assert wait_until(lambda: count(node, f"No Response from 127.0.0.1:{port}") >= 2, timeout=8), node.output()
    assert count(node, "failed to syncronize with master") >= 2
    assert node.configfile.read_text() == before
    assert node.accepts()


@pytest.mark.parametrize("body, logged", [
    (b"<quarvelin><cache>", "invalid data recieved from"),
    # Parses, but one section holds a value its field refuses: no section
    # takes the document over, not even the valid ones.
    (master_text().replace("<pool_size>32</pool_size>", "<pool_size>lots</pool_size>").encode(),
     "failed to syncronize section: general"),
])
def test_document_that_fails_leaves_every_section_as_it_was(proxy_factory, scripted_master, body, logged):
    scripted_master.body = body
    node = slave(proxy_factory, scripted_master.port)
    before = node.configfile.read_text()
    assert node.wait_for_log(logged, timeout=5), node.output()
    assert node.wait_for_log("failed to syncronize with master")
    assert node.configfile.read_text() == before
    # The running sections kept their values too, as the slave's own "/xml" shows.
    assert "<comment>Every object</comment>" in xml_of(node)
    # A good document afterwards is taken over.
    scripted_master.body = master_text().encode()
    scripted_master.last_modified = "Sun, 13 Dec 2026 08:30:00 GMT"
    assert wait_until(lambda: "M-Every object" in node.configfile.read_text(), timeout=6), node.output()


def test_reload_signal_makes_a_slave_synchronise_at_once(proxy_factory, scripted_master):
    scripted_master.body = BASE.encode()
    node = proxy_factory("-M", f"127.0.0.1:{scripted_master.port}", "-I", "3600", "-d", str(DEBUG_AND_ALL))
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    scripted_master.body = master_text().encode()
    scripted_master.last_modified = "Sun, 13 Dec 2026 08:30:00 GMT"
    node.signal(signal.SIGUSR2)
    assert node.wait_for_log("reload: this node follows its master: synchronising now")
    assert wait_until(lambda: "M-Every object" in node.configfile.read_text(), timeout=10), node.output()
    assert "<comment>M-Every object</comment>" in xml_of(node)


@pytest.mark.parametrize("args, taken", [
    ((), False),
    (("-S", "external,templates,cache"), True),
    (("-E", "cache"), False),
])
def test_sections_that_run_programs_are_taken_only_when_named(proxy_factory, args, taken):
    master = proxy_factory(config=master_text())
    node = slave(proxy_factory, master.port, *args)
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    for name in ("external", "templates"):
        assert (f"syncronized section: {name}" in node.output()) == taken, name


TLS_FRONT_CFG = """
global
    maxconn 64
defaults
    mode tcp
    timeout connect 1s
    timeout client 10s
    timeout server 10s
frontend master_tls
    bind 127.0.0.1:{port} ssl crt {pem}
    default_backend master
backend master
    server m 127.0.0.1:{master_port}
"""


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          timeout=60).stdout


@pytest.fixture
def tls_front(tmp_path):
    """Factory: tls_front(master_port) starts HAProxy terminating TLS for
    127.0.0.1 before the master, with a certificate from a throwaway
    authority. Returns (port, CA file, the certificate's SHA-256
    fingerprint); stopped by PID at the end of the test."""
    binary = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(binary):
        pytest.skip("haproxy is not installed")
    d = tmp_path / "tls"
    d.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test authority",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "master.key",
            "-out", "master.csr", cwd=d)
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "master.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "1", "-extfile", "san.ext", "-out", "master.pem", cwd=d)
    (d / "front.pem").write_text((d / "master.pem").read_text() + (d / "master.key").read_text())
    fingerprint = openssl("x509", "-noout", "-fingerprint", "-sha256", "-in", "master.pem", cwd=d)
    fingerprint = fingerprint.strip().split("=", 1)[1]
    started = []

    def start(master_port):
        port = free_port()
        conf = d / "haproxy.cfg"
        conf.write_text(TLS_FRONT_CFG.format(port=port, pem=d / "front.pem", master_port=master_port))
        proc = subprocess.Popen([binary, "-f", str(conf), "-db"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        assert wait_until(lambda: accepts(port), timeout=10), "haproxy did not start"
        return port, d / "ca.pem", fingerprint

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(10)


@pytest.mark.parametrize("trust, follows", [
    ("authority", True),
    ("fingerprint", True),
    (None, False),                 # a certificate nobody vouches for
    ("other fingerprint", False),
])
def test_https_master_is_followed_only_once_it_proved_who_it_is(proxy_factory, tls_front, tmp_path,
                                                                  monkeypatch, trust, follows):
    master = proxy_factory(config=config_text(login=True))
    port, ca, fingerprint = tls_front(master.port)
    if trust == "authority":
        monkeypatch.setenv("QUARVELIN_MASTER_CA_FILE", str(ca))
    elif trust == "fingerprint":
        monkeypatch.setenv("QUARVELIN_MASTER_FINGERPRINT", fingerprint)
    elif trust == "other fingerprint":
        monkeypatch.setenv("QUARVELIN_MASTER_FINGERPRINT", "AB:" * 31 + "CD")
    master_credentials(tmp_path, monkeypatch)
    node = proxy_factory("-M", f"https://127.0.0.1:{port}", "-I", "1", "-d", str(DEBUG_AND_ALL))
    if follows:
        assert node.wait_for_log("synchronized local configuration file", timeout=15), node.output()
        assert "credentials go over plain HTTP" not in node.output()
        return
    assert node.wait_for_log("certificate rejected", timeout=15), node.output()
    assert node.wait_for_log(f"No Response from 127.0.0.1:{port}", timeout=15)
    assert "synchronized local configuration file" not in node.output()


def test_credentials_over_plain_http_are_named_in_the_log(proxy_factory, tmp_path, monkeypatch):
    master = proxy_factory(config=config_text(login=True))
    master_credentials(tmp_path, monkeypatch)
    node = slave(proxy_factory, master.port)
    assert node.wait_for_log("the master's credentials go over plain HTTP", timeout=15), node.output()


def test_configuration_path_that_is_a_url_loads_from_the_master(proxy_factory):
    master = proxy_factory(config=master_text())
    url = f"http://127.0.0.1:{master.port}/quarvelin.invalid/xml"
    node = proxy_factory("-c", url)
    assert node.wait_for_log("proxy hostname")
    assert "<comment>M-Every object</comment>" in xml_of(node)


def test_configuration_loads_under_load_fail_no_request(proxy_factory):
    """50 keep-alive clients run requests through a slave while it loads its
    file through the "load" page and takes over master changes by sync."""
    master = proxy_factory(config=config_text())
    node = slave(proxy_factory, master.port)
    assert node.wait_for_log("synchronized local configuration file", timeout=5), node.output()
    origin = OriginServer().start()
    clients, per_client, size = 50, 30, 3000
    results, lock, start = [], threading.Lock(), threading.Barrier(clients + 1, timeout=20)

    def client():
        ok = failed = 0
        connection = http.client.HTTPConnection("127.0.0.1", node.port, timeout=20)
        start.wait()
        for _ in range(per_client):
            try:
                connection.request("GET", origin.url(f"/fixed/{size}"))
                answer = connection.getresponse()
                body = answer.read()
                if answer.status == 200 and len(body) == size:
                    ok += 1
                else:
                    failed += 1
            except (OSError, http.client.HTTPException):
                failed += 1
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", node.port, timeout=20)
        connection.close()
        with lock:
            results.append((ok, failed))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    try:
        for thread in threads:
            thread.start()
        start.wait()
        syncs_before = count(node, "synchronized local configuration file")
        # Loads run for as long as the clients do (bounded).
        loads_during = 0
        for round_no in range(100):
            if not any(thread.is_alive() for thread in threads):
                break
            _, _, body = post(node, "load", {"filename": str(node.configfile), "overwrite": "yes"})
            assert "File loaded" in body
            assert add_profile(master, f"under-load-{round_no}")[0] == 200
            loads_during += 1
        for thread in threads:
            thread.join(timeout=120)
        assert not any(thread.is_alive() for thread in threads)
    finally:
        origin.stop()
    assert sum(ok for ok, _ in results) == clients * per_client
    assert sum(failed for _, failed in results) == 0
    assert loads_during >= 2, "the loads overlapped the requests"
    assert wait_until(lambda: count(node, "synchronized local configuration file") > syncs_before, timeout=5)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_silent_master_holds_the_start_up_no_longer_than_the_connect_time_out(proxy_factory, origin, scheme):
    """A master that takes the connection and never answers (a listener
    that never accepts: the kernel completes the handshake) is given the
    connect time-out (10 s) at start-up, not the minute a response (or a TLS
    handshake) is given otherwise: the slave starts with its own file,
    serves, and logs the failed attempt."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        node = proxy_factory("-M", f"{scheme}://127.0.0.1:{port}", "-I", "60", "-d", str(DEBUG_AND_ALL),
                             wait=False)
        node.wait_ready(timeout=40)
        assert node.wait_for_log(f"No Response from 127.0.0.1:{port}"), node.output()
        assert node.wait_for_log("failed to syncronize with master")
        assert node.wait_for_log("starting with the local configuration; the master is tried again in 60 seconds")
        served = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                 "--noproxy", "", "--proxy", f"http://127.0.0.1:{node.port}",
                                 origin.url("/fixed/10")], capture_output=True, text=True, timeout=20)
        assert served.stdout == "200", node.output()
