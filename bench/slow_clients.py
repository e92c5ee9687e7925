#!/usr/bin/python3
"""Slow clients for the benchmark (standard library only).

Opens --count connections to a proxy and sends, on each, one byte of a
request header every --interval seconds (the connections take turns, so
the bytes are spread evenly), for --duration seconds. Prints "ready" once
every connection is open and has sent its first byte, and at the end one
JSON line: connections opened, refused, and closed by the proxy meanwhile.
Bounded in time; closes everything it opened.

  slow_clients.py --proxy 127.0.0.1:3128 --url http://127.0.0.1:8080/1k --duration 10
"""
import argparse
import json
import socket
import sys
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", required=True, help="host:port of the proxy")
    ap.add_argument("--url", required=True, help="absolute URI of the (never finished) request")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--interval", type=float, default=2.0, help="seconds between two bytes of one connection")
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of trickling after the ramp")
    args = ap.parse_args()
    host, port = args.proxy.rsplit(":", 1)
    netloc = urllib.parse.urlsplit(args.url).netloc
    # Long enough that no connection finishes it within the run.
    header = (f"GET {args.url} HTTP/1.1\r\nHost: {netloc}\r\nUser-Agent: slow-client\r\n"
              + "X-Padding: " + "p" * 200 + "\r\n\r\n").encode()
    socks, refused = [], 0
    ramp_deadline = time.monotonic() + 30
    for _ in range(args.count):
        if time.monotonic() > ramp_deadline:
            break
        try:
            s = socket.create_connection((host, int(port)), timeout=5)
            s.setblocking(False)
            s.send(header[:1])
            socks.append([s, 1])
        except OSError:
            refused += 1
    print("ready", flush=True)
    closed = 0
    step = args.interval / max(1, len(socks))
    end = time.monotonic() + args.duration
    i = 0
    next_send = time.monotonic()
    while socks and time.monotonic() < end:
        entry = socks[i % len(socks)]
        s, sent = entry
        if s is not None:
            try:
                s.send(header[sent % len(header):sent % len(header) + 1])
                entry[1] = sent + 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
                s.close()
                entry[0] = None
        i += 1
        next_send += step
        delay = next_send - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    for s, _ in socks:
        if s is not None:
            s.close()
    print(json.dumps({"opened": len(socks), "refused": refused, "closed_by_proxy": closed}), flush=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
