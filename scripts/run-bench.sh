#!/usr/bin/env bash
# Runs every benchmark executable in the given folder, one after the other.
set -euo pipefail
dir=${1:?benchmark folder}
found=0
for exe in "$dir"/bench_*; do
  [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe"
done
[ "$found" = 1 ] || echo "no benchmarks built yet"
