"""End to end: SIGUSR2 re-reads the configuration file of a running proxy.
A file that passes the check is put in force without dropping a
connection; one that fails keeps the running configuration and logs each
problem once, with its place."""
import http.client
import signal
import threading

import pytest

from conftest import free_port, wait_until
from support.config import config_with, url_filter
from support.nginx import Nginx, need_nginx

BODY = bytes(range(256)) * 64  # 16 KiB, every byte value
CLIENTS = 50
GOOD_RELOADS = 20
REQUESTS_PER_CLIENT_MAX = 5000  # a bound on each client's loop
RELOADED = "reload: configuration reloaded from"
REFUSED = "was not loaded; the running configuration stays in force"


@pytest.fixture
def origin_nginx(tmp_path):
    """nginx serving /file (BODY) and the probe paths, with room for every
    client's connection."""
    need_nginx()
    server = Nginx(tmp_path / "nginx", workers=512)
    (server.www / "file").write_bytes(BODY)
    for i in range(-1, GOOD_RELOADS):
        (server.www / f"probe-{i}").write_bytes(b"probe")
    server.start()
    yield server
    server.stop()


def blocking(i, port):
    """The configuration whose URL filter blocks the path /probe-<i>."""
    return config_with(port, {"url-filtering": url_filter(deny=[{"file": f"^/probe-{i}$"}])})


def blocked(proxy, origin, i):
    """Whether the proxy answers /probe-<i> with its blocked page."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    try:
        conn.request("GET", f"http://127.0.0.1:{origin.port}/probe-{i}")
        response = response_read(conn)
        return response.getheader("X-Template") == "blocked"
    finally:
        conn.close()


def response_read(conn):
    response = conn.getresponse()
    response.body = response.read()
    return response


def native_log(proxy):
    """The native log alone (the foreground proxy echoes it on its output)."""
    return proxy.logfile.read_text(errors="replace")


def reload_and_wait(proxy, line, count):
    """Sends SIGUSR2 and waits for the `count`th `line` in the native log."""
    proxy.signal(signal.SIGUSR2)
    assert wait_until(lambda: native_log(proxy).count(line) >= count, 30), native_log(proxy)[-3000:]


class Client(threading.Thread):
    """One keep-alive client fetching /file until told to stop; every
    response must be a whole 200 with the file's exact bytes."""

    def __init__(self, proxy_port, origin_port, stop):
        super().__init__(daemon=True)
        self.proxy_port, self.url, self.stop = proxy_port, f"http://127.0.0.1:{origin_port}/file", stop
        self.done, self.failures, self.connections = 0, [], 0

    def run(self):
        conn = None
        while not self.stop.is_set() and self.done < REQUESTS_PER_CLIENT_MAX:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.proxy_port, timeout=20)
                self.connections += 1
            try:
                conn.request("GET", self.url)
                response = response_read(conn)
            except (OSError, http.client.HTTPException) as error:
                self.failures.append(repr(error))
                conn.close()
                conn = None
                continue
            if response.status != 200 or response.body != BODY:
                self.failures.append(f"{response.status} with {len(response.body)} bytes")
            self.done += 1
            if response.will_close:  # the proxy ended the connection itself
                conn.close()
                conn = None
        if conn is not None:
            conn.close()


def test_reloads_under_load_change_the_filter_and_a_bad_file_changes_nothing(proxy_factory, origin_nginx):
    port = free_port()
    proxy = proxy_factory(config=blocking(-1, port))
    assert blocked(proxy, origin_nginx, -1)
    stop = threading.Event()
    clients = [Client(proxy.port, origin_nginx.port, stop) for _ in range(CLIENTS)]
    for client in clients:
        client.start()
    try:
        assert wait_until(lambda: all(c.done > 0 for c in clients), 30)
        bad_files = (
            blocking(GOOD_RELOADS, port).replace("<ctimeout>30</ctimeout>", "<ctimeout>soon</ctimeout>"),
            blocking(GOOD_RELOADS, port).replace("</quarvelin>", ""),
            config_with(port, {"url-filtering": url_filter(deny=[{"file": "^/probe-(["}])}),
        )
        for i in range(GOOD_RELOADS):
            proxy.configfile.write_text(blocking(i, port))
            reload_and_wait(proxy, RELOADED, i + 1)
            assert blocked(proxy, origin_nginx, i)
            assert not blocked(proxy, origin_nginx, i - 1)
            # A bad file in between: the filter of this round stays.
            proxy.configfile.write_text(bad_files[i % len(bad_files)])
            reload_and_wait(proxy, REFUSED, i + 1)
            assert blocked(proxy, origin_nginx, i)
    finally:
        stop.set()
        for client in clients:
            client.join(60)
    failures = [f for client in clients for f in client.failures]
    assert failures == []
    assert all(client.connections == 1 for client in clients), [c.connections for c in clients]
    assert native_log(proxy).count(RELOADED) == GOOD_RELOADS
    assert proxy.proc.poll() is None


@pytest.mark.parametrize("change, problems", [
    pytest.param(lambda text: text.replace("<ctimeout>30</ctimeout>", "<ctimeout>soon</ctimeout>", 1)
                 .replace("<enabled>true</enabled><comment></comment><groups></groups><profiles></profiles>"
                          "<host></host><file>^/probe-0$",
                          "<enabled>maybe</enabled><comment></comment><groups></groups><profiles></profiles>"
                          "<host></host><file>^/probe-0$", 1),
                 ['section general, entry entry 1, field ctimeout: must be an integer, but it is given value "soon"',
                  'section url-filtering, entry deny 1, field enabled: must be true or false, but it is given '
                  'value "maybe"'],
                 id="flawed-values"),
    pytest.param(lambda text: text.replace("</quarvelin>", ""),
                 ["not a well-formed XML document"], id="broken-xml"),
    pytest.param(lambda text: text.replace("^/probe-0$", "^/probe-(["),
                 ['field file: the pattern "^/probe-([" does not compile'], id="pattern"),
])
def test_a_refused_file_logs_each_problem_once_and_keeps_the_running_configuration(
        proxy_factory, origin_nginx, change, problems):
    port = free_port()
    proxy = proxy_factory(config=blocking(0, port))
    good = proxy.configfile.read_text()
    proxy.configfile.write_text(change(good))
    reload_and_wait(proxy, REFUSED, 1)
    log = native_log(proxy)
    for problem in problems:
        assert log.count(problem) == 1, log[-3000:]
    # The problems name the file the administrator wrote, nothing else.
    assert "/proc/self" not in log
    assert RELOADED not in log
    assert blocked(proxy, origin_nginx, 0)
    # Mended, the same file is taken.
    proxy.configfile.write_text(good.replace("^/probe-0$", "^/probe-1$"))
    reload_and_wait(proxy, RELOADED, 1)
    assert blocked(proxy, origin_nginx, 1) and not blocked(proxy, origin_nginx, 0)


def test_a_vanished_file_is_reported_and_changes_nothing(proxy_factory, origin_nginx):
    proxy = proxy_factory(config=blocking(0, free_port()))
    proxy.configfile.unlink()
    reload_and_wait(proxy, REFUSED, 1)
    assert f"reload: configuration file {proxy.configfile}: " in proxy.output()
    assert blocked(proxy, origin_nginx, 0)
