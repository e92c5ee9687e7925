"""A small origin server for the end-to-end tests, on loopback.

It speaks raw HTTP over sockets so that each answer's bytes are exact,
including the broken ones a proxy must survive. The path chooses the answer:

  /fixed/N          200 with a Content-Length body of N bytes ("x" * N)
  /changing/N       like /fixed/N with "Cache-Control: max-age=0" and a
                    Last-Modified that differs on every answer: stored, always
                    stale, and every revalidation fails
  /chunked/N        200 with a chunked body of N bytes in chunks of 7 (4093 from 64K)
  /close/N          200 without length or chunking, N bytes, then close
  /slow/MS          200 "slow" after waiting MS milliseconds
  /http09           a body without a status line (HTTP/0.9), then close
  /continue         "100 Continue", then 200 "done"
  /status/CODE      that status with a short body ("status CODE")
  /status/CODE/N    that status with a body of N bytes ("s" * N)
  /401              401 with a Basic challenge
  /malformed        a status line that does not parse, then close
  /badstatus/KIND   a status line with the shape of one but unusable, then
                    close: "zero" status 0, "long" longer than 255 bytes
  /echo             200 whose body is the request header block as received
  /body             200 whose body is the request body as received
  /drop/N           200 with a Content-Length body of N bytes, then a close
                    that the answer did not announce (a stale idle connection)
  /short/N          200 announcing N bytes, sending half of them, then close
  /nocontent/CODE   CODE (204 or 304) without a body
  /bighead/N        200 with a header line of N bytes, body "ok"
  /tagged/NAME      200 "tagged NAME" with ETag "NAME", no Last-Modified,
                    "Cache-Control: max-age=1" and a field the Connection
                    line lists (X-Hop); a request whose If-None-Match holds
                    that tag gets a 304 with "X-Answer: N" (the answer's
                    number) and max-age=60; any other method gets 200 "done"
  /trickle          200 "trickled" with its header sent a few bytes at a time
  /hangup           closes without answering (after reading the request)
  /interim          "103 Early Hints", then 200 "final"
  /bothlengths      Content-Length 3 and chunked coding together (chunked wins)
  /extra/MS         200 "extra", then after MS milliseconds bytes no request
                    asked for: a whole second answer ("stray!")
  /encoded/KIND     200 with a content coding: "gzip" a valid gzip member of
                    ENCODED_TEXT, "badgzip" a gzip header followed by bytes
                    that do not inflate, "br" a coding the proxy cannot decode
An "Expect: 100-continue" request gets "100 Continue" before its body is read,
and a HEAD request gets the header of its GET answer without the body.
  anything else     404

Every request received is recorded (method, target, header block) so tests
can tell whether the proxy reached the origin at all. Connections are kept
alive unless the request or the answer says otherwise.
"""
import email.utils
import gzip
import re
import socket
import threading
import time

MAX_HEADER = 65536

ENCODED_TEXT = b"plain text behind a content coding\n"
# Each kind: (Content-Encoding value, body bytes as sent).
ENCODED_BODIES = {
    "gzip": ("gzip", gzip.compress(ENCODED_TEXT, mtime=0)),
    "badgzip": ("gzip", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"\xff not deflate data \xfe" * 4),
    "br": ("br", b"\x0b\x0a\x80 not a coding the proxy knows \x03"),
}


class OriginServer:
    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.host, self.port = self.sock.getsockname()
        self.requests = []  # (method, target, header text)
        self.connections = 0
        self.extras_sent = 0
        self.changes = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        try:
            self.sock.close()
        except OSError:
            pass

    def url(self, path):
        return f"http://{self.host}:{self.port}{path}"

    def received(self):
        with self._lock:
            return list(self.requests)

    # -- serving -------------------------------------------------------

    def _accept_loop(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(10)
        buf = b""
        try:
            for _ in range(1000):  # bounded number of requests per connection
                head, buf = self._read_head(conn, buf)
                if head is None:
                    return
                length = self._content_length(head)
                if length and "expect: 100-continue" in head.lower():
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                body, buf = buf[:length], buf[length:]
                if not self._answer(conn, head, body):
                    return
        except (OSError, ValueError):
            return
        finally:
            conn.close()

    @staticmethod
    def _read_head(conn, buf):
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEADER:
                return None, b""
            data = conn.recv(65536)
            if not data:
                return None, b""
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1") + "\r\n\r\n", rest

    @staticmethod
    def _content_length(head):
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                return int(value.strip())
        return 0

    def _answer(self, conn, head, body):
        """Sends the answer; False when the connection is to be closed."""
        first = head.split("\r\n", 1)[0]
        parts = first.split(" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else "/"
        with self._lock:
            self.requests.append((method, target, head))
        close = "connection: close" in head.lower()
        path = target if target.startswith("/") else "/" + target.split("/", 3)[-1]
        send = conn.sendall
        if method == "HEAD":
            send = self._head_only(conn)
        seg = path.strip("/").split("/")
        kind, arg = seg[0], (seg[1] if len(seg) > 1 else "")

        if kind == "fixed":
            send(self._response(200, b"x" * int(arg or 0), close))
        elif kind == "changing":
            with self._lock:
                self.changes += 1
                modified = email.utils.formatdate(1000000000 + self.changes, usegmt=True)
            send(self._response(200, b"x" * int(arg or 0), close,
                                extra=f"Cache-Control: max-age=0\r\nLast-Modified: {modified}\r\n"))
        elif kind == "chunked":
            n = int(arg or 0)
            data = b"x" * n
            out = [b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"]
            step = 7 if n < 65536 else 4093  # large bodies in larger, odd-sized chunks
            for i in range(0, n, step):
                piece = data[i:i + step]
                out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
            send(b"".join(out) + b"0\r\n\r\n")
        elif kind == "close":
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"x" * int(arg or 0))
            return False
        elif kind == "tagged":
            tag = f'"{arg}"'
            with self._lock:
                answer = len(self.requests)
            if method not in ("GET", "HEAD"):
                send(self._response(200, b"done", close))
            elif any(tag in v for v in re.findall(r"(?im)^if-none-match:(.*)$", head)):
                send((f"HTTP/1.1 304 Not Modified\r\nETag: {tag}\r\nX-Answer: {answer}\r\n"
                      "Cache-Control: max-age=60\r\n\r\n").encode())
            else:
                send(self._response(200, f"tagged {arg}".encode(), close,
                                    extra=f"ETag: {tag}\r\nCache-Control: max-age=1\r\n"
                                          f"X-Answer: {answer}\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"))
        elif kind == "slow":
            time.sleep(int(arg or 0) / 1000.0)
            send(self._response(200, b"slow", close))
        elif kind == "http09":
            send(b"<html>old style</html>\n")
            return False
        elif kind == "continue":
            send(b"HTTP/1.1 100 Continue\r\n\r\n" + self._response(200, b"done", close))
        elif kind == "status":
            code = int(arg or 200)
            size = seg[2] if len(seg) > 2 else ""
            send(self._response(code, b"s" * int(size) if size else b"status %d" % code, close))
        elif kind == "401":
            send(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"origin\"\r\n"
                 b"Content-Length: 0\r\n\r\n")
        elif kind == "malformed":
            send(b"HTTP/1.1 abc broken\r\n\r\n")
            return False
        elif kind == "badstatus":
            line = b"HTTP/1.1 0 Zero" if arg == "zero" else b"HTTP/1.1 200 " + b"K" * 300
            send(line + b"\r\nContent-Length: 2\r\n\r\nok")
            return False
        elif kind == "bighead":
            send(b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * int(arg or 0) +
                 b"\r\nContent-Length: 2\r\n\r\nok")
        elif kind == "trickle":
            answer = self._response(200, b"trickled", close)
            for i in range(0, len(answer), 5):
                send(answer[i:i + 5])
                time.sleep(0.002)
        elif kind == "hangup":
            return False
        elif kind == "interim":
            send(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                 + self._response(200, b"final", close))
        elif kind == "bothlengths":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"6\r\nchunky\r\n0\r\n\r\n")
        elif kind == "body":
            send(self._response(200, body, close))
        elif kind == "drop":
            send(self._response(200, b"x" * int(arg or 0), False))
            return False
        elif kind == "short":
            n = int(arg or 0)
            send(f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {n}\r\n\r\n"
                 .encode() + b"x" * (n // 2))
            return False
        elif kind == "nocontent":
            send(f"HTTP/1.1 {arg} No Body\r\nContent-Type: text/plain\r\n\r\n".encode())
        elif kind == "extra":
            answer = self._response(200, b"extra", close)
            stray = self._response(200, b"stray!", close)
            if int(arg or 0):
                send(answer)
                time.sleep(int(arg) / 1000.0)
                send(stray)
            else:
                send(answer + stray)
            with self._lock:
                self.extras_sent += 1
        elif kind == "encoded" and arg in ENCODED_BODIES:
            coding, data = ENCODED_BODIES[arg]
            send(f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: {coding}\r\n"
                 f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        elif kind == "echo":
            send(self._response(200, head.encode("latin-1"), close))
        else:
            send(self._response(404, b"not found", close))
        return not close

    @staticmethod
    def _head_only(conn):
        """A sender that keeps the header of an answer and drops its body."""
        def send(data):
            conn.sendall(data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
        return send

    @staticmethod
    def _response(code, body, close, extra=""):
        reason = {200: "OK", 404: "Not Found"}.get(code, "Status")
        head = (f"HTTP/1.1 {code} {reason}\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\n{extra}")
        if close:
            head += "Connection: close\r\n"
        return head.encode() + b"\r\n" + body
