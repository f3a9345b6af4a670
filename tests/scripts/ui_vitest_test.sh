#!/usr/bin/env bash
# scripts/ui_vitest.mjs, the page's unit test run, over small test trees of
# the test's own with the real Vitest: a worker start made to overrun the
# runner's 5 s (the first worker of a run sleeps before it answers) fails
# the bare run; the wrapper then runs the file that did not report again
# and passes once every file passed. A failing test still fails it, slow
# start or not.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/tests/scripts/lib.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ui="$here/app/ui"

# Only the first worker of a run sleeps: it takes the mark, the others find
# it taken.
cat > "$dir/slow_start.mjs" <<'JS'
import { openSync } from "node:fs";
if (process.send && process.env.SLOW_MARK) {
  try {
    openSync(process.env.SLOW_MARK, "wx");
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 6500);
  } catch {}
}
JS
tree() {  # name, then "file:body" pairs
  local t="$dir/$1"; shift
  mkdir -p "$t"
  printf 'export default { cacheDir: "%s/cache", test: { globals: true, include: ["*.test.mjs"], maxWorkers: 2 } };\n' "$t" > "$t/vitest.config.mjs"
  for f in "$@"; do printf 'test("%s", () => %s);\n' "${f%%:*}" "${f#*:}" > "$t/${f%%:*}.test.mjs"; done
}
run() {  # how (bare|wrapped), tree, out
  local how=$1 t="$dir/$2" out=$3
  rm -f "$dir/mark"
  local cmd=(node "$here/scripts/ui_vitest.mjs")
  [ "$how" = bare ] && cmd=(node "$ui/node_modules/vitest/vitest.mjs" run)
  (cd "$ui" && SLOW_MARK="$dir/mark" NODE_OPTIONS="--import $dir/slow_start.mjs" timeout 120 "${cmd[@]}" --root="$t" --config="$t/vitest.config.mjs") > "$out" 2>&1
}

tree good "a:expect(1).toBe(1)" "b:expect(2).toBe(2)" "c:expect(3).toBe(3)"
run bare good "$dir/bare.out"; rc=$?
[ "$rc" -ne 0 ] || fail "the bare run passed with an overrun start"
grep -q "Timeout starting forks runner" "$dir/bare.out" || fail "the bare run did not overrun: $(tail -5 "$dir/bare.out")"

run wrapped good "$dir/good.out"; rc=$?
[ "$rc" -eq 0 ] || fail "the wrapped run failed ($rc): $(tail -20 "$dir/good.out")"
grep -q "running the 1 file(s) that did not report again" "$dir/good.out" || fail "no second run said: $(grep ui_vitest "$dir/good.out")"

tree bad "a:expect(1).toBe(1)" "b:expect(2).toBe(3)" "c:expect(3).toBe(3)"
run wrapped bad "$dir/bad.out"; rc=$?
[ "$rc" -ne 0 ] || fail "a failing test passed the wrapped run: $(tail -20 "$dir/bad.out")"
grep -q "expected 2 to be 3" "$dir/bad.out" || fail "the failure was not told: $(tail -20 "$dir/bad.out")"

exit $failed
