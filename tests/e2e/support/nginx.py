"""nginx as an origin server on loopback: one configuration for every test
file (the flavours differ only in the directives added to the http and
server blocks, the listening addresses and the connection count), a server
started in the foreground and stopped by its PID, and the fixtures that
several test files share."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import free_port, wait_until

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TEMP_PATHS = (("client_body", "body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"), ("uwsgi", "uwsgi"),
              ("scgi", "scgi"))


def need_nginx():
    if not os.path.exists(NGINX):
        pytest.skip("nginx is not installed")


def nginx_conf(base, port, workers=64, http=("access_log off;",), server=(), listen=("127.0.0.1",), tls=None):
    """The configuration of a foreground nginx serving `base`/www on `port`
    of each address in `listen` ("[::1]" for IPv6), with its PID file, error
    log and temporary files under `base`. `http` and `server` are the
    directives added to those blocks; `tls`, a (certificate, key) pair of
    PEM files, makes it serve TLS with them."""
    lines = ["daemon off;", "master_process off;", f"pid {base}/nginx.pid;", f"error_log {base}/error.log;",
             f"events {{ worker_connections {workers}; }}", "http {"]
    lines += [f"    {directive}" for directive in http if directive]
    lines += [f"    {kind}_temp_path {base}/{folder};" for kind, folder in TEMP_PATHS]
    lines.append("    server {")
    lines += [f"        listen {address}:{port}{' ssl' if tls else ''};" for address in listen]
    if tls:
        lines += [f"        ssl_certificate {tls[0]};", f"        ssl_certificate_key {tls[1]};"]
    lines.append(f"        root {base}/www;")
    lines += [f"        {directive}" for directive in server if directive]
    lines += ["    }", "}", ""]
    return "\n".join(lines)


class Nginx:
    """One nginx on a free port, configured by nginx_conf(**conf) in `base`;
    `probe` is the address that tells it accepts connections."""

    def __init__(self, base, probe="127.0.0.1", **conf):
        self.tmp = base
        self.www = base / "www"
        self.www.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.probe = probe
        self.proc = None
        (base / "nginx.conf").write_text(nginx_conf(base, self.port, **conf))

    def accepts(self):
        try:
            socket.create_connection((self.probe, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def start(self):
        self.proc = subprocess.Popen([NGINX, "-c", str(self.tmp / "nginx.conf"), "-p", str(self.tmp)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.proc.poll() is not None or self.accepts(), 10) or self.proc.poll() is not None:
            pytest.fail("nginx did not start: " + (self.tmp / "error.log").read_text(errors="replace"))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


# The cache tests' origin: each folder answers with its own caching headers.
CACHE_LOCATIONS = {
    "private": "add_header Cache-Control private;",
    "nostore": "add_header Cache-Control no-store;",
    "cookie": 'add_header Set-Cookie "id=secret";',
    "cookiepublic": 'add_header Set-Cookie "id=secret"; add_header Cache-Control public;',
    "public": "add_header Cache-Control public;",
    "vary": "add_header Vary Accept-Language;",
    "varystar": 'add_header Vary "*";',
    "short": 'add_header Cache-Control "max-age=1";',
    "mustrevalidate": 'add_header Cache-Control "max-age=1, must-revalidate";',
    "smaxage": 'add_header Cache-Control "s-maxage=1";',
    "maxage0": 'add_header Cache-Control "max-age=0";',
    "slow": "limit_rate 256k;",
}
DIRS = ("plain", *CACHE_LOCATIONS)


class CacheOrigin(Nginx):
    """nginx logging every request it answers (with the If-Modified-Since
    and Authorization it saw), so a test can tell how often the proxy went
    to the origin; the folders of DIRS answer with their caching headers."""

    def __init__(self, base):
        log_format = """log_format qv '$request_uri $status "$http_if_modified_since" "$http_authorization"';"""
        super().__init__(base, workers=256, http=(log_format, f"access_log {base}/access.log qv;"),
                         server=[f"location /{name}/ {{ {rule} }}" for name, rule in CACHE_LOCATIONS.items()])
        for d in DIRS:
            (self.www / d).mkdir(parents=True, exist_ok=True)

    def file(self, path, data):
        """Serves `data` at `path`, last modified an hour ago (freshness by
        Last-Modified needs some age)."""
        target = self.www / path.lstrip("/")
        target.write_bytes(data)
        past = time.time() - 3600
        os.utime(target, (past, past))
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        """(uri, status, if-modified-since, authorization) per request."""
        path = self.tmp / "access.log"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            uri, status, rest = line.split(" ", 2)
            ims, auth = rest[1:-1].split('" "')
            out.append((uri, int(status), ims, auth))
        return out

    def hits(self, uri):
        return [r for r in self.log() if r[0] == uri]


@pytest.fixture(name="nginx")
def cache_nginx(tmp_path):
    """The fixture `nginx` of the cache tests: a running CacheOrigin."""
    need_nginx()
    server = CacheOrigin(tmp_path / "nginx").start()
    yield server
    server.stop()


@pytest.fixture(name="nginx")
def plain_nginx(nginx_factory):
    """The fixture `nginx` of the exchange tests: (port, www) of a plain nginx."""
    return nginx_factory()


def serve_page(nginx, links_html, name="page.html"):
    """An HTML page on the cache origin whose head holds `links_html`; returns its URL."""
    return nginx.file(f"/plain/{name}", f"<html><head>{links_html}</head><body>hi</body></html>".encode())
