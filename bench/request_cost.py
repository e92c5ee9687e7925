"""Per-request cost of a plain keep-alive request, and where the proxy's
threads wait, at a given number of connections.

Starts an nginx origin and Quarvelin (detached, as its service unit runs
it; a second binary with --baseline, side by side), then for each:

- runs wrk (1 KiB, absolute-URI requests) for --duration seconds and reads
  the process's CPU time and context switches from /proc before and after:
  requests per second, p99, CPU microseconds and context switches per
  request;
- counts system calls per request with `strace -c -f` over a fixed number
  of requests (strace slows the proxy down; only the counts are used);
- with --offcpu, records the scheduler's switches of the proxy's threads
  under the same load (`perf sched record`) and summarises them with
  `perf sched timehist`: how long threads waited to run once runnable
  (scheduling delay) against how long they slept.

    python3 bench/request_cost.py --connections 200 --duration 5 --offcpu \\
        [--baseline /path/to/other/quarvelin] [--out file.md]
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402


def proc_tree_counters(pid):
    """(cpu_seconds, voluntary, involuntary context switches) over every
    thread of pid."""
    cpu = vol = invol = 0.0
    hz = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / hz
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu, vol, invol


def thread_exits_uncounted_note():
    return ("Threads that end during the run take their counts with them, so CPU and switches "
            "are lower bounds when workers come and go.")


def wrk_run(port, script, conns, dur):
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{dur}s", "--timeout", "5s", "--latency", "-s", script,
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=dur + 60).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    p99 = re.search(r"\n\s+99%\s+([\d.]+)(us|ms|s)\b", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    bad = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    return (float(rps.group(1)) if rps else 0.0, int(total.group(1)) if total else 0,
            bench.to_ms(*p99.groups()) if p99 else None,
            bad + (sum(int(x) for x in errs.groups()) if errs else 0))


def syscalls_per_request(pid, pport, script, seconds, conns):
    """strace -c -f while wrk sends keep-alive requests over `conns`
    connections for `seconds`; divided by the requests wrk completed."""
    if not shutil.which("strace"):
        return None, "strace not installed"
    fd, out_file = tempfile.mkstemp(prefix="qv-strace-")
    os.close(fd)
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out_file, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    _, requests, _, _ = wrk_run(pport, script, conns, seconds)
    tracer.terminate()
    tracer.wait(timeout=30)
    with open(out_file) as f:
        text = f.read()
    os.unlink(out_file)
    if requests == 0:
        return None, "no request completed under strace"
    rows = []
    for line in text.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            rows.append((m.group(2), int(m.group(1))))
    rows.sort(key=lambda r: -r[1])
    total = sum(n for _, n in rows)
    detail = ", ".join(f"{name} {n / requests:.2f}" for name, n in rows[:12])
    return total / requests, f"{detail} ({requests} requests)"


def offcpu_summary(pid, port, script, conns, dur, tmp):
    """perf sched record under load; per-thread wait and scheduling delay."""
    if not shutil.which("perf"):
        return "perf not installed"
    data = os.path.join(tmp, f"sched-{pid}.data")
    load = subprocess.Popen(["wrk", "-t2", f"-c{conns}", f"-d{dur + 2}s", "--timeout", "5s", "-s", script,
                             f"http://127.0.0.1:{port}/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    subprocess.run(["perf", "sched", "record", "-o", data, "--", "sleep", str(dur)],
                   capture_output=True, timeout=dur + 60)
    load.wait(timeout=dur + 60)
    waits, delays, runs, switches = 0.0, 0.0, 0.0, 0
    max_delay = 0.0
    # Each line of timehist is one switch-in of a thread:
    # time cpu task[tid] wait_time sch_delay run_time (milliseconds).
    detail = subprocess.run(["perf", "sched", "timehist", "-i", data, "-p", str(pid)],
                            capture_output=True, text=True, timeout=300).stdout
    for line in detail.splitlines():
        parts = line.split()
        if len(parts) < 6 or not re.match(r"^[\d.]+$", parts[0]):
            continue
        try:
            wait, delay, run = float(parts[-3]), float(parts[-2]), float(parts[-1])
        except ValueError:
            continue
        waits += wait
        delays += delay
        runs += run
        switches += 1
        max_delay = max(max_delay, delay)
    if switches == 0:
        return "no switches recorded (perf sched unavailable?)"
    return (f"{switches} switches in {dur} s; time asleep {waits:.0f} ms, waiting to run once runnable "
            f"{delays:.0f} ms (mean {delays / switches:.3f} ms, max {max_delay:.1f} ms), running {runs:.0f} ms")


def measure(name, argv, port, oport, args, tmp, procs, lines):
    p = bench.start_target(procs, name, argv, port, tmp)
    if not p:
        lines.append(f"| {name} | did not start | | | | |")
        return
    script = os.path.join(tmp, "absolute.lua")
    bench.wrk_test(name, port, script, 10, 1, 1)  # warm-up
    before = proc_tree_counters(p.pid)
    rps, total, p99, errs = wrk_run(port, script, args.connections, args.duration)
    after = proc_tree_counters(p.pid)
    cpu_us = (after[0] - before[0]) * 1e6 / max(1, total)
    vol = (after[1] - before[1]) / max(1, total)
    invol = (after[2] - before[2]) / max(1, total)
    sc, detail = syscalls_per_request(p.pid, port, script, args.strace_seconds, args.strace_connections)
    p99_text = f"{p99:.1f}" if p99 is not None else "-"
    lines.append(f"| {name} | {rps:.0f} | {p99_text} | {cpu_us:.1f} | {vol:.2f} + {invol:.2f} | "
                 f"{sc:.1f} | {errs} |" if sc is not None else
                 f"| {name} | {rps:.0f} | {p99_text} | {cpu_us:.1f} | {vol:.2f} + {invol:.2f} | - | {errs} |")
    lines.append(f"|  | system calls per request: {detail} | | | | | |")
    if args.offcpu:
        lines.append(f"|  | off-CPU: {offcpu_summary(p.pid, port, script, args.connections, args.duration, tmp)}"
                     " | | | | | |")
    procs.stop(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--strace-seconds", type=int, default=3, help="seconds of load counted under strace")
    ap.add_argument("--strace-connections", type=int, default=10)
    ap.add_argument("--offcpu", action="store_true")
    ap.add_argument("--baseline", help="another Quarvelin binary, measured the same way")
    ap.add_argument("--out")
    ap.add_argument("--note", default="")
    args = ap.parse_args()
    top = os.path.dirname(HERE)
    qv_bin = os.environ.get("QV_BIN", os.path.join(top, "build", "quarvelin"))
    tmp = tempfile.mkdtemp(prefix="qv-cost-")
    os.chmod(tmp, 0o755)  # nginx's worker reads the objects as its own user
    procs = bench.Procs()
    lines = [f"| target | req/s | p99 ms | CPU µs/req | switches/req (voluntary + involuntary) | "
             f"system calls/req | failed requests |", "|---|---:|---:|---:|---:|---:|---:|"]
    try:
        oport = bench.object_origin(procs, tmp)
        bench.absolute_script(os.path.join(tmp, "absolute.lua"), oport, "/1k")
        targets = [("quarvelin", qv_bin)] + ([("quarvelin-base", args.baseline)] if args.baseline else [])
        for name, binary in targets:
            port = bench.free_port()
            argv = bench.quarvelin_peer(tmp, port, top, binary, f"{name}-{port}", False, oport)
            measure(name, argv, port, oport, args, tmp, procs, lines)
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    text = "\n".join([f"# Request cost {started:%Y-%m-%d %H:%M} UTC", "",
                      f"- command: python3 bench/request_cost.py {' '.join(sys.argv[1:])}",
                      f"- load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}",
                      f"- {thread_exits_uncounted_note()}", ""] + ([args.note, ""] if args.note else []) + lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
