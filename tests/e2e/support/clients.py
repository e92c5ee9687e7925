"""Clients of the proxy under test: raw sockets that read whole answers
(keep-alive, chunked, broken framing) and curl."""
import socket
import subprocess
import time
from dataclasses import dataclass


def exchange(proxy, data, timeout=10, shutdown=False):
    """Sends raw bytes to the proxy, returns everything until it closes."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(data)
        if shutdown:
            s.shutdown(socket.SHUT_WR)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


def curl_response(out):
    """Splits what `curl -D - -o -` wrote into (status, {lower-case name:
    [values]}, body bytes); status 0 when no status line came."""
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return status, fields, body


def responses(raw):
    """Splits concatenated HTTP responses with Content-Length bodies."""
    found = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep:
            break
        status = int(head.split(b" ", 2)[1])
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        found.append((status, headers, rest[:length]))
        raw = rest[length:]
    return found


class Client:
    """One raw client connection to the proxy that reads whole answers."""

    def __init__(self, proxy, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
        self.buf = b""
        self.closed = False

    def close(self):
        self.sock.close()

    def _fill(self):
        if self.closed:
            return False
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
        self.buf += data
        return bool(data)

    def head(self):
        """Reads one response header; returns (status, {name: value}, first line)."""
        for _ in range(10000):
            if b"\r\n\r\n" in self.buf:
                break
            if not self._fill():
                raise AssertionError(f"closed before a header: {self.buf!r}")
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split(" ")[1]), headers, lines[0]

    def exactly(self, n):
        for _ in range(100000):
            if len(self.buf) >= n or not self._fill():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def until_close(self):
        for _ in range(100000):
            if not self._fill():
                break
        data, self.buf = self.buf, b""
        return data

    def chunked(self):
        body = b""
        for _ in range(100000):
            while b"\r\n" not in self.buf:
                assert self._fill(), "closed inside chunked body"
            size_line, _, self.buf = self.buf.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            chunk = self.exactly(size + 2)
            if size == 0:
                return body
            body += chunk[:size]
        raise AssertionError("too many chunks")

    def request(self, data, method_head=False):
        """Sends `data`, reads one answer: (status, headers, body)."""
        self.sock.sendall(data)
        status, headers, _ = self.head()
        if method_head or status in (204, 304) or 100 <= status < 200:
            return status, headers, b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            return status, headers, self.chunked()
        if "content-length" in headers:
            return status, headers, self.exactly(int(headers["content-length"]))
        return status, headers, self.until_close()

    def is_closed(self, timeout=5):
        """True when the proxy closes this connection within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            return not self._fill() and self.closed
        except socket.timeout:
            return False


def get(url, version="1.1", extra=""):
    return f"GET {url} HTTP/{version}\r\n{extra}\r\n".encode()


@dataclass
class Answer:
    status: int
    headers: dict
    body: bytes
    complete: object  # True/False: the announced framing was (not) fulfilled; None: body ends at close


class Conn:
    """One raw client connection to the proxy."""

    def __init__(self, proxy, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
        self.buf = b""
        self.eof = False

    def close(self):
        self.sock.close()

    def _fill(self):
        if self.eof:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
        self.buf += data
        return bool(data)

    def _line(self):
        for _ in range(100000):
            if b"\r\n" in self.buf:
                line, _, self.buf = self.buf.partition(b"\r\n")
                return line
            if not self._fill():
                return None
        raise AssertionError("line too long")

    def _take(self, n):
        for _ in range(100000):
            if len(self.buf) >= n or not self._fill():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _chunked(self):
        body = b""
        for _ in range(100000):
            line = self._line()
            if line is None:
                return body, False
            size = int(line.split(b";")[0], 16)
            if size == 0:
                for _ in range(1000):
                    trailer = self._line()
                    if trailer is None:
                        return body, False
                    if trailer == b"":
                        return body, True
            data = self._take(size + 2)
            body += data[:size]
            if len(data) < size + 2:
                return body, False
        raise AssertionError("too many chunks")

    def get(self, url, version="1.1"):
        self.sock.sendall(f"GET {url} HTTP/{version}\r\nHost: x\r\n\r\n".encode())
        return self.answer()

    def answer(self):
        for _ in range(100000):
            if b"\r\n\r\n" in self.buf:
                break
            assert self._fill(), f"closed before a head: {self.buf!r}"
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(lines[0].split(" ")[1])
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body, complete = self._chunked()
        elif "content-length" in headers:
            length = int(headers["content-length"])
            body = self._take(length)
            complete = len(body) == length
        else:
            for _ in range(100000):
                if not self._fill():
                    break
            body, self.buf, complete = self.buf, b"", None
        return Answer(status, headers, body, complete)

    def closed(self):
        """True when the proxy closes the connection with nothing more sent."""
        for _ in range(1000):
            if not self._fill():
                break
        return self.eof and self.buf == b""


def fetch(proxy, url, headers=(), timeout=20):
    """GET through the proxy on a new connection: (status, header dict, body)."""
    host_port = url.split("/")[2]
    head = f"GET {url} HTTP/1.1\r\nHost: {host_port}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(head.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    raw_head, _, body = data.partition(b"\r\n\r\n")
    lines = raw_head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), fields, body


def curl(proxy, url):
    """(status, headers dict with lower-case names, body) through the proxy."""
    cmd = ["curl", "-s", "-D", "-", "-o", "-", "--max-time", "10",
           "-x", f"http://127.0.0.1:{proxy.port}", url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines and lines[0].startswith("HTTP/"), out
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body
