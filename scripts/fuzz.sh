#!/usr/bin/env bash
# Runs each fuzz target for a while over its seed corpus (in a scratch copy,
# so the committed corpus only changes by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${QUORRIN_FUZZ_SECONDS:-60}
shopt -s nullglob
for bin in build/fuzz/fuzz/*_fuzz; do
  seeds=$(cat "$bin.corpus")
  work=$(mktemp -d)
  cp -r "$seeds"/. "$work"/
  echo "fuzz: $(basename "$bin") for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    exit 1
  fi
  tail -n 3 "$work.log"
  rm -rf "$work" "$work.log"
done
