#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
build/dev/engine/tillerd --help || true
