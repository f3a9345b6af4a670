#!/usr/bin/env bash
# Runs every benchmark binary of the normal build, then the fan-out again
# with records shaped as Claude Code writes them (at one client, against
# the floor relay and the Node relay).
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/dev/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
if [ -x build/dev/bench/fanout_bench ]; then
  echo "== fanout_bench --records claude --clients 1"
  build/dev/bench/fanout_bench --records claude --clients 1 --no-memory
fi
if [ -x build/dev/bench/fanout_bench ]; then
  echo "== fanout_bench --spawn-scale 1000"
  build/dev/bench/fanout_bench --spawn-scale 1000
fi
