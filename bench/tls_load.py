#!/usr/bin/python3
"""TLS load through a CONNECT proxy, or straight to a TLS server (standard
library only).

Two modes, each bounded in time (--duration, every step under --timeout):

- handshake: --connections workers each repeat, until the time is up, one
  short connection: CONNECT (when --proxy is given), a full TLS handshake
  (no session resumption) with the name as SNI, the certificate verified
  against --cafile for that name, one GET, close. With --cold every
  connection asks for the next name of a numbered set (c<i>.<domain>, i from
  --first on, modulo --pool: the origin has a certificate of its own for
  each), so a proxy that makes certificates must make one each time; without
  it every connection asks for --name.
- keepalive: --connections connections, each opened once (CONNECT + TLS),
  then GET after GET on it until the time is up.

The load runs in --processes processes (asyncio in each), so that Python is
not the bottleneck on a machine with more than one core. Prints one JSON
line: operations done (connections in handshake mode, requests in keepalive
mode), failures by kind, the rate, latency percentiles, and the CPU seconds
the generator itself used.

  tls_load.py --proxy 127.0.0.1:3128 --target 127.0.0.1:8443 --name bench.test \\
      --cafile proxy-ca.pem --mode handshake --connections 20 --duration 5
"""
import argparse
import asyncio
import json
import multiprocessing
import re
import resource
import ssl
import sys
import time

LENGTH_RE = re.compile(rb"\r\ncontent-length:\s*(\d+)", re.I)


async def read_response(reader):
    """Reads one response with a Content-Length body; returns (status, body
    length, whether the connection stays open)."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = LENGTH_RE.search(head)
    if not m:
        raise ValueError("no content-length")
    body = await reader.readexactly(int(m.group(1)))
    return status, len(body), b"connection: close" not in head.lower()


class Worker:
    def __init__(self, args, index, names):
        self.args = args
        self.index = index
        self.names = names  # the process's cold-name counter, shared by its workers
        self.ctx = ssl.create_default_context(cafile=args.cafile)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.done = 0
        self.failed = {}
        self.latencies = []

    def name(self):
        if not self.args.cold:
            return self.args.name
        # Process k of P takes first + k, first + k + P, ...
        i = self.args.first + self.index + self.args.processes * self.names["next"]
        self.names["next"] += 1
        self.names["last"] = i
        return f"c{i % self.args.pool}.{self.args.domain}"

    def fail(self, why):
        self.failed[why] = self.failed.get(why, 0) + 1

    async def open(self, name):
        """TCP (to the proxy or the server), CONNECT, TLS; returns streams."""
        a = self.args
        host, port = (a.proxy or a.target).rsplit(":", 1)
        reader, writer = await asyncio.open_connection(host, int(port))
        try:
            if a.proxy:
                # A browser's CONNECT names the host; a client may also
                # CONNECT to an address and name the host in its hello only.
                to = f"{name}:{a.target.rsplit(':', 1)[1]}" if a.connect_by_name else a.target
                writer.write(f"CONNECT {to} HTTP/1.1\r\nHost: {to}\r\n\r\n".encode())
                head = await reader.readuntil(b"\r\n\r\n")
                if head.split(b" ", 2)[1] != b"200":
                    raise ConnectionError("CONNECT " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
            await writer.start_tls(self.ctx, server_hostname=name)
        except BaseException:
            writer.transport.abort()
            raise
        return reader, writer

    def request(self, name, close):
        port = self.args.target.rsplit(":", 1)[1]
        return (f"GET {self.args.path} HTTP/1.1\r\nHost: {name}:{port}\r\n"
                f"Connection: {'close' if close else 'keep-alive'}\r\n\r\n").encode()

    async def exchange(self, reader, writer, name, close):
        writer.write(self.request(name, close))
        status, length, keep = await read_response(reader)
        if status != 200 or length != self.args.size:
            raise ValueError(f"status {status}, {length} bytes")
        return keep

    async def handshakes(self, deadline):
        t = self.args.timeout
        while time.monotonic() < deadline:
            name = self.name()
            start = time.monotonic()
            writer = None
            try:
                reader, writer = await asyncio.wait_for(self.open(name), t)
                await asyncio.wait_for(self.exchange(reader, writer, name, True), t)
                self.done += 1
                self.latencies.append(time.monotonic() - start)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                    ssl.SSLError, asyncio.LimitOverrunError) as e:
                self.fail(type(e).__name__ + (f": {str(e)[:80]}" if isinstance(e, (ValueError, ConnectionError)) else ""))
            finally:
                if writer is not None:
                    writer.transport.abort()  # the answer is read: no need to wait for TLS close

    async def keepalive(self, deadline):
        t = self.args.timeout
        name = self.name()
        reader = writer = None
        while time.monotonic() < deadline:
            try:
                if writer is None:
                    reader, writer = await asyncio.wait_for(self.open(name), t)
                start = time.monotonic()
                keep = await asyncio.wait_for(self.exchange(reader, writer, name, False), t)
                self.done += 1
                self.latencies.append(time.monotonic() - start)
                if not keep:
                    writer.transport.abort()
                    writer = None
                    self.fail("closed by the server")
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                    ssl.SSLError, asyncio.LimitOverrunError) as e:
                self.fail(type(e).__name__ + (f": {str(e)[:80]}" if isinstance(e, (ValueError, ConnectionError)) else ""))
                if writer is not None:
                    writer.transport.abort()
                writer = None
        if writer is not None:
            writer.transport.abort()


async def process_main(args, index, connections, start_at):
    await asyncio.sleep(max(0.0, start_at - time.time()))
    deadline = time.monotonic() + args.duration
    names = {"next": 0, "last": -1}
    workers = [Worker(args, index, names) for _ in range(connections)]
    run = Worker.handshakes if args.mode == "handshake" else Worker.keepalive
    await asyncio.gather(*(run(w, deadline) for w in workers))
    failed = {}
    for w in workers:
        for k, v in w.failed.items():
            failed[k] = failed.get(k, 0) + v
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return {"done": sum(w.done for w in workers), "failed": failed,
            "latencies": [x for w in workers for x in w.latencies], "cpu": ru.ru_utime + ru.ru_stime,
            "last": names["last"]}


def child(args, index, connections, start_at, queue):
    queue.put(asyncio.run(process_main(args, index, connections, start_at)))


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", help="host:port of the proxy (none: straight to --target)")
    ap.add_argument("--target", required=True, help="host:port of the TLS server (the CONNECT target)")
    ap.add_argument("--name", default="bench.test", help="server name (SNI, Host) when not --cold")
    ap.add_argument("--cold", action="store_true", help="a new server name for every connection")
    ap.add_argument("--first", type=int, default=0, help="number of the first --cold name")
    ap.add_argument("--pool", type=int, default=1000000, help="how many --cold names the origin has")
    ap.add_argument("--domain", default="bench.test", help="parent domain of the --cold names")
    ap.add_argument("--connect-by-name", action="store_true",
                    help="CONNECT to the server name (the proxy resolves it), not to --target's host")
    ap.add_argument("--cafile", required=True, help="authority the server certificates must chain to")
    ap.add_argument("--path", default="/1k")
    ap.add_argument("--size", type=int, default=1024, help="expected body length")
    ap.add_argument("--mode", choices=["handshake", "keepalive"], default="handshake")
    ap.add_argument("--connections", type=int, default=20)
    ap.add_argument("--processes", type=int, default=2)
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args()
    args.duration = max(0.5, min(args.duration, 120.0))
    args.connections = max(1, min(args.connections, 2000))
    args.processes = max(1, min(args.processes, args.connections, 16))
    # Workers start together a moment from now, after every process is up.
    start_at = time.time() + 0.3 + 0.1 * args.processes
    queue = multiprocessing.Queue()
    share = [args.connections // args.processes + (1 if i < args.connections % args.processes else 0)
             for i in range(args.processes)]
    procs = [multiprocessing.Process(target=child, args=(args, i, n, start_at, queue)) for i, n in enumerate(share)]
    for p in procs:
        p.start()
    results = []
    try:
        for _ in procs:
            results.append(queue.get(timeout=args.duration + args.timeout + 30))
    finally:
        for p in procs:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
    failed = {}
    for r in results:
        for k, v in r["failed"].items():
            failed[k] = failed.get(k, 0) + v
    lat = sorted(x for r in results for x in r["latencies"])
    done = sum(r["done"] for r in results)
    out = {"mode": args.mode, "cold": args.cold, "done": done, "failed": sum(failed.values()),
           "failures": failed, "rate": done / args.duration,
           "p50_ms": percentile(lat, 0.5) and percentile(lat, 0.5) * 1000,
           "p99_ms": percentile(lat, 0.99) and percentile(lat, 0.99) * 1000,
           "client_cpu_s": sum(r["cpu"] for r in results),
           "next": max([r["last"] for r in results] + [args.first - 1]) + 1}
    print(json.dumps(out))
    return 0 if results else 1


if __name__ == "__main__":
    sys.exit(main())
