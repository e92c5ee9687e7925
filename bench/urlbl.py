#!/usr/bin/env python3
"""URL blacklist figures: loading a generated blacklist directory of one
million domains (time and resident memory), and the keep-alive test (1 KiB
through the proxy, wrk, 50 connections) with the lists on against off.

    python3 bench/urlbl.py [--domains N] [--duration S] [--runs N] [--out FILE]

Uses build/quarvelin (or QV_BIN), nginx as origin and wrk, like bench.py
(bash bench/run.sh installs them). The load time is the proxy's own figure
from its log line "URL blacklist DIR: N entries, M malformed lines skipped,
S s"; the memory is the VmRSS of the proxy with the lists loaded minus that
of the same proxy with the blacklist off, after the same requests.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402  (shared peers and load tools)

CATEGORIES = ["adult", "ads", "gambling", "malware"]
TLDS = ["com", "net", "org", "info", "de", "co.uk", "ru", "io"]


def generate(root, domains, seed=1):
    """`domains` whole-domain entries spread over CATEGORIES, plus 10000 URL
    entries; lengths like the public collections' (15-30 bytes a line)."""
    rnd = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    per = domains // len(CATEGORIES)
    for c, name in enumerate(CATEGORIES):
        d = os.path.join(root, name)
        os.makedirs(d)
        with open(os.path.join(d, "domains"), "w") as f:
            count = per if c < len(CATEGORIES) - 1 else domains - per * (len(CATEGORIES) - 1)
            lines = []
            for i in range(count):
                word = "".join(rnd.choice(letters) for _ in range(rnd.randint(6, 14)))
                lines.append(f"{word}{i}.{rnd.choice(TLDS)}\n")
            f.write("".join(lines))
        with open(os.path.join(d, "urls"), "w") as f:
            f.write("".join(f"site{i}.{name}.example/path/{i}\n" for i in range(2500)))


def urlbl_section(directory):
    deny = ("<deny><enabled>true</enabled><template/><groups/><profiles/>"
            f"<categories>{','.join(CATEGORIES)}</categories></deny>")
    return (f"<urlblacklist><enabled>true</enabled><mode>deny_first</mode>"
            f"<directory>{directory}</directory><template/>{deny}</urlblacklist>")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--domains", type=int, default=1000000)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN", os.path.join(args.top, "build", "quarvelin"))
    procs = B.Procs()
    rows = []
    with tempfile.TemporaryDirectory(prefix="qv-urlbl-") as tmp:
        os.chmod(tmp, 0o755)  # nginx's worker user reads the origin's files
        try:
            t0 = time.monotonic()
            lists = os.path.join(tmp, "blacklists")
            generate(lists, args.domains)
            size = sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(lists) for f in fs)
            B.log(f"generated {args.domains} domains ({size / 1e6:.1f} MB) in {time.monotonic() - t0:.1f} s")

            os.makedirs(os.path.join(tmp, "www"))
            with open(os.path.join(tmp, "www", "1k"), "wb") as f:
                f.write(b"x" * 1024)
            oport = B.free_port()
            origin = procs.start("nginx", B.nginx_origin(tmp, oport), tmp)
            B.wait_port(oport, origin)

            targets = {}
            for name, on in (("lists-off", False), ("lists-on", True)):
                port = B.free_port()
                argv = B.quarvelin_peer(tmp, port, args.top, qv_bin, name, False, oport)
                conf = os.path.join(tmp, name, "quarvelin.xml")
                if on:
                    with open(conf) as f:
                        xml = f.read()
                    xml = re.sub(r"[ \t]*<urlblacklist>.*?</urlblacklist>", urlbl_section(lists), xml,
                                 count=1, flags=re.S)
                    with open(conf, "w") as f:
                        f.write(xml)
                p = procs.start(name, argv, tmp)
                B.wait_port(port, p)
                targets[name] = (p, port)

            native = os.path.join(tmp, "lists-on", "native.log")
            pattern = re.compile(r"URL blacklist \S+: (\d+) entries, (\d+) malformed lines skipped, ([\d.]+) s")
            deadline = time.monotonic() + 120
            match = None
            while time.monotonic() < deadline and not match:
                time.sleep(0.2)
                if os.path.exists(native):
                    match = pattern.search(open(native, errors="replace").read())
            if not match:
                raise SystemExit("bench: the lists did not load within 120 s")
            entries, seconds = int(match.group(1)), float(match.group(3))

            script = os.path.join(tmp, "absolute.lua")
            with open(script, "w") as f:
                f.write(f'wrk.path = "http://127.0.0.1:{oport}/1k"\nwrk.headers["Host"] = "127.0.0.1:{oport}"\n')
            for name, (p, port) in targets.items():  # warm-up: pools, page cache
                B.wrk_test(name, port, script, 10, 1, 1)
            rss = {name: rss_kib(p.pid) for name, (p, _) in targets.items()}
            per_domain = (rss["lists-on"] - rss["lists-off"]) * 1024 / max(entries, 1)
            rows.append(("load time", f"{seconds:.2f} s for {entries} entries", "< 3 s"))
            rows.append(("resident memory", f"{rss['lists-on']} KiB on, {rss['lists-off']} KiB off: "
                         f"{per_domain:.0f} bytes per entry", "< 100 bytes per domain"))

            rps = {name: [] for name in targets}
            for _ in range(args.runs):
                for name, (p, port) in targets.items():
                    value, p99, note = B.wrk_test(name, port, script, 50, args.duration, 2)
                    rps[name].append(value or 0.0)
                    if note:
                        B.log(f"{name}: {note}")
            best = {name: max(v) for name, v in rps.items()}
            ratio = best["lists-on"] / best["lists-off"] if best["lists-off"] else 0.0
            rows.append(("keep-alive 1 KiB, 50 conns", f"{best['lists-on']:.0f} req/s on, "
                         f"{best['lists-off']:.0f} req/s off ({(1 - ratio) * 100:+.1f}% cost)", "< 10% cost"))
        finally:
            procs.stop_all()

    text = ["| figure | result | target |", "|---|---|---|"]
    text += [f"| {a} | {b} | {c} |" for a, b, c in rows]
    text.append("")
    text.append("Figures taken on a shared, busy machine are indicative only.")
    out = "\n".join(text) + "\n"
    print(out)
    if args.out:
        with open(args.out, "w") as f:
            f.write(f"# URL blacklist figures\n\n`python3 bench/urlbl.py --domains {args.domains} "
                    f"--duration {args.duration} --runs {args.runs}`\n\n" + out)


if __name__ == "__main__":
    main()
