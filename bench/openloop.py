#!/usr/bin/python3
"""Open-loop fixed-rate load through a forward proxy (standard library only).

Sends absolute-URI GET requests at a fixed rate over a set of keep-alive
connections and prints one JSON line: the offered and achieved rates, the
requests that failed, and the latency percentiles. Request i is due at
start + i / rate; its latency runs from that due time to the last byte of
its answer, so time spent waiting for a free connection counts (no
coordinated omission: a slow proxy cannot slow down the offered load).
Bounded in time: the load lasts --duration seconds and answers still
missing --timeout seconds later count as failed.

  openloop.py --proxy 127.0.0.1:3128 --url http://127.0.0.1:8080/1k --rate 2000
"""
import argparse
import asyncio
import json
import re
import sys
import time
import urllib.parse

LENGTH_RE = re.compile(rb"\r\ncontent-length:\s*(\d+)", re.I)


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = LENGTH_RE.search(head)
    if m:
        await reader.readexactly(int(m.group(1)))
    keep = b"connection: close" not in head.lower()
    return status, keep


class Load:
    def __init__(self, args):
        self.args = args
        host, port = args.proxy.rsplit(":", 1)
        self.proxy = (host, int(port))
        u = urllib.parse.urlsplit(args.url)
        self.request = (f"GET {args.url} HTTP/1.1\r\nHost: {u.netloc}\r\n"
                        "Proxy-Connection: keep-alive\r\n\r\n").encode()
        self.queue = asyncio.Queue()
        self.latencies = []
        self.failed = 0
        self.sent = 0
        self.late = 0  # requests queued more than 10 ms after their due time

    async def connection(self):
        reader = writer = None
        while True:
            due = await self.queue.get()
            if due is None:
                break
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(*self.proxy)
                writer.write(self.request)
                status, keep = await read_answer(reader)
                if 200 <= status < 400:
                    self.latencies.append(time.monotonic() - due)
                else:
                    self.failed += 1
                if not keep:
                    writer.close()
                    writer = None
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
                self.failed += 1
                if writer is not None:
                    writer.close()
                writer = None
        if writer is not None:
            writer.close()

    async def schedule(self):
        rate, duration = self.args.rate, self.args.duration
        start = time.monotonic()
        i = 0
        total = int(rate * duration)
        while i < total:
            now = time.monotonic()
            # Queue every request that is due; sleep until the next one.
            while i < total and start + i / rate <= now:
                due = start + i / rate
                if now - due > 0.010:
                    self.late += 1
                self.queue.put_nowait(due)
                self.sent += 1
                i += 1
            if i < total:
                await asyncio.sleep(max(0.0, start + i / rate - time.monotonic()))

    async def run(self):
        workers = [asyncio.create_task(self.connection()) for _ in range(self.args.connections)]
        started = time.monotonic()
        await self.schedule()
        for _ in workers:
            self.queue.put_nowait(None)
        done, pending = await asyncio.wait(workers, timeout=self.args.timeout)
        for task in pending:
            task.cancel()
        elapsed = time.monotonic() - started
        answered = len(self.latencies)
        # Whatever was sent and not answered (or still queued) failed.
        self.failed = self.sent - answered
        return elapsed


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    k = min(len(sorted_values) - 1, max(0, int(round(q * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k] * 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", required=True, help="host:port of the proxy")
    ap.add_argument("--url", required=True, help="absolute URI requested")
    ap.add_argument("--rate", type=float, required=True, help="requests per second offered")
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds allowed after the load for answers")
    args = ap.parse_args()
    args.rate = max(1.0, args.rate)
    load = Load(args)
    elapsed = asyncio.run(load.run())
    lat = sorted(load.latencies)
    print(json.dumps({
        "offered": args.rate, "achieved": len(lat) / elapsed if elapsed > 0 else 0.0,
        "sent": load.sent, "answered": len(lat), "failed": load.failed, "late_sends": load.late,
        "p50_ms": percentile(lat, 0.50), "p99_ms": percentile(lat, 0.99), "p999_ms": percentile(lat, 0.999),
    }))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
