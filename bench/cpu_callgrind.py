"""Instructions per request, counted by callgrind: unlike wall-clock figures
they do not move with the machine's load, so a change of a few percent in
the proxy's own work shows.

Starts an nginx origin and, one at a time, a Quarvelin instance under
`valgrind --tool=callgrind`; warms it, zeroes the counters, sends a fixed
number of keep-alive requests with ab, dumps the counters and divides the
user-space instructions (Ir) by the requests. Instances:

  plain         the shipped configuration, 1 KiB object
  policy        bench.py's policy-heavy configuration, 1 KiB object
  prefetch-off  cache on (1 KiB object limit), tag-dense 64 KiB page
  prefetch-on   the same with a prefetch rule whose tag the page is full of
                (every <img> parsed and its link resolved; the URL pattern
                keeps them out of the queue, so no fetch adds work)
  cache-hit     cache on, 1 KiB object answered from memory

    python3 bench/cpu_callgrind.py --requests 2000 plain policy
"""
import argparse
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
import cache_hit  # noqa: E402
import prefetch_scan  # noqa: E402


def prefetch_peer(tmp, port, top, qv_bin, name, oport, on):
    argv = prefetch_scan.peer(tmp, port, top, qv_bin, name, oport, False)
    if on:
        conf = argv[argv.index("-c") + 1]
        with open(conf) as f:
            xml = f.read()
        rule = ("<rule><enabled>true</enabled><comment/><profiles/><tag>img</tag><attribute>src</attribute>"
                "<url_pattern>\\.gif$</url_pattern><max_size>0</max_size><max_depth>1</max_depth></rule>")
        xml = re.sub(r"<prefetch>\s*<enabled>false</enabled>", "<prefetch><enabled>true</enabled>", xml, count=1)
        xml = xml.replace("</prefetch>", rule + "</prefetch>", 1)
        with open(conf, "w") as f:
            f.write(xml)
    return argv


INSTANCES = {
    "plain": (lambda t, p, a, o: bench.quarvelin_peer(t, p, a.top, a.qv_bin, "plain", False, o), "1k"),
    "policy": (lambda t, p, a, o: bench.quarvelin_peer(t, p, a.top, a.qv_bin, "policy", True, o), "1k"),
    "prefetch-off": (lambda t, p, a, o: prefetch_peer(t, p, a.top, a.qv_bin, "pf-off", o, False), "64k.html"),
    "prefetch-on": (lambda t, p, a, o: prefetch_peer(t, p, a.top, a.qv_bin, "pf-on", o, True), "64k.html"),
    "cache-hit": (lambda t, p, a, o: cache_hit.quarvelin_cache_peer(t, p, a.top, a.qv_bin, "hit", o), "1k"),
}


def ab(pport, url, n, conns):
    subprocess.run(["ab", "-q", "-k", "-r", "-s", "60", "-n", str(n), "-c", str(conns), "-X",
                    f"127.0.0.1:{pport}", url], check=True, capture_output=True, timeout=1800)


def measure(name, args, tmp, oport):
    build, obj = INSTANCES[name]
    port = bench.free_port()
    outf = os.path.join(tmp, f"{name}.callgrind")
    # In the foreground (-f): a daemon would leave valgrind's process and the
    # counters to follow behind its fork.
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={outf}"] + build(tmp, port, args, oport) + ["-f"]
    procs = bench.Procs()
    try:
        p = procs.start(name, argv, tmp)
        if not bench.wait_port(port, p, 120):
            raise SystemExit(f"{name} did not start under callgrind")
        url = f"http://127.0.0.1:{oport}/{obj}"
        ab(port, url, 50, args.connections)  # warm: pools, cache, first-use allocations
        time.sleep(0.5)
        subprocess.run(["callgrind_control", "-z", str(p.pid)], check=True, capture_output=True, timeout=120)
        ab(port, url, args.requests, args.connections)
        subprocess.run(["callgrind_control", "-d", "measured", str(p.pid)], check=True, capture_output=True,
                       timeout=300)
    finally:
        procs.stop_all()
    total = 0
    for f in os.listdir(tmp):
        if f.startswith(f"{name}.callgrind") and "measured" in open(os.path.join(tmp, f), errors="replace").read(4096):
            with open(os.path.join(tmp, f), errors="replace") as fh:
                for line in fh:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total += int(line.split()[1])
                        break
    if args.keep:
        for f in os.listdir(tmp):
            if f.startswith(f"{name}.callgrind"):
                shutil.copy(os.path.join(tmp, f), os.path.join(args.keep, f))
    return total / args.requests


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("instances", nargs="*", default=list(INSTANCES))
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--keep", help="copy the callgrind profiles into this directory")
    args = ap.parse_args()
    args.qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    tmp = tempfile.mkdtemp(prefix="qv-cpu-callgrind-")
    os.chmod(tmp, 0o755)  # nginx's worker runs as another user
    procs = bench.Procs()
    try:
        www = os.path.join(tmp, "www")
        prefetch_scan.make_pages(www)
        with open(os.path.join(www, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        oport = bench.free_port()
        origin = procs.start("nginx", bench.nginx_origin(tmp, oport), tmp)
        if not bench.wait_port(oport, origin):
            raise SystemExit("nginx did not start")
        for name in args.instances:
            ir = measure(name, args, tmp, oport)
            print(f"{name}: {ir:,.0f} instructions per request ({args.requests} requests, "
                  f"{args.connections} keep-alive connections)", flush=True)
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
