#!/usr/bin/env bash
# scripts/test.sh and the Makefile honour JOBS: every build, test run and
# fuzzing run they start asks for no more jobs than it names. The real
# scripts run in a folder of the test's own against cmake, ctest and a
# fuzz.sh that only record what they were asked.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir -p "$dir/root/scripts" "$dir/root/build/asan" "$dir/root/build/tsan" "$dir/bin"
cp "$here/scripts/test.sh" "$dir/root/scripts/test.sh"
cp "$here/Makefile" "$dir/root/Makefile"
printf '#!/bin/sh\n' > "$dir/root/scripts/setup.sh"
printf '#!/bin/sh\necho "fuzz $QUORRIN_FUZZ_JOBS" >> "%s/asked"\n' "$dir" > "$dir/root/scripts/fuzz.sh"
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/asked"\n' "$tool" "$dir" > "$dir/bin/$tool"
done
chmod +x "$dir/root/scripts/"*.sh "$dir/bin/"*

# The largest -j of the recorded calls, and whether every call that runs
# work named one.
check() {
  local want=$1 how=$2
  local asked; asked=$(cat "$dir/asked" 2>/dev/null)
  [ -n "$asked" ] || { fail "$how: nothing ran"; return; }
  while read -r line; do
    case "$line" in
      "cmake --preset"*) ;;
      "fuzz "*) n=${line#fuzz }; [ "$n" -ge 1 ] && [ "$n" -le "$want" ] || fail "$how: $line" ;;
      *) n=$(printf '%s\n' "$line" | sed -n 's/.* -j \([0-9]*\).*/\1/p')
         [ -n "$n" ] && [ "$n" -ge 1 ] && [ "$n" -le "$want" ] || fail "$how: $line" ;;
    esac
  done <<< "$asked"
  grep -q "^ctest --preset dev -j $want\$" <<< "$asked" || fail "$how: the dev suite did not take $want jobs: $asked"
}

for jobs in 1 3; do
  rm -f "$dir/asked"
  (cd "$dir/root" && PATH="$dir/bin:$PATH" make -s test JOBS=$jobs >/dev/null 2>&1) || fail "make test JOBS=$jobs failed"
  check "$jobs" "make test JOBS=$jobs"
  rm -f "$dir/asked"
  (cd "$dir/root" && PATH="$dir/bin:$PATH" JOBS=$jobs bash scripts/test.sh >/dev/null 2>&1) || fail "JOBS=$jobs scripts/test.sh failed"
  check "$jobs" "JOBS=$jobs scripts/test.sh"
done

[ "$failed" -eq 0 ] && echo "test jobs: ok"
exit "$failed"
