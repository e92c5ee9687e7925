"""End to end: the FTP gateway against a real vsftpd on a loopback port,
with curl as the HTTP client: files byte for byte, listings as HTML with
escaped names, passive mode that always connects to the control
connection's address, line breaks in the URL refused, passwords kept out
of the logs. Against a scripted hostile FTP server: a file's body framed
only by the server's SIZE answer, never by its listing, so that no byte
beyond it reaches a kept-alive client; a listing filter whose pattern
backtracks catastrophically stopped by its budget."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from conftest import free_port, wait_until
from hostile import HostileFtpServer
from support.clamd import BAD, SIGNATURE, clamav_section, is_virus_page
from support.clamd import clamd  # noqa: F401  (a fixture)
from support.config import cache_config, config_with, entry_xml
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields, read_records

VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
BIG = os.urandom(5 << 20)
# A name a listing must never render as markup.
HOSTILE_NAME = "<b>bold<i>&amp;\"q\".txt"


class Vsftpd:
    """A foreground vsftpd on a loopback port serving an anonymous area.
    `pasv_address` is what it announces in PASV replies."""

    def __init__(self, pasv_address="127.0.0.1", writable=False, files=None, ipv6=False):
        if not os.path.exists(VSFTPD):
            pytest.skip("vsftpd is not installed")
        # The anonymous area must be readable by vsftpd's unprivileged user.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qv-ftp-"))
        os.chmod(self.dir, 0o755)
        self.root = self.dir / "anon"
        (self.root / "pub" / "many").mkdir(parents=True)
        (self.dir / "empty").mkdir()
        (self.root / "pub" / "big.bin").write_bytes(BIG)
        (self.root / "pub" / HOSTILE_NAME).write_bytes(b"x")
        (self.root / "pub" / "name with blanks.txt").write_bytes(b"blanks\n")
        for i in range(300):
            (self.root / "pub" / "many" / f"file{i:03d}.txt").write_bytes(b"y" * i)
        for name, data in (files or {}).items():
            (self.root / "pub" / name).write_bytes(data)
        for path in self.root.rglob("*"):
            os.chmod(path, 0o755 if path.is_dir() else 0o644)
        os.chmod(self.root, 0o555)
        (self.root / "pub" / "incoming").mkdir()
        os.chmod(self.root / "pub" / "incoming", 0o777)
        write = ("write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                 "anon_other_write_enable=YES\nanon_umask=022\n") if writable else "write_enable=NO\n"
        self.port = free_port()
        low = free_port()
        conf = self.dir / "vsftpd.conf"
        conf.write_text(
            ("listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n" if ipv6 else
             "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n") +
            f"listen_port={self.port}\nbackground=NO\n"
            f"anonymous_enable=YES\nanon_root={self.root}\nno_anon_password=NO\n"
            "local_enable=NO\n" + write +
            # A range, not one port: a data connection of one request may
            # still hold a port while the next request's transfer opens.
            f"pasv_enable=YES\npasv_address={pasv_address}\npasv_min_port={low}\n"
            f"pasv_max_port={min(low + 31, 65535)}\n"
            "port_enable=YES\nseccomp_sandbox=NO\n"
            f"secure_chroot_dir={self.dir / 'empty'}\n"
            f"xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file={self.dir / 'vsftpd.log'}\n"
            "dual_log_enable=YES\nxferlog_std_format=NO\n"
            f"xferlog_file={self.dir / 'xfer.log'}\n")
        self.proc = subprocess.Popen([VSFTPD, str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "stderr.txt", "wb"))
        self.host = "::1" if ipv6 else "127.0.0.1"
        def accepts():
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_until(lambda: self.proc.poll() is not None or accepts(), 15) or self.proc.poll() is not None:
            pytest.fail("vsftpd did not start: " + self.log())

    def log(self):
        return "".join(p.read_text(errors="replace") for p in
                       (self.dir / "vsftpd.log", self.dir / "stderr.txt") if p.exists())

    def url(self, path):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{host}:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def vsftpd():
    server = Vsftpd()
    yield server
    server.stop()


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory("-d", str(DEBUG_AND_ALL), config=config_with(free_port(), {}))


def curl(proxy, url, *extra, timeout=60):
    """(status, headers text, body) through the proxy."""
    cmd = ["curl", "-s", "--noproxy", "", "--max-time", str(timeout), "-x", f"http://127.0.0.1:{proxy.port}",
           "-D", "-", "-o", "-", *extra, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 10).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    first = head.split(b"\r\n", 1)[0].split()
    return (int(first[1]) if len(first) > 1 else 0), head.decode("latin-1"), body


def test_file_arrives_byte_for_byte_and_is_logged(proxy, vsftpd):
    code, head, body = curl(proxy, vsftpd.url("/pub/big.bin"))
    assert code == 200 and body == BIG
    assert f"Content-Length: {len(BIG)}" in head and "Last-Modified:" in head
    # A second request on the same connection: the control connection is
    # pooled and logged in already.
    code, _, body = curl(proxy, vsftpd.url("/pub/name%20with%20blanks.txt"))
    assert code == 200 and body == b"blanks\n"
    path = proxy.logdir / "access.log"
    assert wait_until(lambda: len(read_records(path)) >= 2)
    record = access_fields(read_records(path)[0])
    assert record["status"] == "200" and record["url"].startswith("ftp://")
    assert proxy.logfile.read_text(errors="replace").count("FTP: sending username") == 1


def test_missing_file_gets_the_nofile_page(proxy, vsftpd):
    code, _, _ = curl(proxy, vsftpd.url("/pub/no-such-file"))
    assert code == 200  # the page goes out as a plain page; the log says 404
    path = proxy.logdir / "access.log"
    assert wait_until(lambda: read_records(path))
    assert access_fields(read_records(path)[-1])["status"] == "404"


def test_listing_is_html_with_escaped_names_and_sorting(proxy, vsftpd):
    code, head, _ = curl(proxy, vsftpd.url("/pub"))
    assert code == 302 and re.search(r"Location: ftp://127\.0\.0\.1:\d+/pub/", head)
    code, head, body = curl(proxy, vsftpd.url("/pub/"))
    page = body.decode()
    assert code == 200 and "text/html" in head
    assert f"Directory listing for ftp://127.0.0.1:{vsftpd.port}/pub/" in page
    assert "<b>bold" not in page and "&lt;b&gt;bold&lt;i&gt;&amp;amp;" in page
    assert "name with blanks.txt" in page and ">many/<" in page
    code, _, body = curl(proxy, vsftpd.url("/pub/many/?order=descending&field=size"))
    names = re.findall(r">(file\d+\.txt)<", body.decode())
    assert code == 200 and len(names) == 300
    assert names == [f"file{i:03d}.txt" for i in reversed(range(300))]
    code, _, body = curl(proxy, vsftpd.url("/pub/many/?action=rematch&argument=FILE00%5B0-4%5D"))
    assert code == 200 and re.findall(r">(file\d+\.txt)<", body.decode()) == [f"file00{i}.txt" for i in range(5)]


def test_misleading_pasv_address_does_not_move_the_data_connection(proxy_factory, tmp_path):
    # The server announces 127.0.0.2 but listens for data on 127.0.0.1 only;
    # EPSV, asked first, names no address at all. (The PASV address check
    # itself: test_hostile_passive_replies.)
    server = Vsftpd(pasv_address="127.0.0.2")
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=config_with(free_port(), {}))
        code, _, body = curl(proxy, server.url("/pub/big.bin"))
        assert code == 200 and body == BIG
        assert "EPSV" in server.log()
    finally:
        server.stop()


@pytest.mark.parametrize("path", ["/pub/x%0d%0aDELE%20big.bin", "/pub/%0aRMD%20many/", "/pub/a%0db"])
def test_line_breaks_in_the_url_are_refused(proxy, vsftpd, path):
    code, _, body = curl(proxy, vsftpd.url(path))
    assert code == 400 and b"Bad Request" in body
    assert "DELE" not in vsftpd.log() and "RMD" not in vsftpd.log()
    # The gateway still serves the next request.
    code, _, body = curl(proxy, vsftpd.url("/pub/name%20with%20blanks.txt"))
    assert code == 200 and body == b"blanks\n"


def test_password_is_masked_in_the_logs(proxy, vsftpd):
    secret = "Secret-Ftp-pw-9"
    code, _, body = curl(proxy, f"ftp://anonymous:{secret}@127.0.0.1:{vsftpd.port}/pub/name%20with%20blanks.txt")
    assert code == 200 and body == b"blanks\n"
    assert proxy.wait_for_log("FTP: sending password: ********")
    logs = proxy.output() + "".join(p.read_text(errors="replace") for p in proxy.logdir.iterdir())
    assert secret not in logs


def test_active_mode_carries_files_and_listings(proxy_factory, vsftpd):
    text = config_with(free_port(), {}).replace("<passive>true</passive>", "<passive>false</passive>", 1)
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
    code, _, body = curl(proxy, vsftpd.url("/pub/big.bin"))
    assert code == 200 and body == BIG
    code, _, body = curl(proxy, vsftpd.url("/pub/many/"))
    assert code == 200 and body.count(b">file") == 300
    assert proxy.wait_for_log("ftp: ftpport_create: 127,0,0,1,")
    assert "Entering Passive Mode" not in vsftpd.log()


def test_ftp_requests_are_counted_in_the_statistics(proxy, vsftpd):
    parser = pytest.importorskip("prometheus_client.parser")
    for path in ("/pub/name%20with%20blanks.txt", "/pub/"):
        assert curl(proxy, vsftpd.url(path))[0] == 200
    out = subprocess.run(["curl", "-s", "--noproxy", "", "--max-time", "10", "-x", f"http://127.0.0.1:{proxy.port}",
                          "http://quarvelin.invalid/metrics"], capture_output=True, timeout=20).stdout.decode()
    families = {f.name: f for f in parser.text_string_to_metric_families(out)}
    assert families["quarvelin_requests_ftp_requests"].samples[0].value == 2
    assert families["quarvelin_requests_http_requests"].samples[0].value == 0


def test_raw_command_shows_the_listing_as_sent(proxy, vsftpd):
    code, _, body = curl(proxy, f"ftp://xx--raw.127.0.0.1:{vsftpd.port}/pub/")
    page = body.decode()
    assert code == 200 and "Raw contents of" in page, page[:300]
    # The server's own LIST lines, escaped, not the rendered table.
    assert re.search(r"-rw-r--r--\s+1 \S+\s+\S+\s+7 .* name with blanks\.txt", page), page[:2000]
    assert "&lt;b&gt;bold" in page and "<b>bold" not in page
    assert 'class="list"' not in page


@pytest.fixture
def vsftpd6():
    """vsftpd on ::1, when the machine has IPv6 loopback."""
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    server = Vsftpd(ipv6=True)
    yield server
    server.stop()


@pytest.mark.parametrize("passive", [True, False], ids=["epsv", "eprt"])
def test_ipv6_server_works_in_both_modes(proxy_factory, vsftpd6, passive):
    text = config_with(free_port(), {})
    if not passive:
        text = text.replace("<passive>true</passive>", "<passive>false</passive>", 1)
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
    code, _, body = curl(proxy, vsftpd6.url("/pub/big.bin"))
    assert code == 200 and body == BIG
    code, _, body = curl(proxy, vsftpd6.url("/pub/many/"))
    assert code == 200 and body.count(b">file") == 300
    assert ("EPSV" if passive else "EPRT |2|::1|") in vsftpd6.log()


def test_anonymous_files_are_cached_and_revalidated_by_their_mdtm(proxy_factory):
    first, second = b"first version\n", b"second version, longer\n"
    server = Vsftpd(files={"cached.txt": first})
    stored = server.root / "pub" / "cached.txt"
    day_ago = time.time() - 86400  # fresh for a while by the cache's heuristic
    os.utime(stored, (day_ago, day_ago))
    try:
        proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=cache_config()))
        url = server.url("/pub/cached.txt")
        def retrieved():
            return server.log().count('"RETR /pub/cached.txt"')
        code, head, body = curl(proxy, url)
        assert (code, body) == (200, first) and "Last-Modified: " + time.strftime(
            "%a, %d %b %Y %H:%M:%S GMT", time.gmtime(int(day_ago))) in head, head
        code, head, body = curl(proxy, url)
        assert (code, body) == (200, first) and "X-Cache: HIT" in head and retrieved() == 1
        # Asked to revalidate: MDTM shows the same second, the copy is served.
        code, _, body = curl(proxy, url, "-H", "Cache-Control: no-cache")
        assert (code, body) == (200, first) and retrieved() == 1
        assert '"MDTM /pub/cached.txt"' in server.log()
        # Changed on the server: fetched again, and the new copy stored.
        stored.write_bytes(second)
        os.utime(stored, (day_ago + 1, day_ago + 1))
        code, _, body = curl(proxy, url, "-H", "Cache-Control: no-cache")
        assert (code, body) == (200, second) and retrieved() == 2
        code, _, body = curl(proxy, url)
        assert (code, body) == (200, second) and retrieved() == 2
        proxy.wait_records(5)
        # A record is written when its request ends, which may come after the
        # next request began (a hit sent while the object was still being
        # stored ends with the store): in the order the requests began.
        records = sorted((access_fields(line) for line in proxy.access_lines() if f" {url} " in line),
                         key=lambda f: (int(f["sec"]), int(f["ms"])))
        assert [r["cache"] for r in records] == ["TCP_MISS", "TCP_HIT", "TCP_REFRESH_HIT",
                                                 "TCP_REFRESH_MISS", "TCP_HIT"]
    finally:
        server.stop()


def test_files_of_a_named_user_are_never_cached(proxy_factory, hostile_ftp):
    server = hostile_ftp(listing=listing_line("f.bin", len(CONTENT)), files={"/f.bin": CONTENT},
                         sizes={"/f.bin": f"213 {len(CONTENT)}"})
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=cache_config())
    for _ in range(2):
        code, _, body = curl(proxy, f"ftp://bob:secret@127.0.0.1:{server.port}/f.bin")
        assert (code, body) == (200, CONTENT)
    assert [c for c, _ in server.commands].count("RETR") == 2


class HostileFtp:
    """A loopback FTP server that misbehaves after the greeting: endless
    continuation lines, or a silent control connection."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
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
                conn.settimeout(10)
                try:
                    if self.behaviour == "endless":
                        # A multi-line reply that never ends, until the proxy hangs up.
                        for _ in range(100000):
                            if self.stopping:
                                break
                            conn.sendall(b"220-still greeting you\r\n")
                    else:
                        conn.sendall(b"220 hello\r\n")
                        conn.recv(512)  # then silence
                        conn.recv(512)
                except OSError:
                    pass

    def stop(self):
        self.stopping = True
        self.thread.join(15)
        self.sock.close()


@pytest.mark.parametrize("behaviour", ["endless", "silent"])
def test_hostile_ftp_server_gets_an_error_page(proxy_factory, behaviour):
    server = HostileFtp(behaviour)
    try:
        text = config_with(free_port(), {}).replace("<timeout>60</timeout>\n        <username>",
                                                    "<timeout>2</timeout>\n        <username>", 1)
        assert "<timeout>2</timeout>" in text
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=text)
        for _ in range(2):  # the worker is free again for the next request
            code, _, _ = curl(proxy, f"ftp://127.0.0.1:{server.port}/file", timeout=40)
            assert code == 200
            path = proxy.logdir / "access.log"
        assert wait_until(lambda: len(read_records(path)) >= 2)
        assert all(access_fields(r)["status"] == "503" for r in read_records(path))
        assert proxy.wait_for_log("ftp: [IP:127.0.0.1] connection failed to 127.0.0.1")
    finally:
        server.stop()


def test_listing_form_changes_the_server_only_on_post_from_the_listing(proxy_factory):
    server = Vsftpd(writable=True)
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=config_with(free_port(), {}))
        listing = server.url("/pub/incoming/")
        made = server.root / "pub" / "incoming"
        # A link (GET) or a page elsewhere (foreign Referer) changes nothing.
        code, _, _ = curl(proxy, listing + "?action=mkdir&argument=byget")
        assert code == 200 and not (made / "byget").exists()
        code, _, _ = curl(proxy, listing, "-d", "action=mkdir&argument=foreign", "-e", "http://evil.test/")
        assert code == 403 and not (made / "foreign").exists()
        code, _, _ = curl(proxy, listing, "-d", "action=mkdir&argument=noreferer")
        assert code == 403 and not (made / "noreferer").exists()
        # The listing's own form works, and the page shows the result.
        code, _, body = curl(proxy, listing, "-d", "action=mkdir&argument=new%20dir", "-e", listing)
        assert code == 200 and (made / "new dir").is_dir() and b">new dir/<" in body
        code, _, body = curl(proxy, listing, "-d", "action=rename&filename=new%20dir&argument=renamed",
                             "-e", listing)
        assert code == 200 and (made / "renamed").is_dir() and not (made / "new dir").exists()
        code, _, body = curl(proxy, listing, "-d", "action=rmdir&filename=renamed", "-e", listing)
        assert code == 200 and not (made / "renamed").exists()
        # A line break in a form value never reaches the server.
        code, _, _ = curl(proxy, listing, "-d", "action=mkdir&argument=x%0d%0aDELE%20y", "-e", listing)
        assert code == 400 and "DELE" not in server.log()
    finally:
        server.stop()


# ---------------------------------------------------------------- response checks

CLEAN = os.urandom(256 << 10)
WORDY = b"<html><body>" + b"<p>filler text</p>\n" * 2000 + b"casino poker night</body></html>\n"


def filter_section(name, **lists):
    return ("<enabled>true</enabled><allow_first>false</allow_first><template/>" +
            "".join(entry_xml(name, sub, **e) for sub, entries in lists.items() for e in entries))


# (case, sections given the clamd port, refused file, its bytes, the extended log's reason)
CHECKS = [
    ("antivirus", lambda port: {"clamav": clamav_section(port)}, "bad.bin", BAD, f"{SIGNATURE} FOUND"),
    ("mime", lambda port: {"mime-filtering": filter_section("mime-filtering", deny=[{"mime": "^video/"}])},
     "film.mp4", CLEAN, "mime-filter video/mp4"),
    ("keywords", lambda port: {"keywords-filtering": "<enabled>true</enabled><threshold>10</threshold>"
                               "<template/>" + "".join(entry_xml("keywords-filtering", "keyword", keyword=k, score="6")
                                                       for k in ("casino", "poker"))},
     "page.html", WORDY, "keyword-filter 12"),
]


@pytest.mark.parametrize("case, sections, name, data, reason", CHECKS, ids=[c[0] for c in CHECKS])
def test_ftp_files_pass_the_response_checks(request, proxy_factory, case, sections, name, data, reason):
    clamd_port = request.getfixturevalue("clamd").port if case == "antivirus" else 0
    server = Vsftpd(files={name: data, "clean.bin": CLEAN})
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=config_with(free_port(), sections(clamd_port)))
        sent = 0

        def request_ended():
            # The client has its answer before the worker is done with the
            # control connection (the server's final reply is read after):
            # the next request would log in on a second one meanwhile.
            pooled = f"to pool: {server.host}:{server.port}"
            return wait_until(lambda: proxy.logfile.read_text(errors="replace").count(pooled) >= sent)

        for _ in range(2):  # the pooled control connection serves on after a refusal
            code, head, body = curl(proxy, server.url("/pub/" + name))
            sent += 1
            assert code == 200 and data[:64] not in body and len(body) < len(data), head
            if case == "antivirus":
                assert is_virus_page(body)
            else:
                assert "X-Template: blocked" in head, head
            assert request_ended()
            code, _, body = curl(proxy, server.url("/pub/clean.bin"))
            sent += 1
            assert code == 200 and body == CLEAN
            assert request_ended()
        # The refused transfers were aborted on one control connection, kept logged in.
        assert proxy.logfile.read_text(errors="replace").count("FTP: sending username") == 1
        path = proxy.logdir / "extended.log"
        assert wait_until(lambda: any(reason in line for line in read_records(path)))
        record = next(extended_fields(line) for line in read_records(path) if reason in line)
        assert record["status"] == "403" and record["url"].startswith("ftp://")
    finally:
        server.stop()


def test_download_limit_stops_an_ftp_file(proxy_factory):
    server = Vsftpd(files={"clean.bin": CLEAN})
    try:
        limit = entry_xml("limits", "limit", download_limit="100K")
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL),
                              config=config_with(free_port(), {"limits": "<enabled>true</enabled>" + limit}))
        code, head, body = curl(proxy, server.url("/pub/clean.bin"))
        assert code == 200 and "X-Template: downloadlimit" in head and CLEAN[:64] not in body, head
        assert proxy.wait_for_log("transfer would exceed transfer limit")
    finally:
        server.stop()


# ---------------------------------------------------------------- hostile FTP server

# A whole HTTP response, as a hostile FTP server appends it to a file so
# that a kept-alive client would take it for the answer to its next request.
SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nSMUGGLED"
CONTENT = b"content"
HONEST = b"honest answer\n"


def listing_line(name, size):
    return f"-rw-r--r--    1 ftp      ftp {size:>12} Jan 01  2020 {name}\r\n".encode()


class ProxyClient:
    """One kept-alive HTTP connection to the proxy, read by the framing
    the proxy announced and nothing else."""

    def __init__(self, proxy):
        self.sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
        self.reader = self.sock.makefile("rb")

    def close(self):
        self.reader.close()
        self.sock.close()

    def get(self, url):
        """(status, headers, body), or None when the proxy had closed the
        connection before answering."""
        try:
            self.sock.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            status = self.reader.readline()
        except OSError:
            return None
        if not status:
            return None
        headers = {}
        for line in iter(self.reader.readline, b"\r\n"):
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            body = self.reader.read(int(headers["content-length"]))
        else:
            body = self.reader.read()
        return int(status.split()[1]), headers, body

    def closed(self):
        """True when the proxy closes the connection now, without a byte."""
        try:
            return self.reader.read(1) == b""
        except OSError:
            return True


@pytest.fixture
def hostile_ftp():
    servers = []

    def start(**kwargs):
        servers.append(HostileFtpServer(**kwargs))
        return servers[-1]
    yield start
    for server in servers:
        server.stop()


def test_file_framed_by_size_keeps_the_client_connection(proxy, hostile_ftp):
    # The listing's number is wrong on purpose; SIZE tells the truth.
    server = hostile_ftp(listing=listing_line("f.bin", 99999) + listing_line("g.txt", 1),
                         files={"/f.bin": CONTENT, "/g.txt": HONEST},
                         sizes={"/f.bin": f"213 {len(CONTENT)}", "/g.txt": f"213 {len(HONEST)}"})
    client = ProxyClient(proxy)
    try:
        status, headers, body = client.get(server.url("/f.bin"))
        assert status == 200 and headers["content-length"] == str(len(CONTENT)) and body == CONTENT
        assert "connection" not in headers
        status, _, body = client.get(server.url("/g.txt"))  # the same client connection
        assert status == 200 and body == HONEST
    finally:
        client.close()


@pytest.mark.parametrize("size_reply, data, warning", [
    # More bytes than SIZE said: exactly the announced ones go out, then the
    # client connection closes, so the rest can never be a second answer.
    (f"213 {len(CONTENT)}", CONTENT + SMUGGLED, "brought more than its 7 bytes"),
    (f"213 {len(CONTENT)}  ", CONTENT + SMUGGLED, "brought more than its 7 bytes"),
    # Fewer: the client sees the connection close before the length.
    ("213 100", CONTENT, "ended before its 100 bytes"),
])
def test_data_other_than_its_size_closes_the_client(proxy, hostile_ftp, size_reply, data, warning):
    server = hostile_ftp(listing=listing_line("f.bin", len(CONTENT)) + listing_line("g.txt", len(HONEST)),
                         files={"/f.bin": data, "/g.txt": HONEST},
                         sizes={"/f.bin": size_reply, "/g.txt": f"213 {len(HONEST)}"})
    client = ProxyClient(proxy)
    try:
        status, headers, body = client.get(server.url("/f.bin"))
        assert status == 200 and headers["content-length"] == size_reply.split()[1]
        assert body == CONTENT
        assert client.closed()
        assert client.get(server.url("/g.txt")) is None
    finally:
        client.close()
    assert proxy.wait_for_log(warning)


@pytest.mark.parametrize("listed, size_reply", [
    ("1,234", None), ("abc", None), ("-1", None), ("18446744073709551616", None),
    (str(len(CONTENT)), None),  # a listing that tells the truth frames nothing either
    (str(len(CONTENT)), "213 1,234"), (str(len(CONTENT)), "213 -1"), (str(len(CONTENT)), "213 abc"),
    (str(len(CONTENT)), "213 18446744073709551616"), (str(len(CONTENT)), "550 not a plain file"),
])
def test_without_a_usable_size_the_body_ends_with_the_connection(proxy, hostile_ftp, listed, size_reply):
    sizes = {"/f.bin": size_reply} if size_reply else {}
    server = hostile_ftp(listing=listing_line("f.bin", listed), files={"/f.bin": CONTENT + SMUGGLED},
                         sizes=sizes)
    client = ProxyClient(proxy)
    try:
        status, headers, body = client.get(server.url("/f.bin"))
        assert status == 200 and "content-length" not in headers
        # A proxy-form request learns it as HTTP responses through the proxy say it.
        assert headers.get("connection", headers.get("proxy-connection")).lower() == "close"
        # Read to the close: the server's bytes are this body, not a response.
        assert body == CONTENT + SMUGGLED
        assert client.get(server.url("/f.bin")) is None
    finally:
        client.close()
    assert ("SIZE", "/f.bin") in server.commands


def row_names(page):
    return re.findall(r'<tr class="list(?:even|odd)"><td><a href="[^"]*">([^<]*)</a>', page)


@pytest.mark.parametrize("pattern, names, ordinary, kept", [
    # 20,000 names on which the pattern backtracks until the per-match
    # limit every time: about a minute of CPU without a budget for the
    # whole listing.
    ("(a|aa)*$", [("a" * 40) + f"b{i}" for i in range(20000)],
     "b1999[0-9]$", [("a" * 40) + f"b1999{i}" for i in range(10)]),
    # One name of 400,000 bytes: few steps, each comparing thousands of
    # bytes; stopped by the CPU ceiling.
    (r"^(a*)\1$", ["plain.txt", ("a" * 400000) + "b", "other.bin"], r"\.txt$", ["plain.txt"]),
])
def test_catastrophic_listing_filter_is_abandoned_within_its_budget(proxy, hostile_ftp, pattern, names,
                                                                     ordinary, kept):
    server = hostile_ftp(listing=b"".join(listing_line(n, 1) for n in names))
    def filtered(argument):
        code, _, body = curl(proxy, server.url("/dir/?action=rematch&argument=" + urllib.parse.quote(argument)),
                             timeout=120)
        assert code == 200
        return body.decode()
    page = filtered(pattern)
    assert "Regexp match abandoned" in page
    # Left whole, as for a pattern that does not compile (in the configured order).
    assert sorted(row_names(page)) == sorted(names)
    assert proxy.wait_for_log(f"listing filter {pattern} abandoned after")
    # An ordinary pattern over the same listing is applied in full.
    page = filtered(ordinary)
    assert "Regexp match abandoned" not in page and sorted(row_names(page)) == kept


@pytest.mark.parametrize("epsv, pasv_host, pasv_port, works, logged", [
    # EPSV refused: PASV, whose address only lends the port.
    (None, "127,0,0,2", None, True, "PASV address 127.0.0.2 differs from the server's 127.0.0.1"),
    (None, "10,0,0,1", None, True, "PASV address 10.0.0.1 differs from the server's 127.0.0.1"),
    ("229 Extended Passive Mode OK (|||{port}|)", "127,0,0,1", None, True, None),
    ("229 ok (!!!{port}!)", "127,0,0,1", None, True, None),
    # A 229 that does not parse is refused (and not retried with PASV).
    ("229 ok (|1|10.0.0.1|{port}|)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok (|||0|)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok (|||70000|)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok (|||{port}x|)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok (||{port}|)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok (|||{port}!)", "127,0,0,1", None, False, "unusable EPSV reply"),
    ("229 ok |||{port}|", "127,0,0,1", None, False, "unusable EPSV reply"),
    (None, "127,0,0,1", 0, False, "unusable PASV reply"),
])
def test_hostile_passive_replies(proxy, hostile_ftp, epsv, pasv_host, pasv_port, works, logged):
    server = hostile_ftp(listing=listing_line("f.bin", len(CONTENT)), files={"/f.bin": CONTENT},
                         sizes={"/f.bin": f"213 {len(CONTENT)}"}, epsv=epsv, pasv_host=pasv_host,
                         pasv_port=pasv_port)
    code, _, body = curl(proxy, server.url("/f.bin"), timeout=30)
    assert code == 200 and (body == CONTENT) == works
    if works:
        assert ("PASV" in [c for c, _ in server.commands]) == (epsv is None)
    else:
        # Nothing is asked on a data connection the proxy would not open.
        assert not {"LIST", "RETR"} & {c for c, _ in server.commands}
        path = proxy.logdir / "access.log"
        assert wait_until(lambda: read_records(path))
        assert access_fields(read_records(path)[-1])["status"] == "404"
    if logged:
        assert proxy.wait_for_log(logged)
