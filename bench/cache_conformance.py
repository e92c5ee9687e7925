"""HTTP cache conformance: the public HTTP cache test suite through the proxy.

Starts the suite's origin server, Quarvelin with its memory cache on (the
shipped configuration otherwise) and, with --squid, Debian's Squid with a
memory cache, then runs the suite's client through each proxy and writes a
summary: required cases passed, failed, and could not run (a case they
depend on failed), then the other kinds, and the failed required cases by
name. The suite is not part of this tree: it is read from
/work/shared/http-cache-tests or the path given; when that copy has no
node_modules it is copied to a temporary folder and `npm i` installs its
dependencies there. The suite's client ignores HTTP_PROXY on Node 20, so
it is preloaded with the suite's proxy-setup.mjs, and the run counts only
when the proxy's access log holds the suite's requests.

    python3 bench/cache_conformance.py [SUITE] [--squid] [--out FILE]
"""
import argparse
import collections
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import cache_hit  # noqa: E402

DEFAULT_SUITE = "/work/shared/http-cache-tests"

# Prints, for every case of the suite, its id, kind and result as the
# suite's own results page decides them (dependencies honoured).
CLASSIFY = """
import fs from 'fs'
import tests from './tests/index.mjs'
import { determineTestResult, resultTypes } from './test-engine/lib/results.mjs'
const results = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'))
const names = new Map(Object.entries(resultTypes).map(([k, v]) => [v, k]))
const out = []
for (const suite of tests) for (const t of suite.tests) {
  const r = determineTestResult(tests, t.id, results)
  const detail = Array.isArray(results[t.id]) ? String(results[t.id][1] || '') : ''
  out.push({ id: t.id, kind: t.kind || 'required', result: names.get(r), detail, name: t.name })
}
console.log(JSON.stringify(out))
"""


def suite_ready(path, tmp):
    """A copy of the suite with its dependencies installed."""
    if os.path.isdir(os.path.join(path, "node_modules", "undici")):
        return path
    work = os.path.join(tmp, "suite")
    shutil.copytree(path, work, ignore=shutil.ignore_patterns("node_modules"))
    r = subprocess.run(["npm", "i", "--omit=dev", "--no-audit", "--no-fund"], cwd=work,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"npm could not install the suite's dependencies:\n{r.stderr[-2000:]}")
    return work


def squid_conformance_peer(tmp, port):
    """Squid with a 64 MB memory cache and an access log."""
    d = os.path.join(tmp, f"squid-{port}")
    os.makedirs(d)
    os.chmod(d, 0o777)
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
http_access allow all
cache_mem 64 MB
maximum_object_size_in_memory 1 MB
memory_cache_mode always
access_log {d}/access.log
cache_store_log none
cache_log {d}/cache.log
logfile_rotate 0
pid_filename {d}/squid.pid
coredump_dir {d}
visible_hostname bench.localhost
dns_nameservers 127.0.0.1
pinger_enable off
shutdown_lifetime 1 seconds
""")
    return ["squid", "-N", "-f", conf], os.path.join(d, "access.log")


def run_client(suite, proxy_port, origin_port, out_json):
    env = dict(os.environ)
    for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
        env.pop(k, None)
    env.update({"CACHE_TESTS_PROXY": f"http://127.0.0.1:{proxy_port}",
                "npm_config_base": f"http://127.0.0.1:{origin_port}", "npm_package_config_id": ""})
    with open(out_json, "w") as f:
        r = subprocess.run(["node", "--no-warnings", "--import", "./proxy-setup.mjs", "test-engine/cli.mjs"],
                           cwd=suite, env=env, stdout=f, stderr=subprocess.PIPE, text=True, timeout=1800)
    if r.returncode != 0:
        raise SystemExit(f"suite client failed: {r.stderr[-2000:]}")


def classify(suite, results_json):
    r = subprocess.run(["node", "--no-warnings", "--input-type=module", "-e", CLASSIFY, results_json],
                       cwd=suite, capture_output=True, text=True, timeout=120, check=True)
    return json.loads(r.stdout)


def summary(rows):
    by_kind = collections.defaultdict(collections.Counter)
    for row in rows:
        by_kind[row["kind"]][row["result"]] += 1
    return by_kind


def table(named):
    lines = ["| cache | required passed | required failed | could not run | setup/harness failures |"
             " optimal passed / failed | checks yes / no |",
             "|---|---|---|---|---|---|---|"]
    for name, rows in named.items():
        k = summary(rows)
        req, opt, chk = k["required"], k["optimal"], k["check"]
        setup = sum(c["setup_fail"] + c["harness_fail"] + c["retry"] for c in k.values())
        lines.append(f"| {name} | {req['pass']} | {req['fail']} | {req['dependency_fail']} | {setup} |"
                     f" {opt['pass']} / {opt['optional_fail']} | {chk['yes']} / {chk['no']} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("suite", nargs="?", default=DEFAULT_SUITE)
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--squid", action="store_true", help="run Debian's Squid the same way beside it")
    ap.add_argument("--out", help="summary file (markdown); default: standard output only")
    ap.add_argument("--keep", help="folder to keep each client's results JSON in")
    args = ap.parse_args()
    qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    tmp = tempfile.mkdtemp(prefix="qv-conformance-")
    os.chmod(tmp, 0o755)
    procs = bench.Procs()
    named = {}
    try:
        suite = suite_ready(os.path.abspath(args.suite), tmp)
        oport = bench.free_port()
        env_origin = {"npm_config_protocol": "http", "npm_config_port": str(oport),
                      "npm_config_pidfile": os.path.join(tmp, "origin.pid")}
        origin = subprocess.Popen(["node", "test-engine/server/server.mjs"], cwd=suite,
                                  env={**os.environ, **env_origin}, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        procs.live.append(origin)
        if not bench.wait_port(oport, origin):
            raise SystemExit("the suite's server did not start")
        targets = [("Quarvelin (memory cache)", "quarvelin")]
        if args.squid and shutil.which("squid"):
            targets.append(("Squid (Debian, memory cache)", "squid"))
        for label, kind in targets:
            pport = bench.free_port()
            if kind == "quarvelin":
                argv = cache_hit.quarvelin_cache_peer(tmp, pport, args.top, qv_bin, "quarvelin", oport)
                log = os.path.join(tmp, "quarvelin", "access.log")
            else:
                argv, log = squid_conformance_peer(tmp, pport)
            p = procs.start(kind, argv, tmp)
            if not bench.wait_port(pport, p):
                raise SystemExit(f"{label} did not start")
            out_json = os.path.join(tmp, f"{kind}.json")
            run_client(suite, pport, oport, out_json)
            # Quarvelin writes access records in batches, within about two
            # seconds with the shipped flush interval of 1 s.
            time.sleep(2.5)
            with open(log, errors="replace") as f:
                seen = sum(1 for line in f if f"127.0.0.1:{oport}" in line)
            if seen < 100:
                raise SystemExit(f"{label}: only {seen} of the suite's requests in its access log;"
                                 " the client did not go through the proxy")
            named[label] = classify(suite, out_json)
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                shutil.copy(out_json, args.keep)
            procs.stop(p)
    finally:
        procs.stop_all()
    date = datetime.date.today().isoformat()
    text = [f"# HTTP cache conformance ({date})", "",
            f"Command: `python3 bench/cache_conformance.py {args.suite}{' --squid' if args.squid else ''}`"
            " (the suite's client preloaded with its proxy-setup.mjs; every run checked in the proxy's"
            " access log).", "", table(named), ""]
    for label, rows in named.items():
        failed = [r for r in rows if r["kind"] == "required" and r["result"] == "fail"]
        text += [f"## {label}: failed required cases", ""]
        text += [f"- `{r['id']}`: {r['name']} ({r['detail']})" for r in failed] or ["- none"]
        text.append("")
    out = "\n".join(text)
    print(out)
    if args.out:
        with open(args.out, "w") as f:
            f.write(out)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
