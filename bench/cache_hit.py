"""Cache-hit benchmark: Quarvelin's object cache against Squid's memory cache.

Serves 1 KiB and 64 KiB objects from an nginx origin, warms both caches,
checks that the objects are answered as hits (Squid's X-Cache header,
Quarvelin's access log TCP_HIT codes), then times wrk at 50 keep-alive
connections against each target: Squid with a memory cache, Quarvelin with a
memory cache, and Quarvelin with a disk store (objects read back from the
store after a restart, page cache warm). Prints a table and writes it to
bench/results/cache-<date>.md (or --out). Reuses bench.py's origin, process
and wrk helpers; every process is stopped by PID at the end.

    python3 bench/cache_hit.py --duration 5 --runs 1
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

SIZES = {"1k": 1024, "64k": 64 * 1024}
CONNECTIONS = 50


def squid_memory_peer(tmp, port):
    """Squid as its documentation recommends for a memory-only cache:
    cache_mem well above the working set, maximum_object_size_in_memory above
    the object sizes, no cache_dir, no logging."""
    d = os.path.join(tmp, f"squid-{port}")
    os.makedirs(d)
    os.chmod(d, 0o777)
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
http_access allow all
cache_mem 256 MB
maximum_object_size_in_memory 1 MB
memory_cache_mode always
client_persistent_connections on
server_persistent_connections on
client_db off
access_log none
cache_store_log none
cache_log /dev/null
logfile_rotate 0
pid_filename {d}/squid.pid
coredump_dir {d}
visible_hostname bench.localhost
dns_nameservers 127.0.0.1
pinger_enable off
max_filedescriptors 65536
shutdown_lifetime 1 seconds
via off
forwarded_for transparent
""")
    return ["squid", "-N", "-f", conf]


def quarvelin_cache_peer(tmp, port, top, qv_bin, name, oport, store=None):
    """Quarvelin with the shipped configuration and the cache turned on."""
    argv = bench.quarvelin_peer(tmp, port, top, qv_bin, name, False, oport)
    conf = argv[argv.index("-c") + 1]
    with open(conf) as f:
        xml = f.read()
    start = xml.index("<cache>")
    end = xml.index("\n    </cache>", start)
    section = xml[start:end].replace("<enabled>false</enabled>", "<enabled>true</enabled>", 1)
    section = section.replace("<memory_cache_size>64M</memory_cache_size>",
                              "<memory_cache_size>256M</memory_cache_size>")
    if store:
        section += (f"<store><enabled>true</enabled><comment/><profiles/><directory>{store}</directory>"
                    "<size_limit>1G</size_limit><free_extra>0</free_extra><checksum>false</checksum></store>")
    with open(conf, "w") as f:
        f.write(xml[:start] + section + xml[end:])
    return argv


def curl_head(pport, url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-D", "-", "-x", f"127.0.0.1:{pport}", url],
                       capture_output=True, text=True, timeout=20)
    return r.stdout


def warm_and_check(name, pport, urls, logdir):
    """Requests each object three times; true when the last answers were hits."""
    last = ""
    for url in urls:
        for _ in range(3):
            last = curl_head(pport, url)
        if name.startswith("squid") and "X-Cache: HIT" not in last:
            return False, f"{url}: no X-Cache HIT from Squid"
    if name.startswith("quarvelin"):
        # Access records reach the file in batches, within the flush interval
        # (1 s in the shipped configuration).
        deadline = time.monotonic() + 5
        while True:
            time.sleep(0.5)
            try:
                with open(os.path.join(logdir, name, "access.log")) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            missing = []
            for url in urls:
                codes = [line.split()[3].split("/")[0] for line in text.splitlines() if f" {url} " in line]
                if not codes or codes[-1] != "TCP_HIT":
                    missing.append(f"{url}: access log shows {codes}")
            if not missing:
                break
            if time.monotonic() > deadline:
                return False, missing[0]
    return True, ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    tmp = tempfile.mkdtemp(prefix="qv-cache-bench-")
    os.chmod(tmp, 0o755)  # nginx's worker runs as another user
    procs = bench.Procs()
    rows = {}
    notes = []
    try:
        www = os.path.join(tmp, "www")
        os.makedirs(www)
        past = time.time() - 3600  # heuristic freshness needs some age on both sides
        for name, size in SIZES.items():
            path = os.path.join(www, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            os.utime(path, (past, past))
        oport = bench.free_port()
        origin = procs.start("nginx", bench.nginx_origin(tmp, oport), tmp)
        if not bench.wait_port(oport, origin):
            raise SystemExit("bench: nginx did not start")
        urls = {n: f"http://127.0.0.1:{oport}/{n}" for n in SIZES}
        store = os.path.join(tmp, "store")
        targets = {}
        builders = {
            "squid-mem": lambda port: squid_memory_peer(tmp, port),
            "quarvelin-mem": lambda port: quarvelin_cache_peer(tmp, port, args.top, qv_bin, "quarvelin-mem", oport),
            "quarvelin-disk": lambda port: quarvelin_cache_peer(tmp, port, args.top, qv_bin, "quarvelin-disk",
                                                                oport, store),
        }
        for name, build in builders.items():
            if name.startswith("squid") and not shutil.which("squid"):
                notes.append("squid is not installed")
                continue
            port = bench.free_port()
            argv = build(port)
            p = procs.start(name, argv, tmp)
            if not bench.wait_port(port, p):
                notes.append(f"{name} did not start")
                continue
            if name == "quarvelin-disk":
                # Fill the store, restart, and serve what the journal lists.
                for url in urls.values():
                    curl_head(port, url)
                procs.stop(p)
                p = procs.start(name, argv, tmp)
                if not bench.wait_port(port, p):
                    notes.append(f"{name} did not restart")
                    continue
            ok, why = warm_and_check(name, port, list(urls.values()), tmp)
            if not ok:
                notes.append(f"{name}: objects not served as hits ({why}); not timed")
                continue
            targets[name] = port
        for size, url in urls.items():
            script = os.path.join(tmp, f"{size}.lua")
            with open(script, "w") as f:
                f.write(f'wrk.path = "{url}"\nwrk.headers["Host"] = "127.0.0.1:{oport}"\n')
            # Round-robin, so that a busy spell of the machine hits every
            # target alike.
            figures = {name: [] for name in targets}
            for _ in range(args.runs):
                for name, port in targets.items():
                    rps, p99, note = bench.wrk_test(name, port, script, CONNECTIONS, args.duration, args.threads)
                    if note:
                        notes.append(f"{name} {size}: {note}")
                    if rps:
                        figures[name].append(rps)
            for name, got in figures.items():
                rows[(size, name)] = statistics.median(got) if got else None
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    load = os.getloadavg()
    lines = [f"# Cache-hit benchmark {datetime.datetime.now():%Y-%m-%d %H:%M}", "",
             f"wrk, {CONNECTIONS} keep-alive connections, {args.duration} s x {args.runs} runs (median), "
             f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}.", "",
             "command: python3 bench/cache_hit.py " + " ".join(sys.argv[1:]), "",
             "| object | squid-mem req/s | quarvelin-mem req/s | ratio | quarvelin-disk req/s | disk / squid-mem |",
             "|---|---|---|---|---|---|"]
    for size in SIZES:
        s = rows.get((size, "squid-mem"))
        m = rows.get((size, "quarvelin-mem"))
        d = rows.get((size, "quarvelin-disk"))
        fmt = lambda v: f"{v:.0f}" if v else "-"  # noqa: E731
        ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"  # noqa: E731
        lines.append(f"| {size} | {fmt(s)} | {fmt(m)} | {ratio(m, s)} | {fmt(d)} | {ratio(d, s)} |")
    lines += ["", "Targets: memory hits at least 1.5 x Squid's memory hits; disk-store hits at least Squid's "
              "memory hits."]
    if notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or os.path.join(HERE, "results", f"cache-{datetime.date.today()}.md")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
