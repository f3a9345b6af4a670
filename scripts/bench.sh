#!/usr/bin/env bash
# Runs every benchmark binary of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/dev/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
