"""End to end: antivirus scanning through a real clamd (Debian's
clamav-daemon, with a database holding only a signature of our own test
file) and external content processors (small programs the tests write),
with curl as client and nginx or the loopback origin as server."""
import concurrent.futures
import gzip
import hashlib
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port, wait_until
from support.nginx import Nginx
from origin import OriginServer
from support.config import config_with, entry_xml
from support.clamd import (BAD, CLAMD, SIGNATURE, SIGTOOL, STREAM_MAX, Clamd, clamav_section, is_virus_page,
                           need)
from support.clamd import clamd  # noqa: F401  (a fixture)
from support.proxy import DEBUG_AND_ALL, extended_fields, read_records

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    """nginx serving the test files, gzip-encoding them for clients that
    ask. Yields (port, files by name)."""
    need(NGINX)
    server = Nginx(tmp_path_factory.mktemp("nginx"), workers=128,
                   http=("access_log off;", "gzip on;", "gzip_types *;", "gzip_min_length 1;", "gzip_proxied any;",
                         "gzip_static on;"))
    www = server.www
    files = {
        "bad.bin": BAD,
        "clean.bin": os.urandom(1 << 20),
        "small.bin": os.urandom(64 << 10),
        "over-clamd-limit.bin": os.urandom(STREAM_MAX + (512 << 10)),
        "over-buffer.bin": os.urandom(3 << 20),
        # Also stored gzip-compressed: sent with a length to clients that
        # accept gzip, so a proxy may cache it encoded.
        "precompressed.bin": os.urandom(96 << 10),
    }
    for name, data in files.items():
        (www / name).write_bytes(data)
    (www / "precompressed.bin.gz").write_bytes(gzip.compress(files["precompressed.bin"]))
    server.start()
    yield server.port, files
    server.stop()


# ---------------------------------------------------------------- proxy


def external_section(*rules):
    return "<enabled>true</enabled>" + "".join(entry_xml("external", "rule", **r) for r in rules)


def proxy_config(sections, compressin="never", timeout=60, workdir="/tmp"):
    text = config_with(free_port(), sections)
    text = text.replace("<compressin>never</compressin>", f"<compressin>{compressin}</compressin>", 1)
    text = text.replace("<timeout>60</timeout>", f"<timeout>{timeout}</timeout>", 1)
    text = text.replace("<working_directory>/tmp</working_directory>",
                        f"<working_directory>{workdir}</working_directory>", 1)
    return text


def fetch(proxy, url, *extra, timeout=30):
    """(status, headers with lower-case names, body) through the proxy."""
    cmd = ["curl", "-s", "-D", "-", "-o", "-", "--max-time", str(timeout),
           "-x", f"http://127.0.0.1:{proxy.port}", *extra, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 10).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0]:
        return 0, {}, b""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def count(proxy, text):
    """Occurrences of `text` in the native log (the foreground proxy also
    echoes it to standard output)."""
    return proxy.logfile.read_text(errors="replace").count(text) if proxy.logfile.exists() else 0


def extended_records(proxy):
    return [extended_fields(line) for line in read_records(proxy.logdir / "extended.log")]


# ---------------------------------------------------------------- antivirus


def test_clean_files_pass_byte_for_byte_and_the_signature_is_blocked(proxy_factory, clamd, nginx):
    port, files = nginx
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(
        {"clamav": clamav_section(clamd.port)}, compressin="auto"))
    base = f"http://127.0.0.1:{port}"
    for name in ("clean.bin", "small.bin"):
        code, _, body = fetch(proxy, f"{base}/{name}")
        assert code == 200 and hashlib.sha256(body).digest() == hashlib.sha256(files[name]).digest()

    code, _, body = fetch(proxy, f"{base}/bad.bin")
    assert code == 200 and is_virus_page(body), body[:300]
    assert proxy.wait_for_log(f"ClamAV: detected {SIGNATURE} FOUND virus")
    # The log records name the signature: status 403, filter ClamAV.
    assert wait_until(lambda: any(r["reason"] == f"{SIGNATURE} FOUND" for r in extended_records(proxy)))
    record = next(r for r in extended_records(proxy) if r["reason"] == f"{SIGNATURE} FOUND")
    assert record["status"] == "403" and record["filter"] == "ClamAV"
    assert any(" TCP_DENIED/403 " in line and "bad.bin" in line
               for line in read_records(proxy.logdir / "access.log"))

    # nginx sends it gzip-encoded to a client that asks: the decoded body is scanned.
    direct = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--compressed", f"{base}/bad.bin"],
                            capture_output=True, timeout=20).stdout.lower()
    assert b"content-encoding: gzip" in direct
    code, _, body = fetch(proxy, f"{base}/bad.bin", "--compressed")
    assert code == 200 and is_virus_page(body), body[:300]
    assert count(proxy, "decompressed gzip encoded file") >= 1
    code, _, body = fetch(proxy, f"{base}/clean.bin", "--compressed")
    assert code == 200 and body == files["clean.bin"]


def test_bodies_over_the_limits_pass_unscanned_or_fail_open(proxy_factory, clamd, nginx):
    port, files = nginx
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config({"clamav": clamav_section(clamd.port)}))
    base = f"http://127.0.0.1:{port}"
    # Over clamd's StreamMaxLength: clamd refuses the stream; the scan fails open, logged.
    code, _, body = fetch(proxy, f"{base}/over-clamd-limit.bin")
    assert code == 200 and body == files["over-clamd-limit.bin"]
    assert proxy.wait_for_log("INSTREAM size limit exceeded")
    assert count(proxy, "error: ClamAV: failed to check file for viruses") == 1
    # Over the download buffer size: streamed, never held for a scan.
    scans = count(proxy, "clam connection found in pool")
    code, _, body = fetch(proxy, f"{base}/over-buffer.bin")
    assert code == 200 and body == files["over-buffer.bin"]
    assert count(proxy, "clam connection found in pool") == scans
    # The session clamd refused was dropped; the next scan works on a new one.
    code, _, body = fetch(proxy, f"{base}/bad.bin")
    assert is_virus_page(body)


def test_concurrent_downloads_share_pooled_sessions(proxy_factory, clamd, nginx):
    port, files = nginx
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config({"clamav": clamav_section(clamd.port)}))
    base = f"http://127.0.0.1:{port}"
    names = ["bad.bin" if i % 4 == 0 else "small.bin" for i in range(20)]

    def one(name):
        code, _, body = fetch(proxy, f"{base}/{name}")
        return name, code, body

    created_per_round = []
    for _ in range(2):
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(one, names))
        for name, code, body in results:
            assert code == 200
            assert is_virus_page(body) if name == "bad.bin" else body == files[name]
        created_per_round.append(count(proxy, "Created new clam connection"))
    # A session is opened only when the pool is empty, so 40 scans with at
    # most 20 at a time share at most 20 sessions; the second round starts
    # with every session of the first one idle in the pool.
    created = created_per_round[-1]
    assert 1 <= created_per_round[0] <= created <= 20
    assert count(proxy, "Idle clam connection found in pool") >= created_per_round[0]
    assert count(proxy, "failed to check file") == 0
    # One at a time, every scan reuses a pooled session.
    for _ in range(5):
        assert fetch(proxy, f"{base}/small.bin")[2] == files["small.bin"]
    assert count(proxy, "Created new clam connection") == created


def test_clamd_going_away_fails_open_and_stale_sessions_are_replaced(proxy_factory, tmp_path, nginx):
    need(CLAMD)
    need(SIGTOOL)
    port, files = nginx
    base = f"http://127.0.0.1:{port}"
    server = Clamd(tmp_path / "clamd").start()
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL),
                              config=proxy_config({"clamav": clamav_section(server.port)}))
        # Sessions go into the pool.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            assert all(is_virus_page(f[2]) for f in pool.map(lambda _: fetch(proxy, f"{base}/bad.bin"), range(4)))

        # A graceful restart ends every pooled session: the next scans replace
        # them without an error and still find the signature.
        server.stop()
        server.start()
        for _ in range(3):
            assert is_virus_page(fetch(proxy, f"{base}/bad.bin")[2])
        assert count(proxy, "failed to check file") == 0
        assert count(proxy, "Please Verify") == 0

        # Killed in the middle of a load: every answer is complete, either
        # scanned (page) or passed unscanned (the scan fails open).
        def load(i):
            name = "bad.bin" if i % 2 else "small.bin"
            return name, fetch(proxy, f"{base}/{name}")

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = [pool.submit(load, i) for i in range(80)]
            wait_until(lambda: sum(f.done() for f in futures) >= 10, 30)
            server.kill()
            results = [f.result() for f in futures]
        for name, (code, _, body) in results:
            assert code == 200
            if name == "small.bin":
                assert body == files[name]
            else:
                assert body == BAD or is_virus_page(body)

        # While clamd is away each request logs its failure once and passes.
        before = count(proxy, "error: ClamAV: failed to check file for viruses")
        for _ in range(3):
            code, _, body = fetch(proxy, f"{base}/bad.bin")
            assert code == 200 and body == BAD
        assert count(proxy, "error: ClamAV: failed to check file for viruses") == before + 3
        assert count(proxy, f"ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:{server.port}") >= 3

        # Back again: scanning resumes with the first request.
        server.start()
        assert is_virus_page(fetch(proxy, f"{base}/bad.bin")[2])
        assert fetch(proxy, f"{base}/small.bin")[2] == files["small.bin"]
    finally:
        server.stop()


def test_bypass_and_disabled_section_do_not_scan(proxy_factory, clamd, nginx):
    port, _ = nginx
    proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(
        {"clamav": clamav_section(clamd.port, enabled=False)}))
    assert fetch(proxy, f"http://127.0.0.1:{port}/bad.bin")[2] == BAD
    assert count(proxy, "clam connection found in pool") == 0


class FakeClamd:
    """A clamd stand-in on a loopback port from bind(0) that answers every
    INSTREAM of a session with `result` in clamd's reply form
    ("<n>: stream: <result>")."""

    def __init__(self, result):
        self.result = result
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise EOFError
                data += chunk
            return data

        with conn:
            try:
                assert exactly(len(b"nIDSESSION\n")) == b"nIDSESSION\n"
                number = 0
                while exactly(len(b"nINSTREAM\n")) == b"nINSTREAM\n":
                    while length := int.from_bytes(exactly(4), "big"):
                        exactly(length)
                    number += 1
                    conn.sendall(f"{number}: stream: {self.result}\n".encode())
            except (EOFError, OSError, AssertionError):
                pass

    def stop(self):
        self.sock.close()


@pytest.mark.parametrize("result", ["OK but not really", "OKAY", "ok", "OK FOUND"])
def test_only_the_exact_clean_reply_is_clean(result, proxy_factory, nginx):
    port, files = nginx
    fake = FakeClamd(result)
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config({"clamav": clamav_section(fake.port)}))
        for _ in range(2):  # a new session, then the pooled one
            code, _, body = fetch(proxy, f"http://127.0.0.1:{port}/small.bin")
            assert code == 200 and body != files["small.bin"] and result.encode() in body, body[:300]
        assert count(proxy, f"ClamAV: detected {result} virus") == 2
        assert count(proxy, "ClamAV: no viruses found") == 0
    finally:
        fake.stop()


def test_the_clean_reply_passes(proxy_factory, nginx):
    port, files = nginx
    fake = FakeClamd("OK")
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config({"clamav": clamav_section(fake.port)}))
        for _ in range(2):
            assert fetch(proxy, f"http://127.0.0.1:{port}/small.bin")[2] == files["small.bin"]
        assert count(proxy, "ClamAV: no viruses found") == 2
        assert count(proxy, "Idle clam connection found in pool") == 1
    finally:
        fake.stop()


# ---------------------------------------------------------------- scanned mark on cache objects


def cached_scan_config(clamd_port):
    """Cache on; the antivirus rule applies to the profile "scanned", which
    a request gets by sending "X-Scan: yes"; for the profile "plain"
    ("X-Plain: yes") a keyword entry that never matches buffers the
    response, as any body check does; loopback clients may use the bypass
    command."""
    text = proxy_config({
        "clamav": (f"<enabled>true</enabled><address>127.0.0.1</address><port>{clamd_port}</port><template/>"
                   + entry_xml("clamav", "rule", comment="scanned only", profiles="scanned")),
        "profiles": (entry_xml("profiles", "rule", request_headers="X-Scan: yes", add_profiles="scanned")
                     + entry_xml("profiles", "rule", request_headers="X-Plain: yes", add_profiles="plain")),
        "keywords-filtering": ("<enabled>true</enabled><threshold>100</threshold><template/>"
                               + entry_xml("keywords-filtering", "keyword", profiles="plain",
                                           keyword="never-in-a-body", score=1)),
    })
    text = text.replace("connect,url_commands</permissions>", "connect,url_commands,bypass</permissions>", 1)
    text = text.replace("<compressin>never</compressin>", "<compressin>auto</compressin>", 1)
    start = text.index("<cache>")
    end = text.index("\n    </cache>", start)
    return text[:start] + text[start:end].replace("<enabled>false</enabled>", "<enabled>true</enabled>", 1) + text[end:]


def raw_get(proxy, url, headers=()):
    """GET through the proxy on a raw socket (for host names curl will not
    send, such as URL commands with a value): (status, body)."""
    host = url.split("/")[2]
    head = f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(head.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    status_line, _, rest = data.partition(b"\r\n")
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2]


# How the first requester of the object got it unscanned: clamd down (the
# scan fails open), a profile without an antivirus rule, or the bypass.
FIRST_UNSCANNED = {
    "clamd-down": lambda proxy, base: raw_get(proxy, f"{base}/bad.bin", [("X-Scan", "yes")]),
    "no-rule": lambda proxy, base: raw_get(proxy, f"{base}/bad.bin", [("X-Plain", "yes")]),
    "bypass": lambda proxy, base: raw_get(proxy, f"http://xx--bypass[a].{base[len('http://'):]}/bad.bin",
                                          [("X-Scan", "yes"), ("X-Plain", "yes")]),
}


@pytest.mark.parametrize("case", sorted(FIRST_UNSCANNED))
def test_object_served_unscanned_is_scanned_for_the_next_user(case, proxy_factory, clamd, nginx, tmp_path):
    port, _ = nginx
    base = f"http://127.0.0.1:{port}"
    # For "clamd-down" the proxy talks to a clamd that starts only later.
    late = Clamd(tmp_path / "clamd") if case == "clamd-down" else None
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=cached_scan_config(late.port if late else clamd.port))
        code, body = FIRST_UNSCANNED[case](proxy, base)
        assert code == 200 and body == BAD
        if late:
            assert count(proxy, "error: ClamAV: failed to check file for viruses") == 1
            late.start()
        # The object is in the cache now; a user the antivirus rule applies
        # to gets it scanned, and blocked.
        code, body = raw_get(proxy, f"{base}/bad.bin", [("X-Scan", "yes")])
        assert code == 200 and is_virus_page(body), body[:300]
        assert count(proxy, "ClamAV: cached file already checked for viruses") == 0
        # A clean object clamd passed is not scanned again for the next user.
        scans = count(proxy, "clam connection found in pool")
        for _ in range(2):
            code, body = raw_get(proxy, f"{base}/small.bin", [("X-Scan", "yes")])
            assert code == 200 and body == nginx[1]["small.bin"]
        assert count(proxy, "clam connection found in pool") == scans + 1
        assert count(proxy, "ClamAV: cached file already checked for viruses") == 1
        # The same for an object stored gzip-encoded: clamd saw its decoded
        # content, which is what the stored object holds.
        for _ in range(2):
            assert raw_get(proxy, f"{base}/precompressed.bin", [("X-Scan", "yes"), ("Accept-Encoding", "gzip")])[0] == 200
        assert count(proxy, "decompressed gzip encoded file") >= 2
        assert count(proxy, "clam connection found in pool") == scans + 2
    finally:
        if late:
            late.stop()


# ---------------------------------------------------------------- external processors


def script(directory, name, body):
    path = pathlib.Path(directory) / name
    path.write_text("#!/usr/bin/python3\nimport os, sys, time, signal\n" + body)
    path.chmod(0o755)
    return str(path)


# Each case: the rule (besides its command), the program's body, the URL
# path on the origin, and a check of (status, headers, body, origin, proxy, tmp).
def check_header_replaced(code, headers, body, origin, proxy, tmp):
    assert code == 200 and b"X-Added: by-program" in body  # /echo returns the header as received
    # The instruction to the proxy is taken, not passed on.
    assert b"X-profiles" not in body
    assert wait_until(lambda: extended_records(proxy))
    assert "echoed" in extended_records(proxy)[-1]["profiles"].split(",")


def check_body_rewritten(code, headers, body, origin, proxy, tmp):
    assert code == 200 and body == b"Y" * 100 and headers.get("x-rewritten") == "yes"
    assert headers.get("content-length") == "100"


def check_response_header_seen(code, headers, body, origin, proxy, tmp):
    assert code == 200 and body == b"x" * 10
    assert headers.get("x-seen") == "HTTP/1.1_200_OK"


def check_user_set(code, headers, body, origin, proxy, tmp):
    assert code == 200 and body == b"x" * 10
    assert wait_until(lambda: any(r["user"] == "alice" for r in extended_records(proxy)))


def check_profiles_added(code, headers, body, origin, proxy, tmp):
    assert code == 200 and body == b"x" * 10
    assert wait_until(lambda: extended_records(proxy))
    assert set(extended_records(proxy)[-1]["profiles"].split(",")) >= {"a", "b"}


def check_answered(code, headers, body, origin, proxy, tmp):
    assert code == 403 and body == b"refused by program"
    assert origin.received() == []


def check_file_input(code, headers, body, origin, proxy, tmp):
    assert code == 200 and body == b"x" * 10
    path = headers["x-input"]
    assert headers["x-mode"] == "0o600" and not os.path.exists(path)
    assert headers["x-cwd"].startswith(str(tmp)) and not os.path.exists(headers["x-cwd"])
    assert headers["x-url"] == "/fixed/10"


def unchanged(log_text):
    def check(code, headers, body, origin, proxy, tmp):
        assert code == 200 and body == b"x" * 10
        assert proxy.wait_for_log(log_text), log_text
        assert len(origin.received()) == 1
    return check


ECHO_HEAD = "data = sys.stdin.buffer.read()\nhead = data.split(b'\\r\\n\\r\\n')[0]\n"

EXTERNAL_CASES = {
    "replace-request-header": (
        dict(stages="request", headers="request_header"),
        ECHO_HEAD + "sys.stdout.buffer.write(head + b'\\r\\nX-Added: by-program\\r\\nX-profiles: echoed\\r\\n\\r\\n')\n",
        "/echo", check_header_replaced),
    "rewrite-response-body": (
        dict(stages="response"),
        "data = sys.stdin.buffer.read()\n"
        "sys.stdout.buffer.write(b'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nX-Rewritten: yes\\r\\n\\r\\n'"
        " + data.replace(b'x', b'Y'))\n",
        "/fixed/100", check_body_rewritten),
    "response-header-in-input": (
        dict(stages="response", headers="response_header"),
        "data = sys.stdin.buffer.read()\nhead, _, body = data.partition(b'\\r\\n\\r\\n')\n"
        "sys.stdout.buffer.write(head + b'\\r\\nX-Seen: ' + head.split(b'\\r\\n')[0].replace(b' ', b'_')"
        " + b'\\r\\n\\r\\n' + body)\n",
        "/fixed/10", check_response_header_seen),
    "exclusive-authentication": (
        dict(stages="authentication", exclusive="true"),
        "sys.stdout.write('HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\nrefused by program')\n",
        "/fixed/10", check_answered),
    "set-user": (
        dict(stages="request"),
        "sys.stdout.write('GET ' + os.environ['HTTP_FILE'] + ' HTTP/1.1\\r\\nX-username: alice\\r\\n\\r\\n')\n",
        "/fixed/10", check_user_set),
    "add-profiles": (
        dict(stages="request"),
        "sys.stdout.write('GET ' + os.environ['HTTP_FILE'] + ' HTTP/1.1\\r\\nX-profiles: a,b\\r\\n\\r\\n')\n",
        "/fixed/10", check_profiles_added),
    "answer-request": (
        dict(stages="request"),
        "sys.stdout.write('HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\nrefused by program')\n",
        "/fixed/10", check_answered),
    "file-input": (
        dict(stages="request", input_mode="file", headers="request_header"),
        "path = sys.argv[-1]\n"
        "mode = oct(os.stat(path).st_mode & 0o777)\n"
        "sys.stdout.write('GET / HTTP/1.1\\r\\nX-username: bob\\r\\n\\r\\n')\n"
        "open(os.environ['RESULT'], 'w').write(path + '\\n' + mode + '\\n' + os.getcwd() + '\\n' + os.environ['HTTP_FILE'])\n"
        "sys.exit(3)\n",
        "/fixed/10", None),
    "hang": (
        dict(stages="request"),
        "open(os.environ['RESULT'], 'w').write(str(os.getpid()))\ntime.sleep(60)\n",
        "/fixed/10", unchanged("timed out and was killed")),
    "crash": (
        dict(stages="request"),
        "sys.stdout.write('GET / HTTP/1.1\\r\\nX-profiles: crashed\\r\\n\\r\\n')\nsys.stdout.flush()\n"
        "os.kill(os.getpid(), signal.SIGSEGV)\n",
        "/fixed/10", unchanged("crashed")),
    "garbage": (
        dict(stages="request"),
        "sys.stdout.buffer.write(bytes(range(256)) * 4)\n",
        "/fixed/10", unchanged("parser returned INVALID request headers")),
    "too-much-output": (
        dict(stages="request"),
        "sys.stdout.buffer.write(b'GET / HTTP/1.1\\r\\n\\r\\n' + b'z' * (3 << 20))\n",
        "/fixed/10", unchanged("wrote more than the download buffer size")),
    "not-executable": (
        dict(stages="request"),
        None,
        "/fixed/10", None),
}


@pytest.mark.parametrize("case", sorted(EXTERNAL_CASES))
def test_external_processor_results(case, proxy_factory, tmp_path):
    rule, program, path, check = EXTERNAL_CASES[case]
    work = tmp_path / "work"
    work.mkdir()
    result_file = tmp_path / "result.txt"
    if program is None:
        command = str(tmp_path / "does-not-exist")
    else:
        command = script(tmp_path, "program.py", f"os.environ.setdefault('RESULT', {str(result_file)!r})\n" + program)
    origin = OriginServer().start()
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(
            {"external": external_section(dict(rule, command=command, comment=case))},
            timeout=2, workdir=str(work)))
        started = time.monotonic()
        code, headers, body = fetch(proxy, origin.url(path))
        if case == "file-input":
            path_text, mode, cwd, url = result_file.read_text().split("\n")
            headers.update({"x-input": path_text, "x-mode": mode, "x-cwd": cwd, "x-url": url})
            check = check_file_input
        if case == "hang":
            pid = int(result_file.read_text())
            assert not os.path.exists(f"/proc/{pid}") or "zombie" in open(f"/proc/{pid}/status").read().lower()
            assert time.monotonic() - started < 30  # bounded, never a stuck worker
        if check is None:
            check = unchanged("executing")
        check(code, headers, body, origin, proxy, work)
        # Nothing is left behind in the working directory.
        assert list(work.iterdir()) == []
    finally:
        origin.stop()


# A program must not hand a client an identity: the client's own
# "X-username" and "X-profiles" lines never reach a program, and only a
# program that exited 0 is taken at its word.
IDENTITY_CASES = {
    "cat-in-request-stage": (dict(stages="request", headers="request_header"), None),
    "cat-in-authentication-stage": (dict(stages="authentication", headers="request_header"), None),
    "cat-in-response-stage": (dict(stages="response", headers="request_header"), None),
    "prints-identity-and-fails": (
        dict(stages="request"),
        "sys.stdout.write('GET ' + os.environ['HTTP_FILE'] + ' HTTP/1.1\\r\\nX-username: mallory\\r\\n'"
        " 'X-profiles: admins\\r\\n\\r\\n')\nsys.exit(1)\n"),
}


@pytest.mark.parametrize("case", sorted(IDENTITY_CASES))
def test_external_program_cannot_grant_the_client_an_identity(case, proxy_factory, tmp_path):
    rule, program = IDENTITY_CASES[case]
    command = "/bin/cat" if program is None else script(tmp_path, "program.py", program)
    origin = OriginServer().start()
    try:
        proxy = proxy_factory("-d", str(DEBUG_AND_ALL), config=proxy_config(
            {"external": external_section(dict(rule, command=command, comment=case))}, timeout=5))
        code, _, body = fetch(proxy, origin.url("/fixed/10"), "-H", "X-username: mallory",
                              "-H", "X-profiles: admins,root")
        assert code == 200 and body == b"x" * 10
        assert proxy.wait_for_log("parsed with")
        assert wait_until(lambda: extended_records(proxy))
        record = extended_records(proxy)[-1]
        assert record["user"] != "mallory"
        assert not {"admins", "root"} & set(record["profiles"].split(","))
    finally:
        origin.stop()
