"""A real DNS server for end-to-end tests: dnsmasq on 127.0.0.1 port 53
inside a private mount namespace whose /etc/resolv.conf names it (when a
resolver of the host holds 127.0.0.1:53, another loopback address is used:
every 127.x.y.z is this machine's),
serving records from a file the test writes and nothing else (no upstream:
every other name is NXDOMAIN). Processes that must resolve through it (the
proxy) run in the same namespace through `wrapper(binary)`.

Needs root (unshare -m), dnsmasq (dnsmasq-base) and nsenter (util-linux).
"""
import os
import shutil
import signal
import socket
import struct
import subprocess

from conftest import wait_until

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


def port_53_free(address):
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((address, 53))
            except OSError:
                return False
    return True


def server_address():
    """The first loopback address whose port 53 is free, or None."""
    for address in ("127.0.0.1", "127.0.53.1", "127.0.53.2"):
        if port_53_free(address):
            return address
    return None


ADDRESS = server_address()


def unavailable():
    """Why the fixture cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    for tool in (DNSMASQ, shutil.which("unshare"), shutil.which("nsenter")):
        if not tool or not os.path.exists(tool):
            return "needs dnsmasq, unshare and nsenter (scripts/packages.d/reputation.txt)"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return "unshare -m is not permitted here: " + probe.stderr.decode(errors="replace").strip()
    if ADDRESS is None:
        return "port 53 of every loopback address tried is in use on this host"
    return None


def query(name, qtype=1, timeout=2.0):
    """(rcode, answer count) of one UDP query to the fixture's server."""
    packet = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
    packet += b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    packet += struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, (ADDRESS, 53))
        answer = s.recv(4096)
    return answer[3] & 0x0F, struct.unpack(">H", answer[6:8])[0]


class DnsServer:
    """dnsmasq with `records` (lines of a dnsmasq configuration file:
    host-record=, mx-host=, server=/name/127.0.0.1#port for a black hole)."""

    def __init__(self, workdir, records, resolver_options="options timeout:1 attempts:1"):
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "resolv.conf").write_text(f"nameserver {ADDRESS}\n{resolver_options}\n")
        (self.dir / "records.conf").write_text("".join(r + "\n" for r in records))
        self.log = self.dir / "dnsmasq.log"
        script = (f"mount --bind {self.dir / 'resolv.conf'} /etc/resolv.conf && "
                  f"exec {DNSMASQ} --no-daemon --port=53 --listen-address={ADDRESS} --bind-interfaces "
                  f"--no-resolv --no-hosts --conf-file={self.dir / 'records.conf'} --address=/#/ "
                  f"--log-queries --log-facility={self.log}")
        # unshare and sh exec into dnsmasq: the PID is dnsmasq's, and its
        # mount namespace is the one the proxy joins.
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "stderr.txt", "wb"))

        def answers():
            if self.proc.poll() is not None:
                return True
            try:
                query("ready.invalid", timeout=0.2)
                return True
            except OSError:
                return False

        wait_until(answers, timeout=10)
        if self.proc.poll() is not None:
            raise RuntimeError("dnsmasq did not start: " + (self.dir / "stderr.txt").read_text())

    def wrapper(self, binary):
        """A script that runs `binary` with its arguments inside the namespace."""
        path = self.dir / "in-namespace.sh"
        path.write_text(f"#!/bin/sh\nexec nsenter --mount=/proc/{self.proc.pid}/ns/mnt -- {binary} \"$@\"\n")
        path.chmod(0o755)
        return path

    def queries(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
