#!/usr/bin/env bash
# The include layer check against small trees of its own: it passes a tree
# whose includes run down, and fails each way an include can run wrong.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/include_layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree <name> <file> <include> ...: a tree with those files, each including one header.
tree() {
  local dir="$tmp/$1"; shift
  while (( $# )); do
    mkdir -p "$dir/$(dirname "$1")"
    printf '#pragma once\n#include "%s"\n' "$2" >> "$dir/$1"
    shift 2
  done
  echo "$dir"
}
expect() {  # expect <ok|fail> <what> <tree>
  local out rc=0
  out=$("$check" "$3" 2>&1) || rc=$?
  if [[ "$1" == ok && $rc -ne 0 ]] || [[ "$1" == fail && $rc -eq 0 ]]; then
    echo "FAIL: $2: exit $rc"; echo "$out"; exit 1
  fi
  echo "ok: $2"
}

expect ok "down the layers" "$(tree down plugin/chat/a.cpp plugin/kernel/app_state.h \
  plugin/kernel/app_state.h plugin/vuvudazid/records.h plugin/plugin.cpp plugin/chat/a.h \
  plugin/chat/a.h plugin/terminal/t.h)"
expect ok "a test reaches the composition root" "$(tree roottest plugin/lifecycle/x_test.cpp plugin/startup.h)"
expect fail "the kernel includes a room" "$(tree up1 plugin/kernel/dispatcher.cpp plugin/chat/chat_host.h)"
expect fail "a room includes the composition root" "$(tree up2 plugin/lifecycle/reaper.cpp plugin/startup.h)"
expect fail "a lower module includes the kernel" "$(tree up3 plugin/remote_seed/spares.h plugin/kernel/in_flight.h)"
expect fail "a folder not in the order" "$(tree unknown plugin/newroom/x.cpp plugin/kernel/app_state.h)"
expect fail "an include of a folder not in the order" "$(tree unknown2 plugin/chat/x.cpp plugin/newroom/y.h)"
mkdir -p "$tmp/spaced/plugin/vuvudazid"
printf '  #  include "plugin/chat/x.h"\n' > "$tmp/spaced/plugin/vuvudazid/a.cpp"
expect fail "an include written with spaces" "$tmp/spaced"
