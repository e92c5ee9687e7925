#!/usr/bin/env bash
# Side-by-side benchmark of Quarvelin against established forward proxies on
# this machine. Installs the benchmark peers it needs (never part of CI),
# builds the proxy when build/quarvelin is missing, then runs bench/bench.py.
# Everything listens on 127.0.0.1 only; every load is bounded in time.
#
#   bash bench/run.sh [--runs N] [--duration S] [--only NAMES] [--tests IDS] [--rate R]
#                     [--baseline BIN] [--profile] [--out FILE]
#
# QV_BIN=/path/to/quarvelin selects another proxy binary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Benchmark peers and load tools: installed here, not by scripts/packages.d,
# so that CI never pulls them in.
# squid-openssl (Squid with TLS interception) serves every Squid test and the
# HTTPS inspection test; it replaces the plain squid package, which conflicts.
wanted=(nginx-light wrk apache2-utils squid-openssl tinyproxy privoxy curl valgrind)
missing=()
for p in "${wanted[@]}"; do
  if [ "$p" = nginx-light ] && command -v nginx >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  apt-get update -qq
  # policy-rc.d on build machines keeps the packaged services from starting;
  # bench.py starts its own instances with its own configuration.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -z "${QV_BIN:-}" ] && [ ! -x "$top/build/quarvelin" ]; then
  bash "$top/scripts/build.sh"
fi

# 2000 idle (or slow) clients plus the proxies' own upstream sockets.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$top/bench/bench.py" --top "$top" "$@"
