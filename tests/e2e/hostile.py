"""Raw-socket peers for the end-to-end tests that misbehave on purpose.

HostileOrigin listens on 127.0.0.1 (a port from bind(0)). For every
connection it reads the request head (unless told not to) and then hands the
socket to a behaviour: a function of (socket, origin) that sends exactly the
bytes a test wants, broken ones included. Every wait is bounded, and stop()
ends whatever still runs.
"""
import socket
import threading

MAX_HEAD = 65536


class HostileOrigin:
    def __init__(self, behave, read_head=True):
        self.behave = behave
        self.read_head = read_head
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.received = []  # what behaviours recorded
        self.stopped = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def url(self, path="/x"):
        return f"http://127.0.0.1:{self.port}{path}"

    def record(self, data):
        with self._lock:
            self.received.append(data)

    def stop(self):
        self.stopped.set()
        try:
            self.sock.close()
        except OSError:
            pass

    def _accept_loop(self):
        self.sock.settimeout(0.2)
        while not self.stopped.is_set():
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
        try:
            if self.read_head:
                head = b""
                while b"\r\n\r\n" not in head and len(head) < MAX_HEAD:
                    data = conn.recv(65536)
                    if not data:
                        return
                    head += data
            self.behave(conn, self)
        except OSError:
            pass
        finally:
            conn.close()


# ---------------------------------------------------------------- behaviours


def send_then_close(data):
    """Sends `data`, then closes."""
    def behave(conn, origin):
        conn.sendall(data)
    return behave


def hold(seconds=10):
    """Sends nothing and keeps the connection until the peer closes, the
    origin stops or `seconds` pass."""
    def behave(conn, origin):
        conn.settimeout(0.2)
        for _ in range(int(seconds / 0.2)):
            if origin.stopped.is_set():
                return
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue
    return behave


def endless(prefix, limit=64 << 20):
    """Sends `prefix` and then bytes without a line feed until the peer goes
    away or `limit` bytes were sent; records how many were sent."""
    def behave(conn, origin):
        sent = 0
        block = b"a" * 65536
        try:
            conn.sendall(prefix)
            while sent < limit and not origin.stopped.is_set():
                conn.sendall(block)
                sent += len(block)
        finally:
            origin.record(sent)
    return behave


def answer_each(data, requests=10):
    """Sends `data` for every request that comes on the connection, up to
    `requests` of them."""
    def behave(conn, origin):
        for _ in range(requests):
            conn.sendall(data)
            head = b""
            while b"\r\n\r\n" not in head:
                more = conn.recv(65536)
                if not more:
                    return
                head += more
    return behave
