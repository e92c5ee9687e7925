#!/usr/bin/python3
"""Side-by-side forward-proxy benchmark (standard library only).

Starts an nginx origin and every proxy on 127.0.0.1 (free ports), runs each
test against each target in turn, repeats the round several times and prints
one table of medians with ratios to the direct-to-origin figure and to
Quarvelin. Every process started here is stopped by PID on exit; every load
is bounded in time. Start it through bench/run.sh, which installs the peers.
"""
import argparse
import datetime
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HTML_SIZE = 64 * 1024
OBJECTS = {"1k": 1024, "64k": 64 * 1024, "1m": 1024 * 1024, "100m": 100 * 1024 * 1024}
IDLE_CLIENTS = 2000
SLOW_CLIENTS = 2000  # test h: connections trickling a header byte every 2 s
RATE_CONNECTIONS = 50  # test g: keep-alive connections of the open-loop client
TESTS = ["wrk-c50", "wrk-c200", "ab", "stream", "tunnel", "rate", "slow", "html64k"]
HERE = os.path.dirname(os.path.abspath(__file__))
PROXIES = ["quarvelin", "squid", "tinyproxy", "privoxy"]
VARIANTS = ["quarvelin-policy"]  # extra Quarvelin instances in the throughput phase
CLEAN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
COMMANDS = []  # (target, test, command line) as run, for the results file
UNRELIABLE = " (more than 1% failed: not used as a peer's best)"


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_map():
    """Maps each PID to the list of its child PIDs, from /proc."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def descendants(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo and len(out) < 100000:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def status_sum(pid, field):
    """Sum of a /proc/<pid>/status field (e.g. "VmRSS:") over pid and all its
    descendants (multi-process peers)."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kib(pid):
    """Resident memory (KiB) of pid and all its descendants."""
    return status_sum(pid, "VmRSS:")


class Daemon:
    """A detached server followed through its PID, with the part of
    subprocess.Popen's interface the harness uses."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None if pid else 1

    def poll(self):
        if self.returncode is None:
            try:
                with open(f"/proc/{self.pid}/stat") as f:
                    gone = f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
            except OSError:
                gone = True
            if gone:
                self.returncode = 0
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except OSError:
                pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(f"pid {self.pid}", timeout)
            time.sleep(0.05)
        return self.returncode


class Procs:
    """Owns every process the harness starts; stop_all() ends them by PID."""

    def __init__(self):
        self.live = []

    def start(self, name, argv, logdir, cwd=None):
        if argv[0] != "valgrind" and "-f" not in argv and any(a.endswith("/quarvelin.pid") for a in argv):
            return self.start_daemon(name, argv, logdir, cwd)
        out = open(os.path.join(logdir, f"{name}.out"), "ab")
        # In the foreground Quarvelin also copies every native-log line to
        # its standard output; the native log file holds them already, and
        # a service runs without that copy, so it is not measured.
        quiet = name.startswith("quarvelin") and "valgrind" not in argv[0]
        # Each server in a session of its own, as a service runs: with the
        # kernel's autogroup scheduling a session gets one share of the CPU,
        # so a server in the load generator's session would share the
        # generator's share.
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL if quiet else out,
                             stderr=out if quiet else subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             cwd=cwd, env=CLEAN_ENV, start_new_session=True)
        out.close()
        self.live.append(p)
        return p

    def start_daemon(self, name, argv, logdir, cwd=None):
        """Starts Quarvelin as its service unit does: it detaches (a session of
        its own, no terminal, no standard output) and writes its PID file,
        which is how the harness follows it."""
        pidfile = argv[argv.index("-p") + 1]
        with open(os.path.join(logdir, f"{name}.out"), "ab") as out:
            rc = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                cwd=cwd, env=CLEAN_ENV, start_new_session=True, timeout=30).returncode
        deadline = time.monotonic() + 10
        while rc == 0 and time.monotonic() < deadline:
            try:
                with open(pidfile) as f:
                    d = Daemon(int(f.read().split()[0]))
                self.live.append(d)
                return d
            except (OSError, ValueError, IndexError):
                time.sleep(0.05)
        return Daemon(None)

    def stop(self, p):
        family = descendants(p.pid)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        for pid in family[1:]:  # workers a killed master left behind
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if p in self.live:
            self.live.remove(p)

    def stop_all(self):
        for p in list(self.live):
            self.stop(p)


def wait_port(port, proc, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


# ---------------------------------------------------------------- targets

def make_objects(www):
    os.makedirs(www)
    block = os.urandom(1024 * 1024)
    for name, size in OBJECTS.items():
        with open(os.path.join(www, name), "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)
    # A 64 KiB HTML page for the keyword scan (served as text/html); none of
    # the benchmark's keywords occur in it, so every pattern scans it whole.
    para = b"<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.</p>\n"
    html = b"<html><body>\n" + para * (HTML_SIZE // len(para)) 
    html = html[:HTML_SIZE - len(b"</body></html>\n")] + b"</body></html>\n"
    with open(os.path.join(www, "64k.html"), "wb") as f:
        f.write(html)


def object_origin(procs, tmp):
    """nginx serving make_objects' files from tmp/www on a free port, started
    under `procs`; returns its port."""
    make_objects(os.path.join(tmp, "www"))
    port = free_port()
    origin = procs.start("nginx", nginx_origin(tmp, port), tmp)
    if not wait_port(port, origin):
        raise SystemExit("bench: nginx did not start")
    return port


def absolute_script(path, oport, object_path):
    """Writes a wrk script at `path` asking a proxy for the origin's
    `object_path` in the absolute form; returns `path`."""
    with open(path, "w") as f:
        f.write(f'wrk.path = "http://127.0.0.1:{oport}{object_path}"\nwrk.headers["Host"] = "127.0.0.1:{oport}"\n')
    return path


def nginx_origin(tmp, port):
    d = os.path.join(tmp, "nginx")
    os.makedirs(d)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  # The second value is sent as "Keep-Alive: timeout=300": Privoxy reuses only
  # origin connections whose server-side timeout it knows.
  keepalive_timeout 300s 300s;
  default_type application/octet-stream;
  types {{ text/html html; }}
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  server {{ listen 127.0.0.1:{port}; root {tmp}/www; }}
}}
""")
    return ["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf]


# Each peer runs as its own documentation recommends for speed: keep-alive
# with clients and with the origin (shared between client connections where
# the peer offers it), nothing logged but fatal errors, no filtering, no
# caching. bench/README.md lists the settings.

def squid_peer(tmp, port):
    d = os.path.join(tmp, f"squid-{port}")
    os.makedirs(d)
    os.chmod(d, 0o777)  # squid drops to its own user before writing
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 0 MB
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


# tinyproxy has no keep-alive towards the origin (it sends "Connection:
# close" upstream and offers no setting for it) and filters only with a
# Filter file, which is left out.
def tinyproxy_peer(tmp, port):
    d = os.path.join(tmp, f"tinyproxy-{port}")
    os.makedirs(d)
    os.chmod(d, 0o777)
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"""User nobody
Group nogroup
Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 4096
Allow 127.0.0.1
LogLevel Critical
LogFile "/dev/null"
PidFile "{d}/tinyproxy.pid"
DisableViaHeader Yes
""")
    return ["tinyproxy", "-d", "-c", conf]


def privoxy_peer(tmp, port):
    d = os.path.join(tmp, f"privoxy-{port}")
    os.makedirs(d)
    with open(os.path.join(d, "bench.action"), "w") as f:
        f.write("{ +limit-connect{1-} }\n/\n")  # CONNECT to any port, no filtering
    conf = os.path.join(d, "config")
    # No filterfile and no logfile (only fatal errors, on stderr);
    # connection-sharing keeps origin connections open across client
    # connections; receive-buffer-size as its manual suggests for large
    # unfiltered downloads; listen-backlog -1 asks for the system's maximum.
    with open(conf, "w") as f:
        f.write(f"""confdir {d}
logdir {d}
actionsfile bench.action
listen-address 127.0.0.1:{port}
toggle 1
enable-remote-toggle 0
enable-edit-actions 0
keep-alive-timeout 300
connection-sharing 1
socket-timeout 300
max-client-connections 4096
listen-backlog -1
receive-buffer-size 32768
""")
    return ["privoxy", "--no-daemon", conf]


def url_filter_block(entries):
    rows = []
    for i in range(entries):
        rows.append(f"""        <deny>
            <enabled>true</enabled>
            <comment>bench deny {i}</comment>
            <groups/>
            <profiles/>
            <host>^(www\\.)?blocked-{i}\\.example$</host>
            <file>^/ads/{i}/</file>
            <destination_ips/>
            <template/>
        </deny>""")
    return ("    <url-filtering>\n        <enabled>true</enabled>\n        <allow_first>false</allow_first>\n"
            "        <template/>\n" + "\n".join(rows) + "\n    </url-filtering>")


def keywords_block(entries):
    """`entries` weighted patterns on HTML responses; the threshold is out of
    reach, so pages are scanned in full and never blocked."""
    rows = []
    for i in range(entries):
        rows.append(f"""        <keyword>
            <enabled>true</enabled>
            <comment>bench keyword {i}</comment>
            <groups/>
            <profiles/>
            <mime>^text/html</mime>
            <keyword>(forbidden|banned)-word-{i}\\b</keyword>
            <score>{i % 7 + 1}</score>
        </keyword>""")
    return ("    <keywords-filtering>\n        <enabled>true</enabled>\n        <threshold>1000</threshold>\n"
            "        <template/>\n" + "\n".join(rows) + "\n    </keywords-filtering>")


def limits_block():
    """One entry for every request: a request quota and a download volume
    far above what a run reaches, so each request is checked and counted."""
    return """    <limits>
        <enabled>true</enabled>
        <limit>
            <enabled>true</enabled>
            <comment>bench quota</comment>
            <groups/>
            <profiles/>
            <block>false</block>
            <template/>
            <month active="false">0,11</month>
            <day_of_month active="false">1,31</day_of_month>
            <day_of_week active="false">0,6</day_of_week>
            <hour active="false">0,23</hour>
            <minute active="false">0,59</minute>
            <download_limit>1000G</download_limit>
            <upload_limit>0</upload_limit>
            <max_requests>4000000000</max_requests>
            <rate>0</rate>
            <recurring>false</recurring>
            <options/>
        </limit>
    </limits>"""


def profiles_block(rules):
    rows = []
    for i in range(rules):
        # Half the rules match every benchmark request and add a profile;
        # the other half are evaluated and miss.
        host = "^127\\.0\\.0\\.1$" if i % 2 == 0 else f"^nomatch-{i}\\.example$"
        rows.append(f"""        <rule>
            <enabled>true</enabled>
            <comment>bench rule {i}</comment>
            <log>false</log>
            <groups/>
            <profiles/>
            <protocol>http</protocol>
            <host>{host}</host>
            <file>^/</file>
            <response_mime/>
            <ports/>
            <url_commands/>
            <proxy_host/>
            <request_headers/>
            <response_headers/>
            <month>0,11</month>
            <day_of_month>1,31</day_of_month>
            <day_of_week>0,6</day_of_week>
            <hour>0,23</hour>
            <minute>0,59</minute>
            <recurring>false</recurring>
            <add_profiles>bench{i}</add_profiles>
            <remove_profiles/>
        </rule>""")
    return "    <profiles>\n" + "\n".join(rows) + "\n    </profiles>"


def header_filter_block(entries):
    """Deny entries that are evaluated on every header line of both
    directions and miss, one that removes a line curl sends, and one insert
    entry per direction."""
    def entry(tag, name, value, direction):
        return f"""        <{tag}>
            <enabled>true</enabled>
            <comment>bench header</comment>
            <groups/>
            <profiles/>
            <name>{name}</name>
            <value>{value}</value>
            <direction>{direction}</direction>
        </{tag}>"""
    rows = [entry("deny", f"^X-Bench-{i}$", "", "request,response") for i in range(entries)]
    rows.append(entry("deny", "^Accept$", "^nomatch", "request"))
    rows.append(entry("insert", "X-Bench-Request", "1", "request"))
    rows.append(entry("insert", "X-Bench-Response", "1", "response"))
    return ("    <header-filtering>\n        <enabled>true</enabled>\n        <allow_first>false</allow_first>\n"
            + "\n".join(rows) + "\n    </header-filtering>")


def mime_filter_block(entries):
    """Deny entries on types the benchmark files are not served with."""
    rows = []
    for i in range(entries):
        rows.append(f"""        <deny>
            <enabled>true</enabled>
            <comment>bench mime {i}</comment>
            <groups/>
            <profiles/>
            <host/>
            <file/>
            <mime>^video/bench-{i}</mime>
            <template/>
        </deny>""")
    return ("    <mime-filtering>\n        <enabled>true</enabled>\n        <allow_first>false</allow_first>\n"
            "        <template/>\n" + "\n".join(rows) + "\n    </mime-filtering>")


def redirect_block(entries):
    """Request redirections whose URL patterns (with a capture group) miss
    the benchmark URLs, so each is matched on every request."""
    rows = []
    for i in range(entries):
        rows.append(f"""        <redirect>
            <enabled>true</enabled>
            <comment>bench redirect {i}</comment>
            <groups/>
            <profiles/>
            <url>^http://redirect-{i}\\.example/(.*)$</url>
            <replacement>http://mirror-{i}.example/$1</replacement>
            <port>-1</port>
            <send_302>{"true" if i % 2 else "false"}</send_302>
            <encoding/>
            <apply_to>request</apply_to>
        </redirect>""")
    return ("    <redirect>\n        <enabled>true</enabled>\n" + "\n".join(rows) + "\n    </redirect>")


def quarvelin_peer(tmp, port, top, qv_bin, name, policy, oport, extra=()):
    d = os.path.join(tmp, name)
    os.makedirs(d)
    with open(os.path.join(top, "etc", "quarvelin.xml")) as f:
        xml = f.read()
    xml, n = re.subn(r"<port>\d+</port>", f"<port>{port}</port>", xml, count=1)
    if n != 1:
        raise SystemExit("bench: no <port> in etc/quarvelin.xml")
    # CONNECT is limited to listed ports; the tunnel test goes to the origin.
    xml = re.sub(r"<cportrange>[^<]*</cportrange>|<cportrange/>", f"<cportrange>443,{oport}</cportrange>", xml)
    if policy:
        xml = re.sub(r"[ \t]*<url-filtering>.*?</url-filtering>", url_filter_block(20), xml, count=1, flags=re.S)
        xml = re.sub(r"[ \t]*<profiles/>", profiles_block(10), xml, count=1)
        xml = re.sub(r"[ \t]*<keywords-filtering>.*?</keywords-filtering>", keywords_block(20), xml, count=1, flags=re.S)
        xml = re.sub(r"[ \t]*<limits>.*?</limits>", limits_block(), xml, count=1, flags=re.S)
        for section, block in (("header-filtering", header_filter_block(5)),
                               ("mime-filtering", mime_filter_block(5)),
                               ("redirect", redirect_block(5))):
            xml, n = re.subn(rf"^[ \t]*<{section}>.*?^[ \t]*</{section}>", lambda _m, b=block: b, xml,
                             count=1, flags=re.S | re.M)
            if n != 1:
                raise SystemExit(f"bench: no {section} section in etc/quarvelin.xml")
    conf = os.path.join(d, "quarvelin.xml")
    with open(conf, "w") as f:
        f.write(xml)
    # Detached, with its PID file, as the service unit starts it.
    return [qv_bin, "-p", f"{d}/quarvelin.pid", "-c", conf, "-s", os.path.join(top, "etc", "section.xml"),
            "-a", f"{d}/access.log", "-l", f"{d}/native.log", "-e", f"{d}/extended.log",
            "-r", f"{d}/performance.log"] + list(extra)


# ---------------------------------------------------------------- load tools

def run_tool(target, test, argv, limit):
    COMMANDS.append((target, test, " ".join(argv)))
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=CLEAN_ENV)
        return r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")


def to_ms(num, unit):
    return float(num) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk_test(target, pport, script, conns, dur, threads):
    out = run_tool(target, f"wrk-c{conns}", ["wrk", f"-t{threads}", f"-c{conns}", f"-d{dur}s", "--timeout", "5s",
                                             "--latency", "-s", script, f"http://127.0.0.1:{pport}/"], dur + 30)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"\n\s+99%\s+([\d.]+)(us|ms|s)\b", out)
    total = re.search(r"(\d+) requests in", out)
    bad = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    nerr = sum(int(x) for x in errs.groups()) if errs else 0
    if not rps or not total:
        return None, None, f"wrk failed: {out.strip()[-200:]}"
    note = ""
    if bad or nerr:
        note = f"non-2xx {bad}, socket errors {nerr} of {total.group(1)}"
        if bad + nerr > int(total.group(1)) // 100:
            note += UNRELIABLE
    return float(rps.group(1)), (to_ms(*p99.groups()) if p99 else None), note


def ab_test(target, pport, oport, conns, dur):
    argv = ["ab", "-q", "-r", "-s", "10", "-t", str(dur), "-n", "100000000", "-c", str(conns)]
    if pport:
        argv += ["-X", f"127.0.0.1:{pport}"]
    out = run_tool(target, "ab", argv + [f"http://127.0.0.1:{oport}/1k"], dur + 30)
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    if not rps:
        return None, f"ab failed: {out.strip()[-200:]}"
    failed = int((re.search(r"Failed requests:\s+(\d+)", out) or [0, 0])[1])
    non2xx = int((re.search(r"Non-2xx responses:\s+(\d+)", out) or [0, 0])[1])
    done = re.search(r"Complete requests:\s+(\d+)", out)
    note = f"failed {failed}, non-2xx {non2xx} of {done.group(1) if done else '?'}" if failed or non2xx else ""
    if note and done and failed + non2xx > int(done.group(1)) // 100:
        note += UNRELIABLE
    return float(rps.group(1)), note


ORIGIN_PID = [0]  # the nginx origin's master, set once it runs


def cpu_seconds(pid):
    """User plus system CPU seconds of pid and all its descendants."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / tick


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def curl_stream_cpu(target, proc, pport, oport, tunnel, test):
    """curl_stream, with the CPU seconds the client, the origin and the proxy
    each spent on the transfer: on this machine the three share the cores,
    so a ratio to the direct run is bounded by what they need together."""
    before = (children_cpu(), cpu_seconds(ORIGIN_PID[0]), cpu_seconds(proc.pid) if proc else 0.0)
    mbs, note = curl_stream(target, pport, oport, tunnel, test)
    after = (children_cpu(), cpu_seconds(ORIGIN_PID[0]), cpu_seconds(proc.pid) if proc else 0.0)
    return mbs, note, tuple(a - b for a, b in zip(after, before))


def curl_stream(target, pport, oport, tunnel, test):
    argv = ["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w", "%{http_code} %{size_download} %{speed_download}"]
    if pport:
        argv += ["-x", f"http://127.0.0.1:{pport}"] + (["-p"] if tunnel else [])
    out = run_tool(target, test, argv + [f"http://127.0.0.1:{oport}/100m"], 150)
    m = re.match(r"(\d+) (\d+) ([\d.]+)", out.strip())
    if not m or m.group(1) != "200" or int(m.group(2)) != OBJECTS["100m"]:
        return None, f"curl: {out.strip()[-120:]}"
    return float(m.group(3)) / 1e6, ""


def rate_test(target, pport, oport, rate, dur):
    """Fixed-rate latency (test g): bench/openloop.py offers `rate` requests
    per second over RATE_CONNECTIONS keep-alive connections."""
    import json
    argv = [sys.executable, os.path.join(HERE, "openloop.py"), "--proxy", f"127.0.0.1:{pport}",
            "--url", f"http://127.0.0.1:{oport}/1k", "--rate", f"{rate:.0f}", "--duration", str(dur),
            "--connections", str(RATE_CONNECTIONS), "--timeout", "10"]
    out = run_tool(target, "rate", argv, dur + 30)
    try:
        r = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None, f"openloop failed: {out.strip()[-200:]}"
    note = ""
    if r["failed"]:
        note = f"failed {r['failed']} of {r['sent']}"
        if r["failed"] > r["sent"] // 100:
            note += UNRELIABLE
    # The client's own limits: it fell behind its schedule, or the answers
    # came slower than offered (then latencies are those of a queue).
    if r["late_sends"] > r["sent"] // 100:
        note += f"{'; ' if note else ''}the client itself sent {r['late_sends']} requests late"
    if r["achieved"] < 0.95 * rate:
        note += f"{'; ' if note else ''}rate not sustained: {r['achieved']:.0f} req/s answered"
    return r, note


def slow_test(target, pport, oport, script, dur, threads):
    """Keep-alive throughput (test a, 50 connections) while SLOW_CLIENTS
    connections each send one header byte every 2 seconds (test h).
    Returns (req/s, failed requests, slow clients closed by the proxy, note)."""
    import json
    argv = [sys.executable, os.path.join(HERE, "slow_clients.py"), "--proxy", f"127.0.0.1:{pport}",
            "--url", f"http://127.0.0.1:{oport}/1k", "--count", str(SLOW_CLIENTS), "--interval", "2",
            "--duration", str(dur + 3)]
    COMMANDS.append((target, "slow", " ".join(argv)))
    slow = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=CLEAN_ENV)
    try:
        ready = slow.stdout.readline().strip() == "ready"
        if not ready:
            return None, None, None, "slow clients did not start"
        out = run_tool(target, "slow-wrk", ["wrk", f"-t{threads}", "-c50", f"-d{dur}s", "--timeout", "5s",
                                            "--latency", "-s", script, f"http://127.0.0.1:{pport}/"], dur + 30)
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        total = re.search(r"(\d+) requests in", out)
        bad = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
        errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        failed = bad + (sum(int(x) for x in errs.groups()) if errs else 0)
        rest, _ = slow.communicate(timeout=dur + 40)
        try:
            r = json.loads(rest.strip().splitlines()[-1])
        except (ValueError, IndexError):
            r = {"opened": 0, "refused": SLOW_CLIENTS, "closed_by_proxy": 0}
        note = ""
        if r["opened"] < SLOW_CLIENTS:
            note = f"only {r['opened']} slow clients connected"
        if not rps or not total:
            return None, None, None, (note + "; " if note else "") + f"wrk failed: {out.strip()[-200:]}"
        return float(rps.group(1)), failed, r["closed_by_proxy"] + r["refused"], note
    finally:
        if slow.poll() is None:
            slow.kill()
            slow.wait()


# ---------------------------------------------------------------- idle clients

def read_response(s, deadline):
    """Reads one HTTP response; True when the connection stays usable."""
    data = b""
    while b"\r\n\r\n" not in data:
        if time.monotonic() > deadline:
            return False
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    h = head.decode("latin-1").lower()
    m = re.search(r"\ncontent-length:\s*(\d+)", h)
    chunked = "transfer-encoding: chunked" in h
    while time.monotonic() < deadline:
        if m and len(body) >= int(m.group(1)):
            return "connection: close" not in h
        if chunked and body.endswith(b"0\r\n\r\n"):
            return "connection: close" not in h
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return False


def idle_memory(pid, pport, oport, n):
    """RSS growth (KiB) of pid's process tree per idle keep-alive client, and
    how many of the n clients the proxy still held open after a second."""
    req = (f"GET http://127.0.0.1:{oport}/1k HTTP/1.1\r\nHost: 127.0.0.1:{oport}\r\n"
           "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n").encode()
    for _ in range(10):  # warm-up, so first-request allocations are not counted
        with socket.create_connection(("127.0.0.1", pport), timeout=10) as s:
            s.sendall(req)
            read_response(s, time.monotonic() + 10)
    time.sleep(1.0)
    base = rss_kib(pid)
    socks = []
    deadline = time.monotonic() + 120
    try:
        for _ in range(n):
            if time.monotonic() > deadline:
                break
            s = socket.create_connection(("127.0.0.1", pport), timeout=10)
            socks.append(s)
            s.sendall(req)
            read_response(s, time.monotonic() + 10)
        time.sleep(1.0)
        grown = rss_kib(pid) - base
        poller = select.poll()
        by_fd = {s.fileno(): s for s in socks}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        closed = 0
        for fd, _ in poller.poll(0):
            try:
                if by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    closed += 1
            except OSError:
                closed += 1
        return grown / n, len(socks) - closed
    finally:
        for s in socks:
            s.close()


def thread_count(pid):
    """Threads of pid and all its descendants."""
    return status_sum(pid, "Threads:")


def silent_memory(pid, pport, n):
    """RSS growth (KiB) and threads added per connected client that has sent
    nothing yet (n clients held for a second), and how many the proxy kept."""
    time.sleep(0.5)
    base, base_threads = rss_kib(pid), thread_count(pid)
    socks = []
    deadline = time.monotonic() + 60
    try:
        for _ in range(n):
            if time.monotonic() > deadline:
                break
            socks.append(socket.create_connection(("127.0.0.1", pport), timeout=10))
        time.sleep(1.0)
        grown, threads = rss_kib(pid) - base, thread_count(pid) - base_threads
        poller = select.poll()
        for s in socks:
            poller.register(s.fileno(), select.POLLIN)
        closed = len(poller.poll(0))
        return grown / max(1, len(socks)), threads / max(1, len(socks)), len(socks) - closed
    finally:
        for s in socks:
            s.close()


# ---------------------------------------------------------------- main

def start_target(procs, name, argv, port, logdir):
    p = procs.start(name, argv, logdir)
    if not wait_port(port, p):
        log(f"{name} did not start; see {logdir}/{name}.out")
        procs.stop(p)
        return None
    return p


def builders(args, tmp, oport):
    return {
        "quarvelin": lambda port: quarvelin_peer(tmp, port, args.top, args.qv_bin, f"quarvelin-{port}", False, oport),
        "quarvelin-policy": lambda port: quarvelin_peer(tmp, port, args.top, args.qv_bin, f"qvpolicy-{port}", True, oport),
        "quarvelin-base": lambda port: quarvelin_peer(tmp, port, args.top, args.baseline, f"qvbase-{port}", False, oport),
        "squid": lambda port: squid_peer(tmp, port) if shutil.which("squid") else None,
        "tinyproxy": lambda port: tinyproxy_peer(tmp, port) if shutil.which("tinyproxy") else None,
        "privoxy": lambda port: privoxy_peer(tmp, port) if shutil.which("privoxy") else None,
    }


def memory_phase(args, tmp, procs, oport, results, wanted):
    build = builders(args, tmp, oport)
    for rep in range(args.runs):
        for name in wanted:
            port = free_port()
            argv = build[name](port)
            os.makedirs(os.path.join(tmp, name + "-mem"), exist_ok=True)
            p = start_target(procs, f"{name}-mem{rep}", argv, port, tmp)
            if not p:
                continue
            COMMANDS.append((name, "idle", " ".join(argv)))
            try:
                per, still_open = idle_memory(p.pid, port, oport, IDLE_CLIENTS)
                results.setdefault(("idle KiB/client", name), []).append(per)
                results.setdefault(("idle clients kept open", name), []).append(still_open)
                log(f"idle {name} run {rep + 1}: {per:.1f} KiB/client, {still_open} open")
                per, threads, still_open = silent_memory(p.pid, port, IDLE_CLIENTS)
                results.setdefault(("silent KiB/client", name), []).append(per)
                results.setdefault(("silent threads/client", name), []).append(threads)
                results.setdefault(("silent clients kept open", name), []).append(still_open)
                log(f"silent {name} run {rep + 1}: {per:.1f} KiB/client, {threads:.2f} threads/client, "
                    f"{still_open} open")
            except OSError as e:
                log(f"idle {name}: {e}")
            finally:
                procs.stop(p)


def throughput_phase(args, tmp, procs, oport, results, wanted):
    build = builders(args, tmp, oport)
    targets = {"direct": (None, None)}
    for name in wanted + variants(args, wanted):
        port = free_port()
        argv = build[name](port)
        p = start_target(procs, name, argv, port, tmp)
        if p:
            targets[name] = (p, port)
            COMMANDS.append((name, "start", " ".join(argv)))
    script = absolute_script(os.path.join(tmp, "absolute.lua"), oport, "/1k")
    direct_script = script  # nginx accepts the absolute form too
    html_script = absolute_script(os.path.join(tmp, "html64k.lua"), oport, "/64k.html")
    d, thr = args.duration, args.threads
    for name, (p, port) in targets.items():  # warm-up: pools, page cache
        wrk_test(name, port or oport, direct_script, 10, 1, 1)
    tests = [t for t in TESTS if t in args.tests]
    for rep in range(args.runs):
        for test in tests:
            rate = args.rate or offered_rate(results, wanted) if test == "rate" else None
            for name, (p, port) in targets.items():
                if name == "quarvelin-policy" and test not in ("wrk-c50", "wrk-c200", "ab", "html64k"):
                    continue
                if test == "html64k" and name not in ("direct", "quarvelin", "quarvelin-policy"):
                    continue
                if name == "quarvelin-base" and test not in ("wrk-c50", "wrk-c200", "rate", "slow", "tunnel"):
                    continue
                if p is not None and p.poll() is not None:
                    continue
                pp = port or oport
                if test == "rate":
                    if not port or not rate:
                        continue
                    r, note = rate_test(name, port, oport, rate, d)
                    add(results, "rate offered req/s", name, rate, "")
                    for key in ("p50", "p99", "p999"):
                        add(results, f"rate {key} ms", name, r and r[f"{key}_ms"], note if key == "p50" else "")
                    add(results, "rate failed", name, r and r["failed"], "")
                elif test == "slow":
                    if not port:
                        continue
                    rps, failed, dropped, note = slow_test(name, port, oport, script, d, thr)
                    add(results, "slow wrk-c50 req/s", name, rps, note)
                    add(results, "slow failed requests", name, failed, "")
                    add(results, "slow clients dropped", name, dropped, "")
                elif test == "html64k":
                    rps, p99, note = wrk_test(name, pp, html_script, 50, d, thr)
                    add(results, "html64k-c50 req/s", name, rps, note)
                    add(results, "html64k-c50 p99 ms", name, p99, note)
                elif test.startswith("wrk"):
                    conns = int(test[5:])
                    rps, p99, note = wrk_test(name, pp, script, conns, d, thr)
                    add(results, f"{test} req/s", name, rps, note)
                    add(results, f"{test} p99 ms", name, p99, note)
                elif test == "ab":
                    rps, note = ab_test(name, port, oport, 50, d)
                    add(results, "ab-c50 close req/s", name, rps, note)
                else:
                    mbs, note, cpu = curl_stream_cpu(name, p, port, oport, test == "tunnel", test)
                    add(results, f"{test} 100MiB MB/s", name, mbs, note)
                    for who, secs in zip(("client", "origin", "proxy"), cpu):
                        if who != "proxy" or p is not None:
                            add(results, f"{test} 100MiB {who} CPU ms", name, secs * 1000, "")
            log(f"run {rep + 1} {test} done")
    return targets


def variants(args, wanted):
    """Extra Quarvelin instances run with plain Quarvelin."""
    if "quarvelin" not in wanted:
        return []
    return VARIANTS + (["quarvelin-base"] if args.baseline else [])


def offered_rate(results, wanted):
    """80% of the best peer's keep-alive maximum (test a, 50 connections) so
    far; without peers, of the best figure of any proxy measured."""
    peers = [n for n in wanted if n != "quarvelin"] or wanted
    best = [max(results[("wrk-c50 req/s", n)]) for n in peers if results.get(("wrk-c50 req/s", n))]
    return 0.8 * max(best) if best else None


def add(results, metric, name, value, note):
    if note:
        results.setdefault(("notes", name), []).append(f"{metric}: {note}")
    if note.endswith(UNRELIABLE):
        results.setdefault(("unreliable", name), set()).add(metric)
    if value is not None:
        results.setdefault((metric, name), []).append(value)


def table(results, names):
    metrics = ["wrk-c50 req/s", "wrk-c50 p99 ms", "wrk-c200 req/s", "wrk-c200 p99 ms", "ab-c50 close req/s",
               "stream 100MiB MB/s", "stream 100MiB client CPU ms", "stream 100MiB origin CPU ms",
               "stream 100MiB proxy CPU ms", "tunnel 100MiB MB/s", "tunnel 100MiB client CPU ms",
               "tunnel 100MiB origin CPU ms", "tunnel 100MiB proxy CPU ms", "idle KiB/client", "idle clients kept open",
               "silent KiB/client", "silent threads/client", "silent clients kept open",
               "rate offered req/s", "rate p50 ms", "rate p99 ms", "rate p999 ms", "rate failed",
               "slow wrk-c50 req/s", "slow failed requests", "slow clients dropped",
               "html64k-c50 req/s", "html64k-c50 p99 ms"]
    lines = ["| test | target | median | runs | vs direct | vs quarvelin |", "|---|---|---:|---|---:|---:|"]
    for m in metrics:
        base_d = results.get((m, "direct"))
        base_q = results.get((m, "quarvelin"))
        for name in names:
            vals = results.get((m, name))
            if not vals:
                continue
            med = statistics.median(vals)
            vd = f"{med / statistics.median(base_d):.2f}" if base_d and statistics.median(base_d) else "-"
            vq = f"{med / statistics.median(base_q):.2f}" if base_q and statistics.median(base_q) else "-"
            runs = ", ".join(f"{v:.1f}" for v in vals)
            lines.append(f"| {m} | {name} | {med:.1f} | {runs} | {vd} | {vq} |")
    return "\n".join(lines)


def med(results, metric, name):
    v = results.get((metric, name))
    return statistics.median(v) if v else None


def verdicts(results, peers, ran=None):
    """Target lines; `ran` (the tests run, None: all) leaves out the targets
    of tests that were not run."""
    out = []
    ran = set(TESTS + ["memory"]) if ran is None else ran

    def best(metric, higher=True):
        # A peer that failed more than 1% of the requests of a run sets no
        # mark: its latency is that of its errors.
        vals = [(med(results, metric, p), p) for p in peers
                if med(results, metric, p) is not None and metric not in results.get(("unreliable", p), ())]
        if not vals:
            return None, None
        return (max(vals) if higher else min(vals))

    for c in (50, 200):
        q = med(results, f"wrk-c{c} req/s", "quarvelin")
        b, bn = best(f"wrk-c{c} req/s")
        qp = med(results, f"wrk-c{c} p99 ms", "quarvelin")
        bp, bpn = best(f"wrk-c{c} p99 ms", higher=False)
        if q and b:
            out.append(f"- (a) c{c}: quarvelin {q:.0f} req/s = {q / b:.2f}x best peer ({bn} {b:.0f}); target 1.5x: "
                       f"{'MET' if q >= 1.5 * b else 'MISSED'}")
        if qp and bp:
            # At 50 connections within 1 ms of the best peer's p99; at 200
            # no more than twice it.
            limit, target = (bp + 1.0, "within 1 ms") if c == 50 else (2 * bp, "at most 2x")
            out.append(f"- (a) c{c} p99: quarvelin {qp:.2f} ms vs best peer {bpn} {bp:.2f} ms; target {target}: "
                       f"{'MET' if qp <= limit else 'MISSED'}")
    q, (b, bn) = med(results, "ab-c50 close req/s", "quarvelin"), best("ab-c50 close req/s")
    if q and b:
        out.append(f"- (b) quarvelin {q:.0f} req/s = {q / b:.2f}x best peer ({bn} {b:.0f}); target 1.3x: "
                   f"{'MET' if q >= 1.3 * b else 'MISSED'}")
    for m, tag, test in (("stream 100MiB MB/s", "(c)", "stream"), ("tunnel 100MiB MB/s", "(d)", "tunnel")):
        if test not in ran:
            continue
        q, dv = med(results, m, "quarvelin"), med(results, m, "direct")
        if q and dv:
            out.append(f"- {tag} quarvelin {q:.0f} MB/s = {q / dv:.2f} of direct {dv:.0f}; target 0.9: "
                       f"{'MET' if q >= 0.9 * dv else 'MISSED'}")
        else:
            out.append(f"- {tag} no valid quarvelin figure (see notes)")
    # A peer that closes its clients after each response holds no idle
    # clients, so its growth says nothing about the cost of one.
    holders = [p for p in peers if (med(results, "idle clients kept open", p) or 0) >= 0.9 * IDLE_CLIENTS]
    vals = [(med(results, "idle KiB/client", p), p) for p in holders if med(results, "idle KiB/client", p) is not None]
    b, bn = min(vals) if vals else (None, None)
    q = med(results, "idle KiB/client", "quarvelin")
    if "memory" not in ran:
        pass
    elif (med(results, "idle clients kept open", "quarvelin") or 0) < 0.9 * IDLE_CLIENTS:
        out.append("- (e) quarvelin did not keep the idle clients open: no valid figure")
    elif q is not None and b is not None:
        out.append(f"- (e) quarvelin {q:.1f} KiB/client vs best peer {bn} {b:.1f}; target <= half: "
                   f"{'MET' if q <= 0.5 * b else 'MISSED'}")
    if "memory" in ran and med(results, "silent KiB/client", "quarvelin") is not None:
        q = med(results, "silent KiB/client", "quarvelin")
        t = med(results, "silent threads/client", "quarvelin")
        kept = med(results, "silent clients kept open", "quarvelin") or 0
        ok = q <= 4.0 and t < 0.01 and kept >= 0.9 * IDLE_CLIENTS
        out.append(f"- (e) connected clients that sent nothing: quarvelin {q:.1f} KiB and {t:.2f} threads per "
                   f"client, {kept:.0f} of {IDLE_CLIENTS} kept; target <= 4 KiB, no thread: "
                   f"{'MET' if ok else 'MISSED'}")
    offered = med(results, "rate offered req/s", "quarvelin")
    if offered:
        for name in ["quarvelin"] + peers:
            p50, p99, p999 = (med(results, f"rate {k} ms", name) for k in ("p50", "p99", "p999"))
            if p50 is not None:
                out.append(f"- (g) {name} at {offered:.0f} req/s offered: p50 {p50:.2f} ms, p99 {p99:.2f} ms, "
                           f"p99.9 {p999:.2f} ms, failed {med(results, 'rate failed', name) or 0:.0f}")
    for name in ["quarvelin"] + peers:
        slow, plain = med(results, "slow wrk-c50 req/s", name), med(results, "wrk-c50 req/s", name)
        if slow is not None:
            ratio = f" = {slow / plain:.2f} of {plain:.0f} without them" if plain else ""
            out.append(f"- (h) {name} with {SLOW_CLIENTS} slow clients: {slow:.0f} req/s{ratio}; failed requests "
                       f"{med(results, 'slow failed requests', name) or 0:.0f}, slow clients dropped "
                       f"{med(results, 'slow clients dropped', name) or 0:.0f}")
    for c in (50, 200):
        q, pq = med(results, f"wrk-c{c} req/s", "quarvelin"), med(results, f"wrk-c{c} req/s", "quarvelin-policy")
        if q and pq:
            cost = 1 - pq / q
            out.append(f"- (f) c{c}: policy run {pq:.0f} vs plain {q:.0f} req/s, cost {cost * 100:.1f}%; target < 15%: "
                       f"{'MET' if cost < 0.15 else 'MISSED'}")
    q, pq = med(results, "html64k-c50 req/s", "quarvelin"), med(results, "html64k-c50 req/s", "quarvelin-policy")
    if q and pq:
        cost = 1 - pq / q
        out.append(f"- (i) 64 KiB HTML, c50: policy run (20 keywords scanned, limits counted) {pq:.0f} vs plain "
                   f"{q:.0f} req/s, cost {cost * 100:.1f}%; target < 25%: {'MET' if cost < 0.25 else 'MISSED'}")
    return "\n".join(out)


def callgrind_profile(args, tmp, procs, oport):
    """Runs Quarvelin under callgrind through a short bounded load: keep-alive
    1 KiB requests, then one 100 MiB stream. Returns the annotated top."""
    if not shutil.which("valgrind"):
        return "valgrind not installed"
    port = free_port()
    outf = os.path.join(tmp, "callgrind.out")
    # In the foreground: the harness follows valgrind's own process.
    qv = quarvelin_peer(tmp, port, args.top, args.qv_bin, "quarvelin-profile", False, oport)
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={outf}", qv[0], "-f"] + qv[1:]
    p = procs.start("quarvelin-callgrind", argv, tmp)
    if not wait_port(port, p, 120):
        procs.stop(p)
        return "quarvelin did not start under callgrind"
    COMMANDS.append(("quarvelin", "profile", " ".join(argv)))
    run_tool("quarvelin", "profile", ["ab", "-q", "-k", "-r", "-s", "30", "-t", "10", "-n", "3000", "-c", "10",
                                      "-X", f"127.0.0.1:{port}", f"http://127.0.0.1:{oport}/1k"], 60)
    run_tool("quarvelin", "profile", ["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-x",
                                      f"http://127.0.0.1:{port}", f"http://127.0.0.1:{oport}/100m"], 90)
    procs.stop(p)
    time.sleep(0.5)
    files = [f for f in os.listdir(tmp) if f.startswith("callgrind.out")]
    if not files:
        return "callgrind wrote no profile"
    rep = []
    for f in sorted(files):
        r = subprocess.run(["callgrind_annotate", "--threshold=95", os.path.join(tmp, f)],
                           capture_output=True, text=True, timeout=120)
        rep.append(f"### {f}\n" + "\n".join(r.stdout.splitlines()[:60]))
        r = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=95", os.path.join(tmp, f)],
                           capture_output=True, text=True, timeout=120)
        rep.append(f"### {f} (inclusive)\n" + "\n".join(r.stdout.splitlines()[20:60]))
    shutil.copy(os.path.join(tmp, sorted(files)[0]), os.path.join(args.top, "build", "bench-callgrind.out")) \
        if os.path.isdir(os.path.join(args.top, "build")) else None
    return "\n".join(rep)


def versions():
    out = []
    for argv in (["nginx", "-v"], ["squid", "-v"], ["tinyproxy", "-v"], ["privoxy", "--version"], ["wrk", "-v"],
                 ["ab", "-V"], ["curl", "--version"]):
        if shutil.which(argv[0]):
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            out.append((r.stdout + r.stderr).strip().splitlines()[0] if (r.stdout + r.stderr).strip() else argv[0])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per wrk/ab load")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads")
    ap.add_argument("--only", default=",".join(PROXIES), help="comma-separated proxies to compare")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--profile", action="store_true", help="add a callgrind profile of Quarvelin")
    ap.add_argument("--out", help="results file (default bench/results/<date>.md)")
    ap.add_argument("--note", default="", help="free text added to the results file")
    ap.add_argument("--tests", default=",".join(TESTS),
                    help="comma-separated throughput tests to run (default all: " + ",".join(TESTS) + ")")
    ap.add_argument("--rate", type=float, default=0.0,
                    help="requests per second offered in the fixed-rate test (default 80%% of the best peer's "
                         "keep-alive maximum measured in the same run)")
    ap.add_argument("--baseline", help="another Quarvelin binary run side by side as quarvelin-base "
                                       "(keep-alive, tunnel, fixed-rate and slow-client tests)")
    args = ap.parse_args()
    args.runs = max(1, min(args.runs, 20))
    args.duration = max(1, min(args.duration, 60))
    args.qv_bin = os.environ.get("QV_BIN") or os.path.join(args.top, "build", "quarvelin")
    wanted = [n for n in args.only.split(",") if n in PROXIES]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = os.getloadavg()
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="qvbench-")
    os.chmod(tmp, 0o755)
    results = {}
    profile = ""
    try:
        make_objects(os.path.join(tmp, "www"))
        oport = free_port()
        argv = nginx_origin(tmp, oport)
        origin = start_target(procs, "nginx", argv, oport, tmp)
        if not origin:
            raise SystemExit("bench: origin did not start")
        ORIGIN_PID[0] = origin.pid
        COMMANDS.append(("origin", "start", " ".join(argv)))
        if not args.no_memory:
            memory_phase(args, tmp, procs, oport, results, wanted)
        targets = throughput_phase(args, tmp, procs, oport, results, wanted)
        for name, (p, _) in targets.items():
            if p is not None and p.poll() is not None:
                results.setdefault(("notes", name), []).append(f"process exited with status {p.returncode}")
        if args.profile:
            for name, (p, _) in list(targets.items()):
                if p is not None:
                    procs.stop(p)
            profile = callgrind_profile(args, tmp, procs, oport)
    finally:
        procs.stop_all()
        keep = os.environ.get("BENCH_KEEP")
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)
    load_end = os.getloadavg()
    names = ["direct"] + wanted + variants(args, wanted)
    tab = table(results, names)
    peers = [n for n in wanted if n != "quarvelin"]
    ran = set(args.tests.split(",")) | (set() if args.no_memory else {"memory"})
    verd = verdicts(results, peers, ran)
    notes = "\n".join(f"- {name}: {n}" for (m, name), ns in results.items() if m == "notes" for n in sorted(set(ns)))
    print(tab)
    print(verd)
    seen, cmds = set(), []
    for target, test, cmd in COMMANDS:
        key = (target, test)
        if key not in seen:
            seen.add(key)
            cmds.append(f"    [{target} / {test}] {cmd}")
    out = args.out or os.path.join(args.top, "bench", "results", started.strftime("%Y-%m-%d") + ".md")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        f.write(f"# Benchmark {started.strftime('%Y-%m-%d %H:%M UTC')}\n\n")
        f.write(f"- machine: {os.cpu_count()} cores; load average at start {load_start[0]:.2f} {load_start[1]:.2f} "
                f"{load_start[2]:.2f}, at end {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}\n")
        f.write(f"- runs per test: {args.runs}; load duration {args.duration} s; wrk threads {args.threads}; "
                f"idle clients {IDLE_CLIENTS}; slow clients {SLOW_CLIENTS}\n")
        f.write("- peers: " + "; ".join(versions()) + "\n")
        f.write(f"- command: bash bench/run.sh {' '.join(sys.argv[3:])}\n")
        if args.note:
            f.write(f"\n{args.note}\n")
        f.write("\n## Results (medians)\n\n" + tab + "\n\n## Targets\n\n" + verd + "\n")
        if notes:
            f.write("\n## Errors seen during the runs\n\n" + notes + "\n")
        f.write("\n## Commands (first of each kind; ports are chosen per run)\n\n" + "\n".join(cmds) + "\n")
        if profile:
            f.write("\n## Callgrind profile of Quarvelin\n\n```\n" + profile + "\n```\n")
    log(f"results written to {out}")


if __name__ == "__main__":
    main()
