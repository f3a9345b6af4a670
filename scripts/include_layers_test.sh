#!/usr/bin/env bash
# The include layer check against small trees of its own: it passes a tree
# whose includes run down, and fails each way an include can run wrong.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/include_layers.sh"
# Each file includes one header.
tree_line() { printf '#pragma once\n#include "%s"\n' "$2" >> "$1"; }
run_check() { "$check" "$1"; }
source "$(dirname "$0")/check_trees.sh"

expect ok "down the layers" "$(tree down plugin/chat/a.cpp plugin/kernel/app_state.h \
  plugin/kernel/app_state.h plugin/vuvudazid/records.h plugin/plugin.cpp plugin/terminal/a.h \
  plugin/terminal/a.h plugin/chat/t.h plugin/projects/p.cpp plugin/agent_place/chat_host.h)"
expect ok "a test reaches the composition root" "$(tree roottest plugin/lifecycle/x_test.cpp plugin/startup.h)"
expect ok "a test drives a higher room's commands" "$(tree roomtest plugin/engines/x_test.cpp plugin/desktop/reveal.h)"
expect fail "a lower room includes a higher one" "$(tree up4 plugin/projects/p.cpp plugin/chat/chat_commands.h)"
expect fail "a room's header includes a higher one" "$(tree up5 plugin/agent_place/chat_host.h plugin/terminal/attach.h)"
expect fail "a test reaches a higher room through its test-only header" \
  "$(tree up6 plugin/projects/p_test.cpp plugin/chat/test_support.h)"
expect fail "a test-only header includes a higher room" \
  "$(tree up7 plugin/projects/test_support.h plugin/chat/chat_commands.h)"
expect fail "peers include each other" "$(tree peers plugin/agents/a.cpp plugin/proc/listings.h)"
expect fail "the kernel includes a room" "$(tree up1 plugin/kernel/dispatcher.cpp plugin/chat/chat_host.h)"
expect fail "a room includes the composition root" "$(tree up2 plugin/lifecycle/reaper.cpp plugin/startup.h)"
expect fail "a lower module includes the kernel" "$(tree up3 plugin/remote_seed/spares.h plugin/kernel/in_flight.h)"
expect fail "a folder not in the order" "$(tree unknown plugin/newroom/x.cpp plugin/kernel/app_state.h)"
expect fail "an include of a folder not in the order" "$(tree unknown2 plugin/chat/x.cpp plugin/newroom/y.h)"
mkdir -p "$tmp/spaced/plugin/vuvudazid"
printf '  #  include "plugin/chat/x.h"\n' > "$tmp/spaced/plugin/vuvudazid/a.cpp"
expect fail "an include written with spaces" "$tmp/spaced"
expect fail "the kernel's state includes a module beside the document and the engine link" \
  "$(tree kstate plugin/kernel/app_state.h plugin/transport/master.h)"
expect fail "a kernel header beside the state includes a lower module" \
  "$(tree kheader plugin/kernel/pty_emitter.h plugin/pty/session.h)"
kl="$(tree klink plugin/kernel/app_state.h plugin/engine_link/client.h)"
printf 'target_link_libraries(quorrin_kernel PUBLIC quorrin_kit quorrin_engine_link\n  quorrin_sync PRIVATE quorrin_warnings)\n' > "$kl/plugin/kernel/CMakeLists.txt"
expect ok "the kernel links the kit, the engine link and the locks" "$kl"
printf 'target_link_libraries(quorrin_kernel PUBLIC quorrin_kit\n  quorrin_harness)\n' >> "$kl/plugin/kernel/CMakeLists.txt"
expect fail "the kernel links a capability module" "$kl"
