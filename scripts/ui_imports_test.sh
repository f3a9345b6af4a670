#!/usr/bin/env bash
# The page's import check against small trees of its own: it passes a tree
# whose imports run down, and fails each way an import can run wrong.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/ui_imports.mjs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree <name> <file> <import> ...: a tree with those files, each importing
# one module ("-": none).
tree() {
  local dir="$tmp/$1"; shift
  while (( $# )); do
    mkdir -p "$dir/$(dirname "$1")"
    if [[ "$2" == - ]]; then echo 'export const x = 1;' >> "$dir/$1"
    else printf 'import { x } from "%s";\nexport const y = x;\n' "$2" >> "$dir/$1"; fi
    shift 2
  done
  echo "$dir"
}
expect() {  # expect <ok|fail> <what> <tree>
  local out rc=0
  out=$(node "$check" "$3" 2>&1) || rc=$?
  if [[ "$1" == ok && $rc -ne 0 ]] || [[ "$1" == fail && $rc -eq 0 ]]; then
    echo "FAIL: $2: exit $rc"; echo "$out"; exit 1
  fi
  echo "ok: $2"
}

expect ok "down the layers" "$(tree down agents/a.tsx ../chat/c chat/c.ts ../browser/b browser/b.ts ../client/k \
  client/k.ts ../ipc ipc.ts - main.tsx ./apps apps.tsx ./agents/a)"
expect ok "a test reaches a higher folder" "$(tree testup shell/s.test.ts ../agents/a agents/a.ts ../shell/t shell/t.ts -)"
expect fail "a lower folder imports a higher one" "$(tree up chat/c.ts ../agents/a agents/a.ts -)"
expect fail "a folder's index counts as the folder" "$(tree index terminal/t.ts ../chat chat/index.ts -)"
expect fail "the commands import a feature" "$(tree client client/k.ts ../shell/s shell/s.ts -)"
expect fail "a feature imports the list of apps" "$(tree apps setup/g.ts ../apps apps.tsx -)"
expect fail "a folder not in the order" "$(tree unknown widgets/w.ts ../client/k client/k.ts -)"
expect fail "a circle inside a folder" "$(tree circle shell/a.ts ./b shell/b.ts ./a)"
mkdir -p "$tmp/typeonly/browser" "$tmp/typeonly/chat"
printf 'import type { T } from "../chat/c";\nexport type U = T;\n' > "$tmp/typeonly/browser/b.ts"
printf 'export type T = number;\n' > "$tmp/typeonly/chat/c.ts"
expect fail "a type-only import" "$tmp/typeonly"
mkdir -p "$tmp/lazy/shell" "$tmp/lazy/agents"
printf 'export const load = () => import("../agents/Root");\n' > "$tmp/lazy/shell/apps.tsx"
printf 'export default 1;\n' > "$tmp/lazy/agents/Root.tsx"
expect fail "a dynamic import" "$tmp/lazy"
mkdir -p "$tmp/comment/shell"
printf '// import { x } from "../agents/a";\nexport const y = 1;\n' > "$tmp/comment/shell/s.ts"
expect ok "an import in a comment" "$tmp/comment"
