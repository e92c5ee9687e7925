#!/usr/bin/python3
"""HTTPS benchmark: TLS inspection against Squid's ssl-bump, and the cost of
the server-name check on tunnels that are not inspected.

Makes two test authorities with openssl (the origin's, whose certificate
covers bench.test, *.bench.test and 127.0.0.1, and the proxies' own), serves
1 KiB and 100 MiB objects from an nginx TLS origin, and starts:

- squid: Debian's squid-openssl in its documented ssl-bump configuration
  (peek at step 1, bump everything, certificates made by its certificate
  helper and kept in memory, the origin verified against the origin
  authority, certificate errors not allowed), with bench.py's speed settings;
- quarvelin-inspect: Quarvelin inspecting every tunnel (its https-inspection
  section on, one inspect entry for "*", the origin authority added);
- for the tunnel test, Quarvelin with the shipped configuration (the
  server-name check on, inspection off), the same with the check off
  (quarvelin-nocheck), and --baseline (a build without the check) as
  quarvelin-base.

Tests (targets in turn, round after round, medians of --runs):

- hs-warm: short connections through the proxy, 20 at a time (CONNECT, a
  full TLS handshake for bench.test, one GET of 1 KiB, close): connections
  per second; the proxy's certificate for the name is made once and reused;
- hs-cold: the same with a new name for every connection (c<n>.bench.test
  in the hello, CONNECT to 127.0.0.1), for which the origin has a
  certificate of its own (COLD_NAMES of them, each name used once per
  target), so each needs a new certificate whether the proxy makes it for
  the name (Quarvelin) or copies the origin's (Squid);
- ka-c50: 50 connections, each CONNECT + TLS once, then 1 KiB GETs on it:
  requests per second;
- tunnel: a 100 MiB object 10 times over TLS through one CONNECT tunnel
  that is not inspected (curl -p, the name in the TLS hello, CONNECT to
  127.0.0.1): MB/s;
- tunnel-hs: hs-warm through tunnels that are not inspected (the client's
  TLS goes to the origin): the per-tunnel cost of reading the hello.

"direct" is the load generator straight to the nginx origin, the ceiling of
the generator on this machine. Besides the rates it records the CPU time the
proxy's processes spent per connection or request, which depends less on
what else runs on the machine. bench/tls_load.py is the load generator.

    python3 bench/https.py --runs 3 --duration 5 [--only squid,quarvelin-inspect] [--baseline BIN]

Writes bench/results/https-<date>.md (or --out). Every server runs in a
session of its own and is stopped by PID at the end; every load is bounded.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

TESTS = ["hs-warm", "hs-cold", "ka-c50", "tunnel", "tunnel-hs"]
INSPECTORS = ["squid", "squid-step1", "quarvelin-inspect", "quarvelin-inspect-pool100"]
POOL = 100  # idle server connections of quarvelin-inspect-pool100: more than the 50 clients
TUNNELLERS = ["quarvelin", "quarvelin-nocheck", "quarvelin-base"]
HS_CONNECTIONS = 20
KA_CONNECTIONS = 50
NAME = "bench.test"
CERTGEN = "/usr/lib/squid/security_file_certgen"
COLD_NAMES = 8000
TUNNEL_TRANSFERS = 10


def openssl(*argv, cwd):
    subprocess.run(["openssl", *argv], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_authority(d, stem, subject):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.pem",
            "-days", "30", "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    os.chmod(os.path.join(d, f"{stem}.key"), 0o600)


def make_certificates(d):
    """origin-ca.pem (+ origin.pem/origin.key for nginx) and proxy-ca.pem/.key,
    all RSA 2048, as most sites and authorities still use."""
    os.makedirs(d)
    make_authority(d, "origin-ca", "Bench origin authority")
    make_authority(d, "proxy-ca", "Bench proxy authority")
    with open(os.path.join(d, "origin.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{NAME},DNS:*.{NAME},IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "origin.key", "-out", "origin.csr",
            "-subj", f"/CN={NAME}", cwd=d)
    openssl("x509", "-req", "-in", "origin.csr", "-CA", "origin-ca.pem", "-CAkey", "origin-ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "origin.ext", "-out", "origin.pem", cwd=d)
    # nginx's workers and Squid run as other users; the proxies' authority key
    # stays 0600 (Quarvelin refuses a key others can read; Squid reads it as
    # root before it drops privileges).
    os.chmod(d, 0o755)
    for f in ("origin.pem", "origin.key", "origin-ca.pem", "proxy-ca.pem"):
        os.chmod(os.path.join(d, f), 0o644)


def make_cold_certificates(certs, count):
    """cold/c<i>.bench.test.pem for i < count: a certificate of its own for
    each name (the origin's key, signed by the origin authority), so that a
    proxy that copies the origin's certificate meets a new one per name.
    Uses python3-cryptography when present (a few seconds), else openssl."""
    d = os.path.join(certs, "cold")
    os.makedirs(d)
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.x509.oid import NameOID
    except ImportError:
        for i in range(count):
            name = f"c{i}.{NAME}"
            with open(os.path.join(d, "ext"), "w") as f:
                f.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
            openssl("x509", "-req", "-in", "origin.csr", "-CA", "origin-ca.pem", "-CAkey", "origin-ca.key",
                    "-set_serial", str(1000 + i), "-days", "30", "-subj", f"/CN={name}", "-extfile", "cold/ext",
                    "-out", f"cold/{name}.pem", cwd=certs)
        return

    def load(path, key=False):
        with open(os.path.join(certs, path), "rb") as f:
            data = f.read()
        return serialization.load_pem_private_key(data, None) if key else x509.load_pem_x509_certificate(data)
    ca, ca_key, key = load("origin-ca.pem"), load("origin-ca.key", True), load("origin.key", True)
    now = datetime.datetime.now(datetime.timezone.utc)
    for i in range(count):
        name = f"c{i}.{NAME}"
        cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                .issuer_name(ca.subject).public_key(key.public_key()).serial_number(1000 + i)
                .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(ca_key, hashes.SHA256()))
        with open(os.path.join(d, f"{name}.pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))


def nginx_tls_origin(tmp, port, certs):
    """bench.py's origin (one worker, no access log, long keep-alive) on TLS:
    bench.test with one certificate, and the cold names c<i>.bench.test each
    with its own (nginx reads it for each handshake, as it does for a
    certificate named by a variable)."""
    argv = bench.nginx_origin(tmp, port)
    conf = argv[-1]
    with open(conf) as f:
        text = f.read()
    tls = ("ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:TLS:10m; "
           f"ssl_certificate_key {certs}/origin.key;")
    text = text.replace(f"server {{ listen 127.0.0.1:{port}; root {tmp}/www; }}",
                        f"server {{ listen 127.0.0.1:{port} ssl default_server; server_name {NAME}; {tls} "
                        f"ssl_certificate {certs}/origin.pem; root {tmp}/www; }}\n"
                        f"  server {{ listen 127.0.0.1:{port} ssl; server_name ~^c[0-9]+\\.bench\\.test$; {tls} "
                        f"ssl_certificate {certs}/cold/$ssl_server_name.pem; root {tmp}/www; }}")
    if "ssl_certificate" not in text:
        raise SystemExit("bench: cannot put TLS into the origin's configuration")
    with open(conf, "w") as f:
        f.write(text)
    return argv


def squid_bump_peer(tmp, port, certs, peek=True):
    """bench.py's Squid (speed settings, one worker as -N runs it) with the
    ssl-bump configuration of Squid's documentation: peek at the client's
    hello, bump every connection, certificates generated for the name in the
    hello by the certificate helper (disk store of 4 MB) and kept in memory,
    origins verified against the origin authority, no certificate error
    allowed (no sslproxy_cert_error rule).

    Squid does not use its in-memory certificate cache when it peeks at step
    1 (its certificate helper is asked on every connection), so the variant
    without `peek` bumps at step 1 as its documentation also shows: the
    certificate is made for the CONNECT target without asking the origin,
    kept in memory, and the origin connection is not pinned to the client.
    Clients CONNECT to the name, as browsers do; Squid resolves bench.test
    and the cold names through a hosts file of its own."""
    argv = bench.squid_peer(tmp, port)
    conf = argv[-1]
    d = os.path.dirname(conf)
    db = os.path.join(d, "ssl_db")
    subprocess.run([CERTGEN, "-c", "-s", db, "-M", "4MB"], check=True, capture_output=True, timeout=60)
    subprocess.run(["chown", "-R", "proxy:proxy", db], check=True, timeout=30)
    with open(conf) as f:
        text = f.read()
    text = text.replace(f"http_port 127.0.0.1:{port}\n",
                        f"http_port 127.0.0.1:{port} ssl-bump generate-host-certificates=on "
                        f"dynamic_cert_mem_cache_size=16MB tls-cert={certs}/proxy-ca.pem "
                        f"tls-key={certs}/proxy-ca.key\n", 1)
    text += f"""sslcrtd_program {CERTGEN} -s {db} -M 4MB
sslcrtd_children 32 startup=5 idle=1
acl step1 at_step SslBump1
{"ssl_bump peek step1" if peek else ""}
ssl_bump bump all
tls_outgoing_options cafile={certs}/origin-ca.pem
"""
    text += f"hosts_file {certs}/hosts\n"
    with open(conf, "w") as f:
        f.write(text)
    return argv


def inspection_section(certs, enabled, check):
    """The https-inspection section: inspect every name (one entry for "*")
    when enabled; `check` is the server-name check on CONNECT."""
    flag = "true" if enabled else "false"
    entry = ("<inspect><enabled>true</enabled><comment>all</comment><profiles/><categories/>"
             "<score_range>1-100</score_range><hosts>*</hosts></inspect>") if enabled else ""
    return f"""    <https-inspection>
        <enabled>{flag}</enabled>
        <check_server_name>{"true" if check else "false"}</check_server_name>
        <name_mismatch>check</name_mismatch>
        <hello_timeout>10</hello_timeout>
        <ca_certificate>{certs}/proxy-ca.pem</ca_certificate>
        <ca_key>{certs}/proxy-ca.key</ca_key>
        <origin_ca_file>{certs}/origin-ca.pem</origin_ca_file>
        <certificate_cache>1000</certificate_cache>
        <certificate_days>7</certificate_days>
        {entry}
    </https-inspection>
"""


def with_hosts(argv, hosts):
    """argv in a private mount namespace whose /etc/hosts is `hosts`, so the
    system resolver answers bench.test and the cold names (the PID stays the
    program's: unshare and sh exec it)."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + argv


def quarvelin_https_peer(args, tmp, port, oport, name, binary, section, hosts=None, pool_size=0):
    """bench.py's plain Quarvelin (shipped configuration, logs on), with its
    https-inspection section replaced when `section` is given, resolving
    through `hosts` when given, keeping `pool_size` idle server connections
    when given (the shipped configuration keeps 32)."""
    argv = bench.quarvelin_peer(tmp, port, args.top, binary, f"{name}-{port}", False, oport)
    if section is not None:
        conf = argv[argv.index("-c") + 1]
        with open(conf) as f:
            xml = f.read()
        xml = re.sub(r"[ \t]*<https-inspection>.*?</https-inspection>\n?", "", xml, flags=re.S)
        xml = xml.replace("</quarvelin>", section + "</quarvelin>", 1)
        if pool_size:
            xml = re.sub(r"<pool_size>\d+</pool_size>", f"<pool_size>{pool_size}</pool_size>", xml, count=1)
        with open(conf, "w") as f:
            f.write(xml)
    return with_hosts(argv, hosts) if hosts else argv


def builders(args, tmp, oport, certs):
    return {
        "squid": lambda port: squid_bump_peer(tmp, port, certs),
        "squid-step1": lambda port: squid_bump_peer(tmp, port, certs, peek=False),
        "quarvelin-inspect": lambda port: quarvelin_https_peer(args, tmp, port, oport, "qv-inspect", args.qv_bin,
                                                               inspection_section(certs, True, True),
                                                               f"{certs}/hosts"),
        "quarvelin-inspect-pool100": lambda port: quarvelin_https_peer(
            args, tmp, port, oport, "qv-inspect-pool", args.qv_bin, inspection_section(certs, True, True),
            f"{certs}/hosts", POOL),
        "quarvelin": lambda port: quarvelin_https_peer(args, tmp, port, oport, "qv-plain", args.qv_bin, None),
        "quarvelin-nocheck": lambda port: quarvelin_https_peer(args, tmp, port, oport, "qv-nocheck", args.qv_bin,
                                                               inspection_section(certs, False, False)),
        "quarvelin-base": lambda port: quarvelin_https_peer(args, tmp, port, oport, "qv-base", args.baseline, None),
    }


def load(target, test, pport, oport, cafile, mode, cold, conns, duration, processes):
    """Runs tls_load.py; `cold` is None or the number of the first cold name."""
    argv = [sys.executable, os.path.join(HERE, "tls_load.py"), "--target", f"127.0.0.1:{oport}",
            "--name", NAME, "--mode", mode, "--connections", str(conns), "--duration", str(duration),
            "--processes", str(processes), "--cafile", cafile]
    if pport:
        argv += ["--proxy", f"127.0.0.1:{pport}"]
    if cold is not None:
        argv += ["--cold", "--first", str(cold), "--pool", str(COLD_NAMES)]
    if target in INSPECTORS:
        argv += ["--connect-by-name"]
    out = bench.run_tool(target, test, argv, duration + 60)
    try:
        return json.loads(out.strip().splitlines()[-1]), ""
    except (ValueError, IndexError):
        return None, f"tls_load failed: {out.strip()[-300:]}"


def tunnel(target, pport, oport, certs):
    """The 100 MiB object TUNNEL_TRANSFERS times over TLS through one tunnel
    (not inspected; a single transfer lasts only a tenth of a second here):
    curl sends CONNECT 127.0.0.1:port and bench.test in its hello."""
    argv = ["curl", "-s", "--max-time", "120", "--cacert", f"{certs}/origin-ca.pem",
            "-w", "%{http_code} %{size_download} %{time_total}\\n",
            "--connect-to", f"{NAME}:{oport}:127.0.0.1:{oport}"]
    if pport:
        argv += ["-x", f"http://127.0.0.1:{pport}", "-p"]
    for _ in range(TUNNEL_TRANSFERS):
        argv += ["-o", "/dev/null", f"https://{NAME}:{oport}/100m"]
    out = bench.run_tool(target, "tunnel", argv, 150)
    got = re.findall(r"^(\d+) (\d+) ([\d.]+)$", out, re.M)
    if len(got) != TUNNEL_TRANSFERS or any(c != "200" or int(n) != bench.OBJECTS["100m"] for c, n, _ in got):
        return None, f"curl: {out.strip()[-160:]}"
    return TUNNEL_TRANSFERS * bench.OBJECTS["100m"] / sum(float(t) for _, _, t in got) / 1e6, ""


def add(results, metric, name, value, note):
    bench.add(results, metric, name, value, note)


COLD_USED = {}  # target: the first cold name it has not met yet


def run_test(results, test, name, proc, pport, oport, certs, args):
    cpu0 = bench.cpu_seconds(proc.pid) if proc else 0.0
    if test == "tunnel":
        mbs, note = tunnel(name, pport, oport, certs)
        add(results, "tunnel TLS 10x100MiB MB/s", name, mbs, note)
        if proc and mbs:
            add(results, "tunnel TLS 10x100MiB proxy CPU ms", name, (bench.cpu_seconds(proc.pid) - cpu0) * 1000, "")
        return
    mode = "keepalive" if test == "ka-c50" else "handshake"
    conns = KA_CONNECTIONS if mode == "keepalive" else HS_CONNECTIONS
    # Only an inspecting proxy answers with its own authority's certificates.
    cafile = f"{certs}/{'proxy' if name in INSPECTORS else 'origin'}-ca.pem"
    cold = COLD_USED.get(name, 0) if test == "hs-cold" else None
    r, note = load(name, test, pport, oport, cafile, mode, cold, conns, args.duration, args.processes)
    unit = "req/s" if mode == "keepalive" else "conn/s"
    if r:
        if cold is not None:
            COLD_USED[name] = r["next"]
            if r["next"] > COLD_NAMES and name != "direct":
                note = f"cold names reused ({r['next']} needed, {COLD_NAMES} made)"
        total = r["done"] + r["failed"]
        if r["failed"]:
            note = (note + "; " if note else "") + f"failed {r['failed']} of {total}: {r['failures']}"
            if r["failed"] > total // 100:
                note += bench.UNRELIABLE
        if r["done"]:
            add(results, f"{test} client CPU ms per op", name, r["client_cpu_s"] * 1000 / r["done"], "")
            if proc:
                add(results, f"{test} proxy CPU ms per op", name,
                    (bench.cpu_seconds(proc.pid) - cpu0) * 1000 / r["done"], "")
    add(results, f"{test} {unit}", name, r and r["rate"], note)
    add(results, f"{test} p99 ms", name, r and r["p99_ms"], "")


METRICS = ["hs-warm conn/s", "hs-warm p99 ms", "hs-warm proxy CPU ms per op", "hs-warm client CPU ms per op",
           "hs-cold conn/s", "hs-cold p99 ms", "hs-cold proxy CPU ms per op", "hs-cold client CPU ms per op",
           "ka-c50 req/s", "ka-c50 p99 ms", "ka-c50 proxy CPU ms per op", "ka-c50 client CPU ms per op",
           "tunnel TLS 10x100MiB MB/s", "tunnel TLS 10x100MiB proxy CPU ms",
           "tunnel-hs conn/s", "tunnel-hs p99 ms", "tunnel-hs proxy CPU ms per op"]


def table(results, names):
    lines = ["| test | target | median | runs | vs squid |", "|---|---|---:|---|---:|"]
    for m in METRICS:
        base = results.get((m, "squid"))
        for name in names:
            vals = results.get((m, name))
            if not vals:
                continue
            med = statistics.median(vals)
            vs = f"{med / statistics.median(base):.2f}" if base and statistics.median(base) else "-"
            runs = ", ".join(f"{v:.2f}" if v < 10 else f"{v:.0f}" for v in vals)
            lines.append(f"| {m} | {name} | {med:.2f} | {runs} | {vs} |")
    return "\n".join(lines)


def verdicts(results):
    med = bench.med
    out = []
    for metric, label in (("hs-warm conn/s", "TLS handshakes per second, certificate cache warm"),
                          ("ka-c50 req/s", "1 KiB keep-alive requests inside inspected tunnels, 50 connections"),
                          ("hs-cold conn/s", "TLS handshakes per second, a new name each (cold; reported)")):
        # A configuration that failed more than 1% of a run sets no mark.
        def valid(names):
            return [(med(results, metric, n), n) for n in names
                    if med(results, metric, n) and metric not in results.get(("unreliable", n), ())]
        squids = valid(("squid", "squid-step1"))
        quarvelins = valid(("quarvelin-inspect", "quarvelin-inspect-pool100"))
        if not squids:
            continue
        if not quarvelins:
            out.append(f"- {label}: " + ", ".join(f"{n} {v:.0f}" for v, n in squids) + "; no quarvelin figure")
        for q, qn in quarvelins:
            for v, n in squids:
                goal = "" if "cold" in metric else f"; goal 1.5x: {'MET' if q >= 1.5 * v else 'MISSED'}"
                out.append(f"- {label}: {qn} {q:.0f} vs {n} {v:.0f} = {q / v:.2f}x{goal}")
    for metric, unit in (("tunnel TLS 10x100MiB MB/s", "MB/s"), ("tunnel-hs conn/s", "tunnels/s"),
                         ("tunnel-hs proxy CPU ms per op", "ms CPU per tunnel")):
        q = med(results, metric, "quarvelin")
        for other in ("quarvelin-nocheck", "quarvelin-base"):
            o = med(results, metric, other)
            if q and o:
                out.append(f"- tunnels not inspected ({metric}): server-name check on {q:.2f} {unit} vs {other} "
                           f"{o:.2f} = {q / o:.3f}")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", default=os.path.dirname(HERE))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--processes", type=int, default=2, help="load generator processes")
    ap.add_argument("--only", default=",".join(["direct"] + INSPECTORS + TUNNELLERS),
                    help="targets to run (direct, squid, quarvelin-inspect, quarvelin, quarvelin-nocheck, "
                         "quarvelin-base)")
    ap.add_argument("--tests", default=",".join(TESTS))
    ap.add_argument("--baseline", help="a Quarvelin build without the server-name check (tunnel test)")
    ap.add_argument("--out")
    ap.add_argument("--note", default="")
    args = ap.parse_args()
    args.runs = max(1, min(args.runs, 20))
    args.duration = max(1, min(args.duration, 60))
    args.qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    wanted = args.only.split(",")
    if not args.baseline and "quarvelin-base" in wanted:
        wanted.remove("quarvelin-base")
    tests = [t for t in TESTS if t in args.tests.split(",")]
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = os.getloadavg()
    tmp = tempfile.mkdtemp(prefix="qv-https-bench-")
    os.chmod(tmp, 0o755)
    procs = bench.Procs()
    results = {}
    targets = {}
    try:
        certs = os.path.join(tmp, "certs")
        make_certificates(certs)
        make_cold_certificates(certs, COLD_NAMES)
        with open(os.path.join(certs, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost {NAME}\n" + "".join(f"127.0.0.1 c{i}.{NAME}\n" for i in range(COLD_NAMES)))
        os.chmod(os.path.join(certs, "hosts"), 0o644)
        bench.make_objects(os.path.join(tmp, "www"))
        oport = bench.free_port()
        argv = nginx_tls_origin(tmp, oport, certs)
        origin = bench.start_target(procs, "nginx", argv, oport, tmp)
        if not origin:
            raise SystemExit("bench: origin did not start")
        bench.COMMANDS.append(("origin", "start", " ".join(argv)))
        build = builders(args, tmp, oport, certs)
        for name in wanted:
            if name == "direct":
                targets[name] = (None, None)
                continue
            if name not in build or (name.startswith("squid") and not os.path.exists(CERTGEN)):
                bench.log(f"{name}: not available")
                continue
            port = bench.free_port()
            argv = build[name](port)
            p = bench.start_target(procs, name, argv, port, tmp)
            if p:
                targets[name] = (p, port)
                bench.COMMANDS.append((name, "start", " ".join(argv)))
        for name, (p, port) in targets.items():  # warm-up: the certificate for bench.test, pools
            cafile = f"{certs}/{'proxy' if name in INSPECTORS else 'origin'}-ca.pem"
            r, note = load(name, "warm-up", port, oport, cafile, "handshake", None, 4, 1, 1)
            if not r or not r["done"]:
                bench.log(f"{name}: warm-up failed: {note or r}")
        for rep in range(args.runs):
            for test in tests:
                for name, (p, port) in targets.items():
                    if name != "direct" and test.startswith("tunnel") != (name in TUNNELLERS):
                        continue
                    if p is not None and p.poll() is not None:
                        continue
                    run_test(results, test, name, p, port, oport, certs, args)
                bench.log(f"run {rep + 1} {test} done")
        for name, (p, _) in targets.items():
            if p is not None and p.poll() is not None:
                results.setdefault(("notes", name), []).append(f"process exited with status {p.returncode}")
    finally:
        procs.stop_all()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            bench.log(f"kept {tmp}")
    load_end = os.getloadavg()
    names = [n for n in ["direct"] + INSPECTORS + TUNNELLERS if n in targets]
    tab, verd = table(results, names), verdicts(results)
    notes = "\n".join(f"- {name}: {n}" for (m, name), ns in results.items() if m == "notes" for n in sorted(set(ns)))
    print(tab)
    print(verd)
    if notes:
        print(notes)
    seen, cmds = set(), []
    for target, test, cmd in bench.COMMANDS:
        if (target, test) not in seen:
            seen.add((target, test))
            cmds.append(f"    [{target} / {test}] {cmd}")
    out = args.out or os.path.join(args.top, "bench", "results", "https-" + started.strftime("%Y-%m-%d") + ".md")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        f.write(f"# HTTPS benchmark {started.strftime('%Y-%m-%d %H:%M UTC')}\n\n")
        f.write(f"- machine: {os.cpu_count()} cores; load average at start {load_start[0]:.2f} "
                f"{load_start[1]:.2f} {load_start[2]:.2f}, at end {load_end[0]:.2f} {load_end[1]:.2f} "
                f"{load_end[2]:.2f}\n")
        f.write(f"- runs per test: {args.runs}; load duration {args.duration} s; load generator processes "
                f"{args.processes}; handshake test {HS_CONNECTIONS} connections at a time, keep-alive test "
                f"{KA_CONNECTIONS} connections\n")
        peers = [v for v in bench.versions() if v.split()[0] in ("nginx", "Squid", "curl")]
        f.write("- peers: " + "; ".join(peers) + f"; {ssl.OPENSSL_VERSION} (load generator)\n")
        f.write(f"- command: python3 bench/https.py {' '.join(sys.argv[1:])}\n")
        if args.note:
            f.write(f"\n{args.note}\n")
        f.write("\n## Results (medians)\n\n" + tab + "\n\n## Targets\n\n" + verd + "\n")
        if notes:
            f.write("\n## Errors seen during the runs\n\n" + notes + "\n")
        f.write("\n## Commands (first of each kind; ports are chosen per run)\n\n" + "\n".join(cmds) + "\n")
    bench.log(f"results written to {out}")


if __name__ == "__main__":
    main()
