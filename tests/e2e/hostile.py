"""Raw-socket peers for the end-to-end tests that misbehave on purpose.

HostileOrigin listens on 127.0.0.1 (a port from bind(0)). For every
connection it reads the request head (unless told not to) and then hands the
socket to a behaviour: a function of (socket, origin) that sends exactly the
bytes a test wants, broken ones included. Every wait is bounded, and stop()
ends whatever still runs.

HostileFtpServer is the same for FTP: a passive-mode server whose listings,
files and SIZE replies are whatever the test scripted.
"""
import socket
import threading

MAX_HEAD = 65536


class LoopbackListener:
    """A TCP listener on 127.0.0.1 (a port from bind(0)) that serves every
    connection in a thread of its own with `_serve(conn)`; stop() closes it."""

    def __init__(self, backlog):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stopped = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._accept_loop, daemon=True).start()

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
        raise NotImplementedError


class HostileOrigin(LoopbackListener):
    def __init__(self, behave, read_head=True):
        self.behave = behave
        self.read_head = read_head
        self.received = []  # what behaviours recorded
        super().__init__(16)

    def url(self, path="/x"):
        return f"http://127.0.0.1:{self.port}{path}"

    def record(self, data):
        with self._lock:
            self.received.append(data)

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


class RecordingRelay(LoopbackListener):
    """Relays every connection to 127.0.0.1:`target_port` and keeps every
    byte the client sent in `sent`, to show what crossed the wire."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sent = b""
        super().__init__(16)

    def _serve(self, conn):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        except OSError:
            conn.close()
            return
        def pump(src, dst, record):
            src.settimeout(20)
            try:
                while data := src.recv(65536):
                    if record:
                        with self._lock:
                            self.sent += data
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        back = threading.Thread(target=pump, args=(upstream, conn, False), daemon=True)
        back.start()
        pump(conn, upstream, True)
        back.join(20)
        conn.close()
        upstream.close()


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
            if _request_head(conn) is None:
                return
    return behave


def answer_then_hang_up(data):
    """Answers the first request with `data` (an answer that keeps the
    connection), then reads the next request head, records its request line
    and closes without answering: a kept connection that dies under the
    next request."""
    def behave(conn, origin):
        conn.sendall(data)
        head = _request_head(conn)
        if head is not None:
            origin.record(head.split(b"\r\n", 1)[0].decode("latin-1"))
    return behave


def _request_head(conn):
    """The next request head read from `conn`, or None when the peer closes
    first."""
    head = b""
    while b"\r\n\r\n" not in head:
        more = conn.recv(65536)
        if not more:
            return None
        head += more
    return head


# ---------------------------------------------------------------- FTP


class HostileFtpServer(LoopbackListener):
    """A loopback FTP server in passive mode that answers with whatever a
    test scripted: `listing` is the LIST text of every directory, `files`
    maps a path to the bytes RETR sends (however many the listing or SIZE
    announced), and `sizes` maps a path to the text of its SIZE reply (a
    path missing there gets "502 SIZE not implemented"). A path that ends
    in "/" or is in neither map is a directory. `epsv` is the EPSV reply
    with "{port}" standing for the data port (None: "502"), `pasv_host` the
    address a PASV reply names (the data port listens on 127.0.0.1 only)
    and `pasv_port` a port it names in place of the real one. `commands`
    records every command line received."""

    def __init__(self, listing=b"", files=None, sizes=None, epsv=None, pasv_host="127,0,0,1",
                 pasv_port=None):
        self.listing = listing
        self.files = files or {}
        self.sizes = sizes or {}
        self.epsv = epsv
        self.pasv_host = pasv_host
        self.pasv_port = pasv_port
        self.commands = []
        super().__init__(8)

    def url(self, path):
        return f"ftp://127.0.0.1:{self.port}{path}"

    def _serve(self, conn):
        conn.settimeout(10)
        control = conn.makefile("rb")
        passive = None
        cwd = "/"
        try:
            conn.sendall(b"220 hostile ftp\r\n")
            while not self.stopped.is_set():
                line = control.readline(4096)
                if not line:
                    return
                command, _, argument = line.decode("latin-1").rstrip("\r\n").partition(" ")
                command = command.upper()
                self.commands.append((command, argument))
                path = argument if argument.startswith("/") else cwd.rstrip("/") + "/" + argument
                if command == "USER":
                    conn.sendall(b"331 password please\r\n")
                elif command in ("PASS", "TYPE"):
                    conn.sendall(b"230 in\r\n" if command == "PASS" else b"200 binary\r\n")
                elif command == "CWD":
                    if path in self.files:
                        conn.sendall(b"550 not a directory\r\n")
                    else:
                        cwd = path
                        conn.sendall(b"250 here\r\n")
                elif command == "SIZE":
                    reply = self.sizes.get(path, "502 SIZE not implemented")
                    conn.sendall(reply.encode("latin-1") + b"\r\n")
                elif command == "PASV" or (command == "EPSV" and self.epsv is not None):
                    if passive is not None:
                        passive.close()
                    passive = socket.socket()
                    passive.bind(("127.0.0.1", 0))
                    passive.listen(1)
                    port = passive.getsockname()[1]
                    if command == "EPSV":
                        conn.sendall(self.epsv.format(port=port).encode() + b"\r\n")
                    else:
                        port = port if self.pasv_port is None else self.pasv_port
                        conn.sendall(f"227 Entering Passive Mode ({self.pasv_host},{port >> 8},{port & 255})\r\n"
                                     .encode())
                elif command in ("LIST", "RETR") and passive is not None:
                    data = self.listing if command == "LIST" else self.files.get(path)
                    if data is None:
                        conn.sendall(b"550 no such file\r\n")
                        continue
                    conn.sendall(b"150 here it comes\r\n")
                    self._send_data(passive, data)
                    passive.close()
                    passive = None
                    conn.sendall(b"226 done\r\n")
                elif command == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"502 not implemented\r\n")
        except OSError:
            pass
        finally:
            if passive is not None:
                passive.close()
            conn.close()

    @staticmethod
    def _send_data(passive, data):
        passive.settimeout(10)
        try:
            data_conn, _ = passive.accept()
        except OSError:
            return
        with data_conn:
            try:
                data_conn.sendall(data)
            except OSError:
                pass  # the proxy may stop reading once it has what it announced
