"""Several nodes as one service under load: a master and two slaves behind
HAProxy (TCP mode, health checks, retries with redispatch), 50 keep-alive
clients running requests through the balancer while one slave is stopped
(SIGTERM) and started again on the same port.

Counts the requests answered in full, the requests lost on a connection the
stopped node closed (in TCP mode HAProxy cannot replay a request it already
passed on; the client reconnects and goes on), other failures, and whether
every node is still running at the end. Prints a table and writes it to
bench/results/multinode-<date>.md (or --out). Every process is stopped by
PID at the end.

    python3 bench/multinode.py --duration 9
"""
import argparse
import datetime
import http.client
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
CLIENTS = 50
BODY = b"x" * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class OriginServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # connections reset by a stopped node are expected


def start_node(binary, tmp, name, port, master_port=None):
    d = tmp / name
    (d / "logs").mkdir(parents=True, exist_ok=True)
    conf = d / "quarvelin.xml"
    if not conf.exists():
        shutil.copyfile(ROOT / "etc" / "quarvelin.xml", conf)
    argv = [str(binary), "-f", "-c", str(conf), "-s", str(ROOT / "etc" / "section.xml"),
            "-L", f"127.0.0.1:{port}", "-l", str(d / "logs" / "quarvelin.log"), "-r", ""]
    if master_port:
        argv += ["-M", f"127.0.0.1:{master_port}", "-I", "2", "-E", "network"]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise RuntimeError(f"{name} did not start")
    return proc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=float, default=9.0)
    parser.add_argument("--out")
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("QV_BIN", ROOT / "build" / "quarvelin"))
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qv-multinode-"))
    procs = {}
    origin = OriginServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}/1k"
    ports = [free_port() for _ in range(3)]
    balancer_port = free_port()
    haproxy_proc = None
    counts = {"ok": 0, "lost_on_stopped_node": 0, "other_failures": 0}
    lock = threading.Lock()
    stop = threading.Event()
    try:
        procs["master"] = start_node(binary, tmp, "master", ports[0])
        procs["slave1"] = start_node(binary, tmp, "slave1", ports[1], ports[0])
        procs["slave2"] = start_node(binary, tmp, "slave2", ports[2], ports[0])
        servers = "\n".join(f"    server q{i} 127.0.0.1:{p} check inter 300 fall 1 rise 1" for i, p in enumerate(ports))
        cfg = tmp / "haproxy.cfg"
        cfg.write_text(f"""global
    maxconn 1024
defaults
    mode tcp
    timeout connect 1s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch
frontend proxies
    bind 127.0.0.1:{balancer_port}
    default_backend nodes
backend nodes
    balance roundrobin
{servers}
""")
        haproxy_proc = subprocess.Popen([haproxy, "-f", str(cfg), "-db"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_port(balancer_port):
            raise RuntimeError("haproxy did not start")

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", balancer_port, timeout=20)
            while not stop.is_set():
                try:
                    conn.request("GET", url)
                    answer = conn.getresponse()
                    body = answer.read()
                    key = "ok" if answer.status == 200 and body == BODY else "other_failures"
                except (OSError, http.client.HTTPException):
                    key = "lost_on_stopped_node" if stopping.is_set() else "other_failures"
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", balancer_port, timeout=20)
                with lock:
                    counts[key] += 1
            conn.close()

        stopping = threading.Event()
        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        third = args.duration / 3
        time.sleep(third)
        stopping.set()
        procs["slave1"].send_signal(signal.SIGTERM)
        procs["slave1"].wait(10)
        time.sleep(third)
        procs["slave1"] = start_node(binary, tmp, "slave1", ports[1], ports[0])
        time.sleep(0.5)
        stopping.clear()
        time.sleep(max(0.0, third - 0.5))
        stop.set()
        for t in threads:
            t.join(30)
        running = {name: proc.poll() is None for name, proc in procs.items()}
    finally:
        stop.set()
        for proc in list(procs.values()) + ([haproxy_proc] if haproxy_proc else []):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        origin.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)

    total = sum(counts.values())
    date = datetime.date.today().isoformat()
    lines = [f"# Several nodes under load ({date})", "",
             f"`python3 bench/multinode.py --duration {args.duration:g}`: master and two slaves behind HAProxy "
             f"(TCP mode), {CLIENTS} keep-alive clients, one slave stopped for a third of the run and started again.",
             "Figures taken on a busy shared 2-core machine: indicative only.", "",
             "| requests | answered in full | lost on the stopped node's connections | other failures | nodes running at the end |",
             "|---|---|---|---|---|",
             f"| {total} | {counts['ok']} | {counts['lost_on_stopped_node']} | {counts['other_failures']} | "
             f"{sum(running.values())} of {len(running)} |", ""]
    text = "\n".join(lines)
    print(text)
    out = pathlib.Path(args.out) if args.out else ROOT / "bench" / "results" / f"multinode-{date}.md"
    out.write_text(text)
    return 0 if counts["other_failures"] == 0 and all(running.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
