"""Cost of the prefetch scanner on relayed HTML pages.

Serves 64 KiB and 1 MiB HTML pages (paragraphs, links and images) from an
nginx origin and times wrk at 50 keep-alive connections through two
Quarvelin instances that differ only in prefetching: on, with one rule for a
tag the pages do not contain (every page is scanned, nothing is queued),
and off. Both have the cache on with a 1 KiB object limit, so the pages pass
through the same block reader and are never served from the cache. Prints
the table and writes it to bench/results/prefetch-<date>.md (or --out).

    python3 bench/prefetch_scan.py --duration 5 --runs 1
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

PAGES = {"64k": 64 * 1024, "1m": 1024 * 1024}
CONNECTIONS = 50


def make_pages(www):
    os.makedirs(www)
    para = (b'<p class="x">Lorem ipsum dolor sit amet, <a href="/a/b.html">consectetur</a> adipiscing '
            b'<img src="/img/i.png" alt="i"> elit.</p>\n<!-- note -->\n')
    for name, size in PAGES.items():
        body = b"<html><body>\n" + para * (size // len(para))
        body = body[:size - len(b"</body></html>\n")] + b"</body></html>\n"
        with open(os.path.join(www, f"{name}.html"), "wb") as f:
            f.write(body)


def peer(tmp, port, top, qv_bin, name, oport, prefetch):
    argv = bench.quarvelin_peer(tmp, port, top, qv_bin, name, False, oport)
    conf = argv[argv.index("-c") + 1]
    with open(conf) as f:
        xml = f.read()
    start = xml.index("<cache>")
    end = xml.index("\n    </cache>", start)
    section = xml[start:end].replace("<enabled>false</enabled>", "<enabled>true</enabled>", 1)
    section = section.replace("<max_object_size>16M</max_object_size>", "<max_object_size>1K</max_object_size>")
    xml = xml[:start] + section + xml[end:]
    if prefetch:
        rule = ("<rule><enabled>true</enabled><comment/><profiles/><tag>blink</tag><attribute>src</attribute>"
                "<url_pattern/><max_size>0</max_size><max_depth>1</max_depth></rule>")
        xml = re.sub(r"<prefetch>\s*<enabled>false</enabled>", "<prefetch><enabled>true</enabled>", xml, count=1)
        xml = xml.replace("</prefetch>", rule + "</prefetch>", 1)
    with open(conf, "w") as f:
        f.write(xml)
    return argv


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    tmp = tempfile.mkdtemp(prefix="qv-prefetch-bench-")
    os.chmod(tmp, 0o755)  # nginx's worker runs as another user
    procs = bench.Procs()
    rows, notes = {}, []
    try:
        make_pages(os.path.join(tmp, "www"))
        oport = bench.free_port()
        origin = procs.start("nginx", bench.nginx_origin(tmp, oport), tmp)
        if not bench.wait_port(oport, origin):
            raise SystemExit("bench: nginx did not start")
        targets = {}
        for name, on in (("prefetch-on", True), ("prefetch-off", False)):
            port = bench.free_port()
            p = procs.start(name, peer(tmp, port, args.top, qv_bin, name, oport, on), tmp)
            if not bench.wait_port(port, p):
                raise SystemExit(f"bench: {name} did not start")
            targets[name] = port
        for page in PAGES:
            script = os.path.join(tmp, f"{page}.lua")
            with open(script, "w") as f:
                f.write(f'wrk.path = "http://127.0.0.1:{oport}/{page}.html"\n'
                        f'wrk.headers["Host"] = "127.0.0.1:{oport}"\n')
            figures = {name: [] for name in targets}
            for _ in range(args.runs):  # round-robin: a busy spell hits both alike
                for name, port in targets.items():
                    rps, _, note = bench.wrk_test(name, port, script, CONNECTIONS, args.duration, args.threads)
                    if note:
                        notes.append(f"{name} {page}: {note}")
                    if rps:
                        figures[name].append(rps)
            for name, got in figures.items():
                rows[(page, name)] = statistics.median(got) if got else None
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    load = os.getloadavg()
    lines = [f"# Prefetch scanner cost {datetime.datetime.now():%Y-%m-%d %H:%M}", "",
             f"wrk, {CONNECTIONS} keep-alive connections, {args.duration} s x {args.runs} runs (median), "
             f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}.", "",
             "command: python3 bench/prefetch_scan.py " + " ".join(sys.argv[1:]), "",
             "| page | prefetch on req/s | prefetch off req/s | cost |", "|---|---|---|---|"]
    for page in PAGES:
        on, off = rows.get((page, "prefetch-on")), rows.get((page, "prefetch-off"))
        cost = f"{(1 - on / off) * 100:.1f}%" if on and off else "-"
        lines.append(f"| {page} | {on or '-'} | {off or '-'} | {cost} |")
    lines += [""] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or os.path.join(HERE, "results", f"prefetch-{datetime.date.today()}.md")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
