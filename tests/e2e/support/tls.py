"""TLS for the HTTPS tests: test authorities and certificates made with the
openssl command line, nginx serving TLS with them, Chromium's NSS store
holding an authority, ClientHello messages built byte by byte (for hostile
hellos), tunnels through the proxy read until the proxy decides, and the
HTTPS tests' own site (nginx with a page, pictures, a keyword page, a
denied path, the clamd test file and a large file) and proxy configuration.

Every name the proxy must resolve is "localhost" (the origin certificates
name it, and 127.0.0.1 as an address): the proxy resolves it from the
system's hosts file, which the tests leave alone. Other names
(www.inspect.test, blocked.test) only ever travel in a hello, to an origin
the CONNECT names by its address."""
import os
import socket
import struct
import subprocess
import time
import zlib
from types import SimpleNamespace

import pytest

from conftest import free_port, wait_until
from support.clamd import BAD, clamav_section
from support.clients import curl_response
from support.config import config_with, entry_xml, url_filter
from support.nginx import Nginx, need_nginx
from support.proxy import ALL_LEVELS, PipelineProxy, access_fields

OPENSSL = "openssl"
CERTUTIL = "certutil"
# What the good origin certificate names.
GOOD_NAMES = ("DNS:www.inspect.test", "DNS:localhost", "IP:127.0.0.1")


def openssl(*args, cwd=None):
    return subprocess.run([OPENSSL, *map(str, args)], check=True, capture_output=True, timeout=60, cwd=cwd)


def new_key(path):
    """A P-256 key (quick to make), readable by its owner only."""
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)
    return path


class Authority:
    """A test certificate authority in `directory`: `cert` and `key` (mode
    0600) are PEM files; issue() signs server certificates."""

    def __init__(self, directory, name):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.key = new_key(self.dir / f"{name}.key")
        self.cert = self.dir / f"{name}.pem"
        openssl("req", "-x509", "-new", "-key", self.key, "-days", "30", "-subj", f"/O=Quarvelin tests/CN={name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", self.cert)

    def issue(self, stem, names, days=7):
        """(certificate, key) for the subject alternative names `names`
        ("DNS:x", "IP:a"); a negative `days` makes one that has expired."""
        key = new_key(self.dir / f"{stem}.key")
        csr = self.dir / f"{stem}.csr"
        cert = self.dir / f"{stem}.pem"
        ext = self.dir / f"{stem}.ext"
        ext.write_text(f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-new", "-key", key, "-subj", f"/CN={names[0].split(':', 1)[1]}", "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                "-days", days, "-extfile", ext, "-out", cert)
        return cert, key


def self_signed(directory, stem, names):
    """(certificate, key) of a certificate that signs itself."""
    key = new_key(directory / f"{stem}.key")
    cert = directory / f"{stem}.pem"
    openssl("req", "-x509", "-new", "-key", key, "-days", "7", "-subj", f"/CN={names[0].split(':', 1)[1]}",
            "-addext", f"subjectAltName={','.join(names)}", "-out", cert)
    return cert, key


class TlsNginx(Nginx):
    """nginx serving `base`/www over TLS on 127.0.0.1 with (certificate,
    key) `pair`."""

    def __init__(self, base, pair, http=("access_log off;",), server=()):
        need_nginx()
        super().__init__(base, workers=128, http=http, server=server, tls=pair)

    def url(self, path, host="localhost"):
        return f"https://{host}:{self.port}{path}"


# ------------------------------------------------------------- Chromium


def nss_home(directory, ca_cert, nickname="quarvelin-test"):
    """A home directory whose NSS store (what Chromium reads on Linux)
    trusts `ca_cert` to issue server certificates."""
    nssdb = directory / ".pki" / "nssdb"
    nssdb.mkdir(parents=True, exist_ok=True)
    subprocess.run([CERTUTIL, "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True, capture_output=True,
                   timeout=30)
    subprocess.run([CERTUTIL, "-d", f"sql:{nssdb}", "-A", "-t", "C,,", "-n", nickname, "-i", str(ca_cert)],
                   check=True, capture_output=True, timeout=30)
    return directory


# ------------------------------------------------------- hellos by hand

SNI, SUPPORTED_GROUPS, SIGNATURE_ALGORITHMS, PADDING, SUPPORTED_VERSIONS, KEY_SHARE = 0, 10, 13, 21, 43, 51


def extension(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


def sni_extension(name):
    """The server_name extension with one host_name entry of raw bytes."""
    entry = b"\x00" + struct.pack(">H", len(name)) + name
    return extension(SNI, struct.pack(">H", len(entry)) + entry)


def client_hello(name=None, extensions_size=0):
    """A TLS 1.3 ClientHello an origin can answer: its handshake message
    (without record framing). `name`: the server name's raw bytes, or
    None for a hello without one; `extensions_size`: a padding extension
    fills the extension block to that many bytes (at most 65535, what its
    length field holds)."""
    exts = b""
    if name is not None:
        exts += sni_extension(name)
    exts += extension(SUPPORTED_VERSIONS, b"\x04\x03\x04\x03\x03")
    exts += extension(SUPPORTED_GROUPS, struct.pack(">HHH", 4, 0x001D, 0x0017))
    exts += extension(SIGNATURE_ALGORITHMS, struct.pack(">HHHHH", 8, 0x0403, 0x0804, 0x0401, 0x0503))
    exts += extension(KEY_SHARE, struct.pack(">HHH", 36, 0x001D, 32) + os.urandom(32))
    if extensions_size:
        exts += extension(PADDING, bytes(extensions_size - len(exts) - 4))
    suites = struct.pack(">H", 8) + struct.pack(">HHHH", 0x1301, 0x1302, 0xC02F, 0xC02B)
    body = b"\x03\x03" + os.urandom(32) + b"\x00" + suites + b"\x01\x00" + struct.pack(">H", len(exts)) + exts
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def records(message, size=16384):
    """`message` framed as handshake records of at most `size` bytes."""
    out = b""
    for at in range(0, len(message), size):
        part = message[at:at + size]
        out += b"\x16\x03\x01" + struct.pack(">H", len(part)) + part
    return out


# ---------------------------------------------------------- tunnels


def open_tunnel(proxy_port, target, timeout=10):
    """A connection to the proxy with the tunnel to `target` ("host:port")
    confirmed; returns (socket, bytes that came after the confirmation)."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    for _ in range(1000):
        if b"\r\n\r\n" in head:
            break
        more = s.recv(4096)
        assert more, f"closed before the tunnel opened: {head!r}"
        head += more
    head, _, rest = head.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") or head.startswith(b"HTTP/1.0 200 "), head
    return s, rest


REFUSED, RELAYED, WAITING = "refused", "relayed", "waiting"


def outcome(sock, rest=b"", timeout=10):
    """What became of what the client sent: REFUSED (the proxy closed with
    not a byte from the origin), RELAYED (the origin's answer came
    through), or WAITING (nothing either way within `timeout`)."""
    if rest:
        return RELAYED
    sock.settimeout(timeout)
    try:
        data = sock.recv(65536)
    except socket.timeout:
        return WAITING
    except ConnectionResetError:
        return REFUSED
    return RELAYED if data else REFUSED


def send_slowly(sock, data, seconds_per_byte=1.0, most=15, done=lambda: False):
    """Sends `data` a byte at a time, one every `seconds_per_byte`, at most
    `most` bytes, stopping early once the proxy closes the connection or
    `done()` holds. Returns how many bytes went out."""
    sent = 0
    for byte in data[:most]:
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return sent
        sent += 1
        sock.settimeout(seconds_per_byte)
        try:
            if sock.recv(65536) == b"":
                return sent
        except socket.timeout:
            pass
        except OSError:
            return sent
        if done():
            return sent
    return sent


def read_all(sock, timeout=10):
    """Everything until the peer closes (bounded by `timeout` a read)."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + 4 * timeout
    while time.monotonic() < deadline:
        try:
            more = sock.recv(65536)
        except OSError:  # a time-out, a reset, or TLS cut short
            break
        if not more:
            break
        data += more
    return data


# ------------------------------------- the HTTPS tests' site and proxy


def png(width, height):
    """A small valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x20\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PAGE_TITLE = "Inspected page"
PAGE = (f'<html><head><title>{PAGE_TITLE}</title></head><body><p>A page with pictures.</p>'
        '<img id="one" src="/one.png"><img id="two" src="/img/two.png"></body></html>').encode()
KEYWORD_PAGE = b"<html><body>" + b"<p>Ordinary text.</p>" * 200 + b"<p>casino</p></body></html>"
BIG = os.urandom(4 << 20)
FILES = {
    "index.html": PAGE,
    "one.png": png(16, 12),
    "img/two.png": png(7, 9),
    "keywords.html": KEYWORD_PAGE,
    "blocked/page.html": b"<html><body>never shown</body></html>",
    "bad.bin": BAD,
    "big.bin": BIG,
}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The origin authority (signs nginx's certificates; the proxy trusts
    it through origin_ca_file), the proxy's inspection authority, and the
    origin certificates: good, expired, for another name, self-signed."""
    base = tmp_path_factory.mktemp("pki")
    origin_ca = Authority(base / "origin", "origin-ca")
    inspect_ca = Authority(base / "inspect", "inspect-ca")
    return SimpleNamespace(
        origin=origin_ca, inspect=inspect_ca,
        good=origin_ca.issue("good", GOOD_NAMES),
        expired=origin_ca.issue("expired", GOOD_NAMES, days=-1),
        wrong_name=origin_ca.issue("wrong", ("DNS:wrong.test",)),
        self_signed=self_signed(base / "origin", "self", GOOD_NAMES))


@pytest.fixture(scope="module")
def site(tmp_path_factory, pki):
    """nginx serving FILES over TLS with the good certificate."""
    server = TlsNginx(tmp_path_factory.mktemp("site"), pki.good)
    for name, data in FILES.items():
        (server.www / name).parent.mkdir(parents=True, exist_ok=True)
        (server.www / name).write_bytes(data)
    server.start()
    yield server
    server.stop()


# ------------------------------------------------------------------ proxy

# What the URL filter denies: a site by its name, and a path of the test site.
DENY = [{"host": r"^blocked\.test$"}, {"host": r"^localhost$", "file": r"^/blocked/"}]


def inspection(pki, enabled=True, inspect=({"hosts": "*"},), never=(), **settings):
    """The inspection section: the global fields in their order, then the
    inspect and never entries."""
    values = {"enabled": enabled, "check_server_name": True, "name_mismatch": "check", "hello_timeout": 10,
              "ca_certificate": pki.inspect.cert, "ca_key": pki.inspect.key, "origin_ca_file": pki.origin.cert,
              "certificate_cache": 1000, "certificate_days": 7}
    values.update(settings)
    body = "".join(f"<{k}>{str(v).lower() if isinstance(v, bool) else v}</{k}>" for k, v in values.items())
    body += "".join(entry_xml("https-inspection", "inspect", **e) for e in inspect)
    body += "".join(entry_xml("https-inspection", "never", **e) for e in never)
    return body


def https_config(pki, clamd_port=None, **settings):
    """The shipped configuration with CONNECT to every port, the URL filter
    denying blocked.test and /blocked/ on localhost, the keyword filter
    (one word scores over the threshold), clamd when given, and the
    inspection section with `settings`."""
    keywords = ("<enabled>true</enabled><threshold>10</threshold><template/>"
                + entry_xml("keywords-filtering", "keyword", keyword="casino", score="20"))
    sections = {"url-filtering": url_filter(deny=DENY), "keywords-filtering": keywords,
                "https-inspection": inspection(pki, **settings)}
    if clamd_port:
        sections["clamav"] = clamav_section(clamd_port)
    text = config_with(free_port(), sections)
    assert "<cportrange>443</cportrange>" in text
    return text.replace("<cportrange>443</cportrange>", "<cportrange/>")


def https_proxy(proxy_factory, pki, **settings):
    """A proxy running https_config(pki, **settings)."""
    return PipelineProxy(proxy_factory("-d", str(ALL_LEVELS), config=https_config(pki, **settings)))


def tunnel_url(host, port):
    """How the access log names a tunnel to host:port."""
    return f"{host}:{port}"


def connect_records(proxy, count=1):
    """The access records of CONNECT requests, once `count` are written."""
    wait_until(lambda: len([r for r in proxy.access_lines() if " CONNECT " in r]) >= count, 10)
    return [access_fields(r) for r in proxy.access_lines() if " CONNECT " in r]


def curl_https(proxy, url, cacert, *extra, timeout=30):
    """(curl's exit code, status, headers, body) of `url` through the
    proxy, trusting `cacert` for the server's certificate."""
    cmd = ["curl", "-s", "--suppress-connect-headers", "-D", "-", "-o", "-", "--max-time", str(timeout),
           "--cacert", str(cacert), "-x", f"http://127.0.0.1:{proxy.port}", *extra, url]
    done = subprocess.run(cmd, capture_output=True, timeout=timeout + 10)
    return (done.returncode, *curl_response(done.stdout))


def still_serves(proxy, site, pki):
    """The proxy tunnels a real client's request after whatever came before."""
    code, status, _, body = curl_https(proxy, site.url("/index.html", "127.0.0.1"), pki.origin.cert)
    assert (code, status, body) == (0, 200, PAGE)
