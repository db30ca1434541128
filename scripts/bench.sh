#!/usr/bin/env bash
# Runs every benchmark of a build (release recommended) and prints their reports.
set -euo pipefail
build=${1:-build/release}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 2>&1
done
