#!/usr/bin/env bash
# Checks that the plugin's includes run one way: a file under plugin/ may
# include its own folder and the folders of lower layers, never a higher
# one nor a peer. The composition root (plugin/*.cpp, plugin/*.h) is the
# top. A test or fuzz source (*_test.cpp, *_fuzz.cpp) may also include a
# higher room or the root, since it drives a room's commands through the
# installed dispatcher; that leave is the source's own: a header never has
# it, a test-only header (test_*.h, *_test*.h) included by a test of a lower
# room is refused like any other upward include, and a test-only header
# that includes upward is refused too.
# It also holds the kernel to what it may stand on: each of its headers
# (plugin/kernel/*.h) includes, of the plugin, only the kernel's own
# headers, the document's (vuvudazid), the engine link's and the locks'
# (sync); and plugin/kernel/CMakeLists.txt links only the shell, the kit,
# the document, the engine link and the locks. A room's state lives in its
# room, and each room links the modules it needs.
# Usage: scripts/include_layers.sh [repo root]. Prints every include that
# runs the wrong way and exits 1 when there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# The layer order, lowest first. Folders on one line are peers: they stand
# on the same lower layers and include nothing of each other.
LAYERS=(
  "sync harness_catalogue wsl_path tillerd_io pty loopback"
  "vuvudazid"
  "transport ui_state engine_link"
  "agents ssh_config proc store"
  "clone tmux harness"
  "remote_seed cli_converge"
  "kernel"
  "agent_place"
  "projects"
  "tasks"
  "engines"
  "hosts"
  "lifecycle"
  "clone_commands"
  "command_run"
  "desktop"
  "browser"
  "browser_mcp"
  "chat"
  "signin"
  "terminal"
  "window"
  "notifications"
  "restart_gate"
  "@root"
)

bad=0
declare -A level
for i in "${!LAYERS[@]}"; do
  for f in ${LAYERS[$i]}; do
    if [[ -n "${level[$f]+x}" ]]; then
      echo "scripts/include_layers.sh: folder '$f' stands twice in the layer order"
      bad=1
    fi
    level[$f]=$i
  done
done

folder_of() {  # plugin/<folder>/... or plugin/<file> (the root)
  local rest="${1#plugin/}"
  if [[ "$rest" == */* ]]; then echo "${rest%%/*}"; else echo "@root"; fi
}
test_source() { [[ "$1" =~ _(test|fuzz)\.cpp$ ]]; }
test_header() { local b="${1##*/}"; [[ "$b" =~ \.h$ && ( "$b" == test_* || "$b" =~ _test[^/]*\.h$ ) ]]; }

cd "$root"
while IFS= read -r -d '' file; do
  from=$(folder_of "$file")
  if [[ -z "${level[$from]+x}" ]]; then
    echo "$file: folder '$from' is not in the layer order of scripts/include_layers.sh"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    to=$(folder_of "$inc")
    [[ "$to" == "$from" ]] && continue
    if [[ -z "${level[$to]+x}" ]]; then
      echo "$file: includes $inc, whose folder '$to' is not in the layer order"
      bad=1
      continue
    fi
    if (( level[$to] == level[$from] )); then
      echo "$file: includes $inc, a peer on its own layer (${to} beside ${from})"
      bad=1
    elif (( level[$to] > level[$from] )); then
      if test_source "$file" && ! test_header "$inc"; then continue; fi
      if test_header "$inc"; then
        echo "$file: includes $inc, a higher layer's test-only header (${to} above ${from})"
      else
        echo "$file: includes $inc, a higher layer (${to} above ${from})"
      fi
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"(plugin\/[^"]+)".*/\1/p' "$file")
done < <(find plugin -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)

# The kernel rule.
KERNEL_INCLUDES="kernel vuvudazid engine_link sync"
KERNEL_LINKS="quorrin_shell quorrin_kit quorrin_vuvudazid quorrin_engine_link quorrin_sync quorrin_warnings"
while IFS= read -r -d '' kernel_h; do
  while IFS= read -r inc; do
    to=$(folder_of "$inc")
    if [[ " $KERNEL_INCLUDES " != *" $to "* ]]; then
      echo "$kernel_h: includes $inc; a kernel header includes only the kernel, the document, the engine link and the locks"
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"(plugin\/[^"]+)".*/\1/p' "$kernel_h")
done < <(find plugin/kernel -maxdepth 1 -type f -name '*.h' -print0 2>/dev/null | sort -z)
kernel_cmake=plugin/kernel/CMakeLists.txt
if [[ -f "$kernel_cmake" ]]; then
  # Every word of each target_link_libraries(quorrin_kernel ...) call.
  links=$(tr '\n' ' ' < "$kernel_cmake" | grep -oE 'target_link_libraries\([[:space:]]*quorrin_kernel[^)]*\)' |
    sed -E 's/^target_link_libraries\([[:space:]]*quorrin_kernel//; s/\)$//' || true)
  for lib in $links; do
    [[ "$lib" == PUBLIC || "$lib" == PRIVATE || "$lib" == INTERFACE ]] && continue
    if [[ " $KERNEL_LINKS " != *" $lib "* ]]; then
      echo "$kernel_cmake: quorrin_kernel links $lib; it links only the shell, the kit, the document, the engine link and the locks"
      bad=1
    fi
  done
fi

if (( bad )); then
  echo "include layers: includes run the wrong way (see above)"
  exit 1
fi
echo "include layers: ok"
