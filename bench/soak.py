"""Memory soak: resident memory of Quarvelin over many rounds of requests
against a fixed set of URLs, with the object cache on and off.

An nginx origin serves N small pages (default 10,000): two thirds under
/c/ are cacheable (a Last-Modified an hour old, so the heuristic freshness
of the shipped refresh rule keeps them), one third under /n/ answers with
"Cache-Control: no-store". wrk (keep-alive connections, a Lua script that
picks a random URL per request) drives each proxy in rounds; after every
round the proxy's VmRSS is read. With a fixed set of URLs the cache's
working set is fixed too, so after the first rounds the resident memory
should stay flat: a steady climb per round is a leak or unbounded growth.

Reuses bench.py's process, origin and proxy helpers; every process is
stopped by PID at the end; every load is bounded in time. Writes the table
to bench/results/soak-<date>.md (or --out).

    python3 bench/soak.py --rounds 12 --duration 20 --connections 20 [--baseline BIN]
"""
import argparse
import datetime
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

PAGE = 2048  # bytes of each page: 10,000 pages are a few MB of objects


def make_pages(www, count):
    past = time.time() - 3600  # heuristic freshness needs some age
    body = os.urandom(PAGE // 2).hex().encode()[:PAGE]
    for kind in ("c", "n"):
        os.makedirs(os.path.join(www, kind))
    for i in range(count):
        path = os.path.join(www, "n" if i % 3 == 2 else "c", str(i))
        with open(path, "wb") as f:
            f.write(body)
        os.utime(path, (past, past))


def nginx_conf(tmp, port):
    d = os.path.join(tmp, "nginx")
    os.makedirs(d)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s 300s;
  default_type text/html;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  server {{
    listen 127.0.0.1:{port};
    root {tmp}/www;
    location /n/ {{ add_header Cache-Control no-store; }}
  }}
}}
""")
    return ["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf]


def proxy_argv(tmp, port, top, qv_bin, name, oport, cache):
    argv = bench.quarvelin_peer(tmp, port, top, qv_bin, name, False, oport)
    if cache:
        conf = argv[argv.index("-c") + 1]
        with open(conf) as f:
            xml = f.read()
        start = xml.index("<cache>")
        xml = xml[:start] + xml[start:].replace("<enabled>false</enabled>", "<enabled>true</enabled>", 1)
        with open(conf, "w") as f:
            f.write(xml)
    return argv


def lua_script(path, oport, count):
    with open(path, "w") as f:
        f.write(f"""math.randomseed(os.time() + tonumber(tostring({{}}):sub(8), 16))
local host = "127.0.0.1:{oport}"
request = function()
  local i = math.random(0, {count - 1})
  local kind = (i % 3 == 2) and "/n/" or "/c/"
  return wrk.format("GET", "http://" .. host .. kind .. i, {{ ["Host"] = host }})
end
""")


def round_load(name, port, script, args):
    argv = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s", "--timeout", "5s",
            "-s", script, f"http://127.0.0.1:{port}/"]
    out = bench.run_tool(name, "soak", argv, args.duration + 30)
    total = re.search(r"(\d+) requests in", out)
    bad = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return int(total.group(1)) if total else 0, bad + (sum(int(x) for x in errs.groups()) if errs else 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--urls", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--duration", type=int, default=20, help="seconds of load per round")
    ap.add_argument("--connections", type=int, default=20)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--only", default="cache-on,cache-off", help="targets: cache-on, cache-off")
    ap.add_argument("--baseline", help="another Quarvelin build, soaked with the cache on as cache-on-base")
    ap.add_argument("--out")
    ap.add_argument("--note", default="")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    targets = [t for t in args.only.split(",") if t in ("cache-on", "cache-off")]
    if args.baseline:
        targets.insert(0, "cache-on-base")
    tmp = tempfile.mkdtemp(prefix="qv-soak-")
    os.chmod(tmp, 0o755)  # nginx's worker runs as another user
    procs = bench.Procs()
    rss = {t: [] for t in targets}  # KiB after each round (index 0: after start)
    done = {t: [] for t in targets}
    failed = {t: 0 for t in targets}
    notes = []
    try:
        make_pages(os.path.join(tmp, "www"), args.urls)
        oport = bench.free_port()
        origin = procs.start("nginx", nginx_conf(tmp, oport), tmp)
        if not bench.wait_port(oport, origin):
            raise SystemExit("bench: nginx did not start")
        script = os.path.join(tmp, "soak.lua")
        lua_script(script, oport, args.urls)
        for name in targets:
            port = bench.free_port()
            binary = args.baseline if name == "cache-on-base" else qv_bin
            p = procs.start(name, proxy_argv(tmp, port, args.top, binary, name, oport, name != "cache-off"), tmp)
            if not bench.wait_port(port, p):
                notes.append(f"{name} did not start")
                continue
            rss[name].append(bench.rss_kib(p.pid))
            for r in range(args.rounds):
                n, bad = round_load(name, port, script, args)
                time.sleep(1)  # let the last answers settle before reading
                rss[name].append(bench.rss_kib(p.pid))
                done[name].append(n)
                failed[name] += bad
                bench.log(f"{name} round {r + 1}: {n} requests, RSS {rss[name][-1] / 1024:.1f} MiB")
            procs.stop(p)
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    write_results(args, targets, rss, done, failed, notes)


def write_results(args, targets, rss, done, failed, notes):
    load = os.getloadavg()
    mib = lambda k: f"{k / 1024:.1f}"  # noqa: E731
    lines = [f"# Memory soak {datetime.datetime.now():%Y-%m-%d %H:%M}", "",
             f"{args.urls} URLs (two thirds cacheable, {PAGE} B each), {args.rounds} rounds of "
             f"{args.duration} s, wrk {args.connections} keep-alive connections, load average "
             f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}.", "",
             "command: python3 bench/soak.py " + shlex.join(sys.argv[1:]), ""]
    if args.note:
        lines += [args.note, ""]
    lines += ["| round | " + " | ".join(f"{t} requests | {t} VmRSS MiB" for t in targets) + " |",
              "|---|" + "---|---|" * len(targets)]
    for r in range(args.rounds + 1):
        cells = []
        for t in targets:
            n = done[t][r - 1] if 0 < r <= len(done[t]) else ""
            cells += [str(n), mib(rss[t][r]) if r < len(rss[t]) else "-"]
        lines.append(f"| {r if r else 'start'} | " + " | ".join(cells) + " |")
    lines.append("")
    for t in targets:
        got = rss[t]
        if len(got) >= 4:
            half = len(got) // 2
            slope = (got[-1] - got[half]) / (len(got) - 1 - half) / 1024
            lines.append(f"- {t}: {sum(done[t])} requests, {failed[t]} failed; VmRSS {mib(got[0])} -> "
                         f"{mib(got[-1])} MiB; second half of the rounds: {slope:+.2f} MiB per round")
    if notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or os.path.join(HERE, "results", f"soak-{datetime.date.today()}.md")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
