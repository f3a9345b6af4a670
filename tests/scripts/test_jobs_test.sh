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

# Memory bounds the builds too: with 4 GB free a build gets two jobs (a
# job is given 1.5 GB), and the sanitizer builds, which leave 6 GB to the
# suite beside them, one each, whatever JOBS says.
printf 'MemTotal: 24000000 kB\nMemAvailable: 4194304 kB\n' > "$dir/meminfo"
rm -f "$dir/asked"
(cd "$dir/root" && PATH="$dir/bin:$PATH" JOBS=8 QUORRIN_TEST_MEMINFO="$dir/meminfo" bash scripts/test.sh >/dev/null 2>&1) ||
  fail "JOBS=8 with 4 GB free failed"
grep -q -- "--build --preset dev -j 2\$" "$dir/asked" || fail "the dev build did not take 2 jobs with 4 GB free: $(cat "$dir/asked")"
for tree in asan tsan; do
  grep -q -- "--build --preset $tree -j 1 " "$dir/asked" || fail "the $tree build did not take 1 job with 4 GB free: $(cat "$dir/asked")"
done

# A compile the system kills (as it does when memory runs out) is said as
# such and the build goes on again with half the jobs; the run passes when
# the second build does.
cat > "$dir/bin/cmake" <<EOF2
#!/bin/sh
echo "cmake \$*" >> "$dir/asked"
case "\$*" in
  *"--build --preset asan"*)
    if [ ! -e "$dir/killed-once" ]; then
      touch "$dir/killed-once"
      echo "FAILED: engine/server/CMakeFiles/quorrin_server_daemon.dir/Unity/unity_0_cxx.cxx.o"
      echo "clang++-19: error: unable to execute command: Killed"
      exit 1
    fi ;;
esac
EOF2
chmod +x "$dir/bin/cmake"
printf 'MemTotal: 24000000 kB\nMemAvailable: 16777216 kB\n' > "$dir/meminfo"
rm -f "$dir/asked" "$dir/killed-once"
out=$(cd "$dir/root" && PATH="$dir/bin:$PATH" JOBS=6 QUORRIN_TEST_MEMINFO="$dir/meminfo" bash scripts/test.sh 2>&1) || fail "a build killed once failed the run: $out"
grep -q "asan build had a compile or link killed by the system" <<< "$out" || fail "the killed compile was not said: $out"
grep -q "killed in the asan build: .*quorrin_server_daemon" <<< "$out" || fail "the killed unit was not named: $out"
[ "$(grep -c -- "--build --preset asan" "$dir/asked")" -eq 2 ] || fail "the asan build did not run again: $(cat "$dir/asked")"
grep -q -- "--build --preset asan -j 2 " "$dir/asked" || fail "the second asan build did not take half the jobs: $(cat "$dir/asked")"

[ "$failed" -eq 0 ] && echo "test jobs: ok"
exit "$failed"
