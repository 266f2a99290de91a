#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a working copy of its seed corpus (the seeds in the
# repository stay as they are) and prints how many inputs it executed.
set -euo pipefail
build=${1:?build folder}
seeds=${2:?seed corpus folder}
seconds=${3:-60}
status=0
for target in event_stream records; do
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  log="$build/fuzz-$target.log"
  echo "== fuzz_$target for ${seconds}s"
  if "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-$target-" "$work" "$seeds/$target" >"$log" 2>&1; then
    echo "   no crash; $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') executions"
  else
    status=1
    echo "   FAILED; see $log and the artifact beside it"
    tail -n 30 "$log"
  fi
done
exit $status
