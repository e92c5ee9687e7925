"""clamd as a virus scanner on loopback (Debian's clamav-daemon) with a
database holding only the MD5 signature of our own test file, its fixture,
and the proxy's section that scans with it."""
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import free_port, wait_until
from support.config import entry_xml

CLAMD = shutil.which("clamd") or "/usr/sbin/clamd"
SIGTOOL = shutil.which("sigtool") or "/usr/bin/sigtool"

# The test "virus": random bytes clamd knows by their MD5 signature only.
BAD = random.Random(20261213).randbytes(70000)
SIGNATURE = "bad.bin.UNOFFICIAL"
STREAM_MAX = 1 << 20  # clamd's StreamMaxLength in these tests (the proxy buffers up to 2M)


class Clamd:
    """A clamd on a loopback port from bind(0), with its own configuration
    and a database directory that holds only an MD5 signature of BAD."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        sample = self.dir / "bad.bin"
        sample.write_bytes(BAD)
        sig = subprocess.run([SIGTOOL, "--md5", str(sample)], capture_output=True, check=True, timeout=30)
        (self.dir / "db" / "test.hdb").write_bytes(sig.stdout)
        self.port = free_port()
        self.conf = self.dir / "clamd.conf"
        self.conf.write_text(
            f"DatabaseDirectory {self.dir / 'db'}\nTCPSocket {self.port}\nTCPAddr 127.0.0.1\n"
            f"Foreground yes\nLogFile {self.dir / 'clamd.log'}\nUser root\n"
            f"StreamMaxLength {STREAM_MAX}\nSelfCheck 0\n")
        self.proc = None

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def start(self):
        with open(self.dir / "stderr.txt", "ab") as err:
            self.proc = subprocess.Popen([CLAMD, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                         stderr=err, stdin=subprocess.DEVNULL)
        if not wait_until(lambda: self.proc.poll() is not None or self.ping(), 120, 0.2) or \
                self.proc.poll() is not None:
            pytest.fail("clamd did not start: " + (self.dir / "stderr.txt").read_text(errors="replace"))
        return self

    def kill(self):
        """Stops it abruptly (by its PID), as a crash would."""
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(30)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()


def need(binary):
    if not os.path.exists(binary):
        pytest.skip(f"{binary} is not installed")


@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    need(CLAMD)
    need(SIGTOOL)
    server = Clamd(tmp_path_factory.mktemp("clamd")).start()
    yield server
    server.stop()


def clamav_section(clamd_port, enabled=True):
    return (f"<enabled>{str(enabled).lower()}</enabled><address>127.0.0.1</address>"
            f"<port>{clamd_port}</port><template/>" + entry_xml("clamav", "rule", comment="everything"))


def is_virus_page(body):
    return SIGNATURE.encode() in body and BAD[:64] not in body
