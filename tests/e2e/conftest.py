"""Shared fixtures for the end-to-end tests: they start the real binary.

`proxy_factory` starts `build/quarvelin -f` with a temporary configuration
and section file, a temporary log directory and a listener on a free
loopback port, waits until it accepts connections, and stops it at the end
of the test:

    def test_something(proxy_factory):
        proxy = proxy_factory()            # or proxy_factory("-d", "134217727")
        socket.create_connection(("127.0.0.1", proxy.port))
        proxy.wait_for_log("proxy hostname")
        assert proxy.stop() == 0
"""
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from origin import OriginServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "quarvelin"
ETC = ROOT / "etc"

# Written when the repository has no shipped file yet; both parse as XML.
PLACEHOLDER_SECTION = '<?xml version="1.0"?>\n<section/>\n'
PLACEHOLDER_CONFIG = '<?xml version="1.0"?>\n<quarvelin/>\n'


@pytest.fixture(scope="session")
def binary():
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build first (scripts/build.sh)")
    return BINARY


def run(binary, *args, timeout=10):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=timeout)


def accepts(port, host="127.0.0.1"):
    """Whether something accepts TCP connections on host:port now."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def free_port():
    """A loopback port that was free a moment ago (bind to port 0)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config_files(directory, config=None, section=None):
    """Writes quarvelin.xml and section.xml into `directory`: the given
    texts, else copies of the shipped etc/ files, else placeholders.
    Returns (config_path, section_path)."""
    directory = pathlib.Path(directory)
    paths = []
    for name, text, placeholder in (("quarvelin.xml", config, PLACEHOLDER_CONFIG),
                                    ("section.xml", section, PLACEHOLDER_SECTION)):
        path = directory / name
        if text is not None:
            path.write_text(text)
        elif (ETC / name).exists():
            shutil.copyfile(ETC / name, path)
        else:
            path.write_text(placeholder)
        paths.append(path)
    return tuple(paths)


def set_log_flush_interval(text, seconds):
    """The configuration `text` with the General section's log_flush_interval
    set to `seconds`, the field and the section added where missing."""
    field = f"<log_flush_interval>{seconds}</log_flush_interval>"
    if "<log_flush_interval>" in text:
        return re.sub(r"<log_flush_interval>[^<]*</log_flush_interval>", field, text)
    if re.search(r"<general\s*>", text):
        return re.sub(r"<general\s*>", lambda m: m.group(0) + field, text, count=1)
    if re.search(r"<general\s*/>", text):
        return re.sub(r"<general\s*/>", f"<general>{field}</general>", text, count=1)
    if re.search(r"<quarvelin\s*/>", text):
        return re.sub(r"<quarvelin\s*/>", f"<quarvelin><general>{field}</general></quarvelin>", text, count=1)
    return text.replace("</quarvelin>", f"<general>{field}</general></quarvelin>", 1)


def wait_until(predicate, timeout=10.0, step=0.05):
    """Polls `predicate` until it is true or `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


class Proxy:
    """A running foreground proxy. Attributes: port, proc, logdir, logfile,
    stdout_path, stderr_path, configfile, sectionfile. `prefix` is a command
    the proxy runs under (such as unshare), which execs it. `flush_interval`
    sets the General log_flush_interval in the configuration: 0, the
    default here, writes every log line at once, so that a test reads a
    request's record as soon as the response came; None keeps the
    configuration's own value."""

    def __init__(self, binary, workdir, args, config=None, section=None, prefix=(), flush_interval=0):
        self.logdir = pathlib.Path(workdir) / "logs"
        self.logdir.mkdir(parents=True, exist_ok=True)
        self.configfile, self.sectionfile = write_config_files(workdir, config, section)
        if flush_interval is not None:
            self.configfile.write_text(set_log_flush_interval(self.configfile.read_text(), flush_interval))
        self.port = free_port()
        self.logfile = self.logdir / "quarvelin.log"
        self.stdout_path = self.logdir / "stdout.txt"
        self.stderr_path = self.logdir / "stderr.txt"
        command = [*prefix, str(binary), "-f", "-c", str(self.configfile), "-s", str(self.sectionfile),
                   "-L", f"127.0.0.1:{self.port}", "-l", str(self.logfile),
                   "-a", str(self.logdir / "access.log"), "-e", str(self.logdir / "extended.log"),
                   "-r", str(self.logdir / "performance.log"), *args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def wait_ready(self, timeout=10.0):
        ok = wait_until(lambda: self.proc.poll() is not None or self.accepts(), timeout)
        if not ok or self.proc.poll() is not None:
            raise RuntimeError(f"proxy did not start (status {self.proc.poll()}):\n{self.output()}")

    def output(self):
        """Everything the proxy wrote: native log, standard output and error."""
        parts = []
        for path in (self.logfile, self.stdout_path, self.stderr_path):
            # A rotation renames the native log and the next line creates it
            # again, so it can vanish between listing and reading.
            try:
                parts.append(path.read_text(errors="replace"))
            except FileNotFoundError:
                pass
        return "\n".join(parts)

    def wait_for_log(self, text, timeout=10.0):
        """True once `text` shows in the proxy's output."""
        return wait_until(lambda: text in self.output(), timeout)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout` seconds. Returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        return self.proc.returncode


@pytest.fixture
def origin():
    """The loopback origin server (origin.OriginServer), stopped at the end."""
    server = OriginServer().start()
    yield server
    server.stop()


@pytest.fixture
def proxy_factory(binary, tmp_path):
    """Factory: proxy_factory(*extra_args, config=None, section=None) starts
    a foreground proxy and returns its Proxy once it accepts connections.
    Every proxy started is stopped when the test ends."""
    started = []

    def start(*args, config=None, section=None, wait=True, prefix=(), flush_interval=0):
        workdir = tmp_path / f"proxy{len(started)}"
        workdir.mkdir()
        proxy = Proxy(binary, workdir, args, config, section, prefix, flush_interval)
        started.append(proxy)
        if wait:
            proxy.wait_ready()
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


@pytest.fixture
def nginx_factory(tmp_path):
    """Factory: nginx_factory(extra="") starts nginx on a free loopback port
    serving the directory it returns, with `extra` added to its http block
    (say "gzip on;"). Returns (port, www directory); skips when nginx is
    not installed. Every nginx started is stopped by PID at the end."""
    # Imported here: the support modules import this file.
    from support.nginx import Nginx, need_nginx
    started = []

    def start(extra=""):
        need_nginx()
        server = Nginx(tmp_path / f"nginx{len(started)}", http=("access_log off;", "sendfile on;", extra)).start()
        started.append(server)
        return server.port, server.www

    yield start
    for server in started:
        server.stop()
