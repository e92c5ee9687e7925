"""Reload under load: what SIGUSR2 costs the clients of a busy proxy.

An nginx origin serves a 1 KiB object; Quarvelin runs as its unit starts it
(detached, PID file) with the benchmark's whole policy (URL, header, MIME
and keyword filters, profiles, limits, redirects). wrk drives it with
keep-alive connections twice for the same time: once undisturbed, once
while the configuration file alternates between two versions (one more URL
filter entry or one less) and SIGUSR2 is sent every `--interval` seconds,
every third time with a flawed file that must be refused. The table gives
requests per second, the 99th percentile, failed requests, the reloads
taken and refused, and how long a reload took from the signal to its log
line (the check in a child process included), as the proxy logs it.

Reuses bench.py's process, origin and proxy helpers; every process is
stopped by PID at the end; every load is bounded in time. Writes the table
to bench/results/reload-<date>.md (or --out).

    python3 bench/reload.py --duration 20 --connections 50 --interval 1
"""
import argparse
import datetime
import os
import re
import shlex
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

RELOADED = "reload: configuration reloaded from"
REFUSED = "was not loaded; the running configuration stays in force"


class Tail:
    """The lines a log gains from now on: the native log of a proxy under
    the benchmark's policy grows by many lines a second, too fast to read
    whole each time."""

    def __init__(self, path):
        self.path, self.offset, self.partial, self.inode = path, 0, b"", None
        self.lines()  # skip what is there already

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                st = os.fstat(f.fileno())
                # A full log is moved away and a new one begun (-J).
                if st.st_ino != self.inode or st.st_size < self.offset:
                    self.inode, self.offset, self.partial = st.st_ino, 0, b""
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.partial + data
        *whole, self.partial = data.split(b"\n")
        return [line.decode(errors="replace") for line in whole]


class Reloader(threading.Thread):
    """Rewrites the configuration and signals the proxy every `interval`
    seconds until stopped; records how long each reload took to be logged."""

    def __init__(self, proxy, conf, native, interval):
        super().__init__(daemon=True)
        with open(conf) as f:
            self.good = f.read()
        marker = "</url-filtering>"
        extra = ("<deny><enabled>true</enabled><comment>reload</comment><groups/><profiles/>"
                 "<host>^reload\\.invalid$</host><file/><destination_ips/><template/></deny>")
        self.versions = (self.good, self.good.replace(marker, extra + marker, 1),
                         self.good.replace("<ctimeout>30</ctimeout>", "<ctimeout>soon</ctimeout>", 1))
        self.proxy, self.conf, self.native, self.interval = proxy, conf, native, interval
        self.stop = threading.Event()
        self.taken, self.refused, self.lost = [], [], 0

    def run(self):
        i = 0
        tail = Tail(self.native)
        self.durations = []
        while not self.stop.wait(self.interval):
            text = self.versions[i % 3]
            with open(self.conf, "w") as f:
                f.write(text)
            wanted, seen = (REFUSED, self.refused) if i % 3 == 2 else (RELOADED, self.taken)
            start = time.monotonic()
            self.proxy.send_signal(signal.SIGUSR2)
            found = None
            while found is None and time.monotonic() - start < 30:
                found = next((line for line in tail.lines() if wanted in line), None)
                time.sleep(0.01)
            if found is None:
                self.lost += 1
            else:
                seen.append(i)
                # The proxy logs how long each reload took, from the
                # signal's arrival to the new configuration in force.
                took = re.search(r"\(in (\d+) ms\)", found)
                if took:
                    self.durations.append(int(took.group(1)))
            i += 1
        with open(self.conf, "w") as f:
            f.write(self.good)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--duration", type=int, default=20, help="seconds of load in each phase")
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between reloads")
    ap.add_argument("--out")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    tmp = tempfile.mkdtemp(prefix="qv-reload-")
    os.chmod(tmp, 0o755)  # nginx's worker runs as another user
    procs = bench.Procs()
    rows, reloader = [], None
    try:
        oport = bench.object_origin(procs, tmp)
        port = bench.free_port()
        argv = bench.quarvelin_peer(tmp, port, args.top, qv_bin, "quarvelin", True, oport)
        proxy = procs.start("quarvelin", argv, tmp)
        if not bench.wait_port(port, proxy):
            raise SystemExit("bench: quarvelin did not start")
        bench.COMMANDS.append(("quarvelin", "start", " ".join(argv)))
        conf = argv[argv.index("-c") + 1]
        native = argv[argv.index("-l") + 1]
        script = bench.absolute_script(os.path.join(tmp, "absolute.lua"), oport, "/1k")
        bench.wrk_test("quarvelin", port, script, 10, 1, 1)  # warm-up
        for phase in ("no reload", "reloads"):
            if phase == "reloads":
                reloader = Reloader(proxy, conf, native, args.interval)
                reloader.start()
            rps, p99, note = bench.wrk_test("quarvelin", port, script, args.connections, args.duration,
                                            args.threads)
            if reloader is not None:
                reloader.stop.set()
                reloader.join(60)
            rows.append((phase, rps, p99, note or "none"))
            bench.log(f"{phase}: {rps} req/s, p99 {p99} ms, failures: {note or 'none'}")
        if proxy.poll() is not None:
            rows.append(("proxy", None, None, "the proxy ended during the run"))
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    write_results(args, rows, reloader)


def write_results(args, rows, reloader):
    load = os.getloadavg()
    lines = [f"# Reload under load {datetime.datetime.now():%Y-%m-%d %H:%M}", "",
             f"wrk, {args.connections} keep-alive connections, {args.duration} s per phase, a 1 KiB object "
             f"through the whole benchmark policy; a reload every {args.interval} s in the second phase, "
             f"every third one with a flawed file. Load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}.", "",
             "command: python3 bench/reload.py " + shlex.join(sys.argv[1:]), "",
             "| phase | req/s | p99 ms | failed requests |", "|---|---|---|---|"]
    for phase, rps, p99, note in rows:
        lines.append(f"| {phase} | {rps if rps is not None else '-'} | {p99 if p99 is not None else '-'} | {note} |")
    if reloader is not None:
        ms = reloader.durations
        took = f"median {statistics.median(ms)} ms, longest {max(ms)} ms, as the proxy logged them" if ms else "-"
        lines += ["", f"- reloads taken: {len(reloader.taken)} ({took}; the check in a child process included)",
                  f"- flawed files refused: {len(reloader.refused)}",
                  f"- reloads whose outcome was not logged within 30 s: {reloader.lost}"]
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or os.path.join(HERE, "results", f"reload-{datetime.date.today()}.md")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
