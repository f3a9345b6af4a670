#!/usr/bin/env bash
# Runs every fuzz target for a while over its seed corpus (in a scratch copy,
# so the committed corpus only changes by hand). The targets run side by
# side, at most QUORRIN_FUZZ_JOBS at a time (the number of CPUs by default),
# so the whole run takes about one target's time, not the sum.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${QUORRIN_FUZZ_SECONDS:-60}
jobs=${QUORRIN_FUZZ_JOBS:-$(nproc)}
shopt -s nullglob
build=${QUORRIN_FUZZ_BUILD:-build/fuzz}
bins=("$build"/fuzz/*_fuzz)
if [ ${#bins[@]} -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target: its corpus copied, the run logged, "ok" or "fail" left behind.
# Inputs are capped at 32 KiB so mutation stays quick; the deep seeds past
# that size run whole in the corpus replay tests.
run_one() {
  local bin=$1 name work
  name=$(basename "$bin")
  work="$scratch/$name"
  mkdir -p "$work/corpus"
  cp -r "$(cat "$bin.corpus")"/. "$work/corpus"/
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=32768 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
    touch "$work/ok"
  fi
}

echo "fuzz: ${#bins[@]} targets for ${secs}s each, $jobs at a time"
running=0
for bin in "${bins[@]}"; do
  run_one "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  work="$scratch/$name"
  if [ -e "$work/ok" ]; then
    echo "fuzz: $name: $(grep -E '^stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs"
  else
    failed=1
    echo "fuzz: $name FAILED" >&2
    tail -n 60 "$work/log" >&2
    for crash in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
      mkdir -p "$build"/findings
      cp "$crash" "$build"/findings/"$name-$(basename "$crash")"
      echo "fuzz: kept $build/findings/$name-$(basename "$crash")" >&2
    done
  fi
done
exit "$failed"
