#!/usr/bin/python3
"""Cost of antivirus scanning (standard library only).

Starts an nginx origin, a clamd with a one-signature database of its own
(no download), and two Quarvelin instances on 127.0.0.1: one with the
clamav section on, one with it off. For 64 KiB and 1 MiB objects it measures
the median time of one GET through each proxy (sequential, one keep-alive
connection), clamd's own time for the same bytes over one INSTREAM session,
and `clamdscan --stream` on the same file (this one includes starting the
clamdscan process). Prints a Markdown table. Every process started here is
stopped by PID on exit.

    python3 bench/scan.py --requests 50
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Procs, free_port, nginx_origin, quarvelin_peer, wait_port  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = {"64k": 64 * 1024, "1m": 1024 * 1024}


def clamd_peer(tmp, port):
    d = os.path.join(tmp, "clamd")
    os.makedirs(os.path.join(d, "db"))
    sample = os.path.join(d, "sample.bin")
    with open(sample, "wb") as f:
        f.write(os.urandom(4096))
    sig = subprocess.run(["sigtool", "--md5", sample], capture_output=True, check=True).stdout
    with open(os.path.join(d, "db", "bench.hdb"), "wb") as f:
        f.write(sig)
    conf = os.path.join(d, "clamd.conf")
    with open(conf, "w") as f:
        f.write(f"DatabaseDirectory {d}/db\nTCPSocket {port}\nTCPAddr 127.0.0.1\nForeground yes\n"
                f"LogFile {d}/clamd.log\nUser root\nSelfCheck 0\n")
    return conf, ["clamd", "-c", conf]


def clamd_ready(port, limit=120.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"zPING\0")
                if s.recv(8) == b"PONG\0":
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def proxy_get_times(pport, url, count):
    conn = http.client.HTTPConnection("127.0.0.1", pport, timeout=60)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("GET", url)
        response = conn.getresponse()
        response.read()
        times.append(time.perf_counter() - start)
        if response.status != 200:
            raise SystemExit(f"bench: {url} answered {response.status}")
    conn.close()
    return times


def instream_times(cport, data, count):
    times = []
    with socket.create_connection(("127.0.0.1", cport)) as s:
        s.sendall(b"nIDSESSION\n")
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(b"nINSTREAM\n" + struct.pack(">I", len(data)) + data + b"\0\0\0\0")
            reply = b""
            while not reply.endswith(b"\n"):
                reply += s.recv(1024)
            times.append(time.perf_counter() - start)
    return times


def clamdscan_times(conf, path, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        subprocess.run(["clamdscan", "-c", conf, "--stream", "--no-summary", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return times


def ms(values):
    return f"{statistics.median(values) * 1000:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=50, help="requests per measurement")
    args = parser.parse_args()
    for tool in ("nginx", "clamd", "clamdscan", "sigtool"):
        if not shutil.which(tool):
            raise SystemExit(f"bench: {tool} is missing (bash scripts/install-deps.sh)")
    qv_bin = os.environ.get("QV_BIN", os.path.join(TOP, "build", "quarvelin"))
    tmp = tempfile.mkdtemp(prefix="qv-scan-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers read the objects as an unprivileged user
    procs = Procs()
    try:
        www = os.path.join(tmp, "www")
        os.makedirs(www)
        for name, size in SIZES.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(www, name), 0o644)
        oport, cport, on_port, off_port = free_port(), free_port(), free_port(), free_port()
        nginx = procs.start("nginx", nginx_origin(tmp, oport), tmp)
        conf, argv = clamd_peer(tmp, cport)
        procs.start("clamd", argv, tmp)
        if not wait_port(oport, nginx) or not clamd_ready(cport):
            raise SystemExit("bench: nginx or clamd did not start")
        on_argv = quarvelin_peer(tmp, on_port, TOP, qv_bin, "quarvelin-clamav", False, oport)
        conf_on = on_argv[on_argv.index("-c") + 1]
        with open(conf_on) as f:
            xml = f.read()
        xml = re.sub(r"<clamav>.*?</clamav>",
                     f"<clamav><enabled>true</enabled><address>127.0.0.1</address><port>{cport}</port>"
                     "<template/><rule><enabled>true</enabled><comment/><groups/><profiles/><template/></rule>"
                     "</clamav>", xml, count=1, flags=re.S)
        with open(conf_on, "w") as f:
            f.write(xml)
        off_argv = quarvelin_peer(tmp, off_port, TOP, qv_bin, "quarvelin-plain", False, oport)
        for name, argv_, port in (("quarvelin-clamav", on_argv, on_port), ("quarvelin-plain", off_argv, off_port)):
            if not wait_port(port, procs.start(name, argv_, tmp)):
                raise SystemExit(f"bench: {name} did not start")
        print("| object | proxy, clamav off (ms) | proxy, clamav on (ms) | added by scanning (ms) "
              "| clamd INSTREAM alone (ms) | clamdscan --stream (ms) |")
        print("|---|---|---|---|---|---|")
        for name, size in SIZES.items():
            url = f"http://127.0.0.1:{oport}/{name}"
            path = os.path.join(www, name)
            with open(path, "rb") as f:
                data = f.read()
            off = proxy_get_times(off_port, url, args.requests)
            on = proxy_get_times(on_port, url, args.requests)
            alone = instream_times(cport, data, args.requests)
            scan = clamdscan_times(conf, path, max(5, args.requests // 5))
            added = (statistics.median(on) - statistics.median(off)) * 1000
            print(f"| {name} | {ms(off)} | {ms(on)} | {added:.2f} | {ms(alone)} | {ms(scan)} |")
        print(f"\nmedians of {args.requests} sequential requests; load average {os.getloadavg()[0]:.2f}")
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
