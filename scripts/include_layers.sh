#!/usr/bin/env bash
# Checks that the plugin's includes run one way: a file under plugin/ may
# include its own folder and the folders of lower layers, never a higher
# one. The composition root (plugin/*.cpp, plugin/*.h) is the top; tests may
# also include it, since they drive a room's commands through the installed
# dispatcher. Usage: scripts/include_layers.sh [repo root]. Prints every
# include that runs the wrong way and exits 1 when there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# The layer order, lowest first. Folders on one line are peers: they may
# include each other.
LAYERS=(
  "sync harness_catalogue wsl_path tillerd_io pty"
  "vuvudazid"
  "transport ui_state engine_link"
  "agents ssh_config tailnet proc store"
  "clone tmux harness"
  "remote_seed"
  "kernel"
  "projects terminal engines lifecycle tasks chat desktop command_run"
  "@root core gui"
)

declare -A level
for i in "${!LAYERS[@]}"; do
  for f in ${LAYERS[$i]}; do level[$f]=$i; done
done

folder_of() {  # plugin/<folder>/... or plugin/<file> (the root)
  local rest="${1#plugin/}"
  if [[ "$rest" == */* ]]; then echo "${rest%%/*}"; else echo "@root"; fi
}

bad=0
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
    if (( level[$to] > level[$from] )); then
      if [[ "$to" == "@root" && "$file" =~ _(test|fuzz)\.cpp$ ]]; then continue; fi
      echo "$file: includes $inc, a higher layer (${to} above ${from})"
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"(plugin\/[^"]+)".*/\1/p' "$file")
done < <(find plugin -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)

if (( bad )); then
  echo "include layers: includes run the wrong way (see above)"
  exit 1
fi
echo "include layers: ok"
