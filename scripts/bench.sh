#!/usr/bin/env bash
# The benchmarks of a build (release recommended).
#   scripts/bench.sh [BUILD] [compare options]  the agent beside bare programs: one table
#                                               (bench-compare; --rounds N, --large-rounds N,
#                                               --printing for the printing rows alone)
#   scripts/bench.sh --micro [BUILD]            every Google Benchmark micro-benchmark
set -euo pipefail
if [ "${1:-}" = "--micro" ]; then
  build=${2:-build/release}
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2 2>&1
  done
  exit 0
fi
build=${1:-build/release}
shift || true
# The agents' spools and the plain durable writes go to a disk folder of the build tree (a
# tmpfs /tmp would make every fsync free).
# Emptied first: an interrupted run leaves its folder behind (--keep's too).
export TMPDIR="$(cd "$build" && pwd)/bench-tmp"
# The private cupsd of the printer rows runs in a session of its own: one left by a run that
# was killed is stopped before its folder goes.
if [ -d "$TMPDIR" ]; then
  find "$TMPDIR" -path '*/cups/cupsd.pid' | while read -r pidfile; do
    bash "$(dirname "$0")/cups-sandbox.sh" stop "$(dirname "$pidfile")" || true
  done
fi
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
exec "$build/bench/bench-compare" "$@"
