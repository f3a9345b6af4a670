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
printf '#!/bin/sh\necho "ctest $*" >> "%s/asked"\n' "$dir" > "$dir/bin/ctest"
# A one-job sanitizer build stays up to 5 s, until the other one starts:
# two that overlap are recorded.
cat > "$dir/bin/cmake" <<EOF2
#!/bin/sh
echo "cmake \$*" >> "$dir/asked"
case "\$*" in
  *"--build --preset asan -j 1 "*)
    touch "$dir/running-asan"
    i=0; while [ \$i -lt 50 ] && [ ! -e "$dir/running-tsan" ]; do sleep 0.1; i=\$((i + 1)); done
    rm -f "$dir/running-asan" ;;
  *"--build --preset tsan "*)
    touch "$dir/running-tsan"
    [ -e "$dir/running-asan" ] && echo "the sanitizer builds overlap" >> "$dir/asked"
    rm -f "$dir/running-tsan" ;;
esac
exit 0
EOF2
chmod +x "$dir/root/scripts/"*.sh "$dir/bin/"*

# The largest -j of the recorded calls, and whether every call that runs
# work named one.
check() {
  local want=$1 how=$2
  local asked; asked=$(cat "$dir/asked" 2>/dev/null)
  [ -n "$asked" ] || { fail "$how: nothing ran"; return; }
  # The two sanitizer builds share the jobs; with one they do not overlap.
  local san=0
  while read -r line; do
    case "$line" in
      "cmake --preset"*) ;;
      "the sanitizer builds overlap") fail "$how: the two sanitizer builds ran at once" ;;
      *"--build --preset asan -j "* | *"--build --preset tsan -j "*)
         n=$(printf '%s\n' "$line" | sed -n 's/.* -j \([0-9]*\).*/\1/p')
         [ -n "$n" ] && [ "$n" -ge 1 ] && [ "$n" -le "$want" ] || fail "$how: $line"
         san=$((san + n)) ;;
      "fuzz "*) n=${line#fuzz }; [ "$n" -ge 1 ] && [ "$n" -le "$want" ] || fail "$how: $line" ;;
      *) n=$(printf '%s\n' "$line" | sed -n 's/.* -j \([0-9]*\).*/\1/p')
         [ -n "$n" ] && [ "$n" -ge 1 ] && [ "$n" -le "$want" ] || fail "$how: $line" ;;
    esac
  done <<< "$asked"
  [ "$want" -lt 2 ] || [ "$san" -le "$want" ] || fail "$how: the sanitizer builds took $san jobs between them: $asked"
  grep -q "^ctest --preset dev -j $want\$" <<< "$asked" || fail "$how: the dev suite did not take $want jobs: $asked"
}

for jobs in 1 3 4; do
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

# A free memory it cannot read as one whole number of kB (an e-notation
# figure, two MemAvailable lines, nan, none) is said to be unknown, and the
# builds are bound by the CPUs alone.
for mem in 'MemAvailable: 4.194304e6 kB' $'MemAvailable: 4194304 kB\nMemAvailable: 4194304 kB' 'MemAvailable: nan kB' 'MemTotal: 24000000 kB'; do
  printf '%s\n' "$mem" > "$dir/meminfo"
  rm -f "$dir/asked"
  out=$(cd "$dir/root" && PATH="$dir/bin:$PATH" JOBS=8 QUORRIN_TEST_MEMINFO="$dir/meminfo" bash scripts/test.sh 2>&1) ||
    fail "[$mem]: the run failed: $out"
  grep -q "the free memory is unknown" <<< "$out" || fail "[$mem]: the memory is not said to be unknown: $out"
  check 8 "[$mem]"
  grep -q -- "--build --preset dev -j 8\$" "$dir/asked" || fail "[$mem]: the dev build did not take the 8 CPU jobs: $(cat "$dir/asked")"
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

# A Ctrl-C reaches the whole group, as a terminal sends it: while the
# sanitizer builds run (the suite done), while the suite runs, and while
# the first of two builds run one after the other, the run says it was
# interrupted and ends so, never that a build or the suite failed, and no
# build starts after it. The builds stop as ninja does on the signal, the
# suite as ctest does (it ends its tests and answers 8). A suite that goes
# on past the signal (its running tests ended, ctest itself not) is ended
# too, and a run started with SIGINT ignored (a background job of a
# script) stops on it all the same.
cat > "$dir/bin/cmake" <<EOF2
#!/usr/bin/perl
open(my \$f, '>>', "$dir/asked"); print \$f "cmake @ARGV\n"; close(\$f);
if ("@ARGV" =~ /--build --preset (asan|tsan) /) {
  \$SIG{INT} = sub { print "ninja: build stopped: interrupted by user.\n"; exit 1; };
  open(my \$r, '>', "$dir/building-\$1"); close(\$r);
  sleep 1 while 1;
}
exit 0;
EOF2
printf 'MemTotal: 24000000 kB\nMemAvailable: 16777216 kB\n' > "$dir/meminfo"
for case in "builds 4" "suite 4" "builds 1" "goes-on 4" "ignored 4"; do
  read -r phase jobs <<< "$case"
  # On the signal: "suite" ends as ctest does; "goes-on" takes it (its
  # tests would end) and runs on; "ignored" has it at its default.
  case "$phase" in
    suite) on_int='$SIG{INT} = sub { print "Errors while running CTest\n"; exit 8; };' ;;
    goes-on) on_int='$SIG{INT} = sub { print "Exception: Interrupt\n"; };' ;;
    *) on_int= ;;
  esac
  cat > "$dir/bin/ctest" <<EOF2
#!/usr/bin/perl
open(my \$f, '>>', "$dir/asked"); print \$f "ctest @ARGV\n"; close(\$f);
exit 0 unless "$phase" ne "builds" && "@ARGV" =~ /--preset dev/;
$on_int
open(my \$r, '>', "$dir/suite-running"); close(\$r);
sleep 1 while 1;
EOF2
  chmod +x "$dir/bin/cmake" "$dir/bin/ctest"
  rm -f "$dir/asked" "$dir/building-"* "$dir/suite-running" "$dir/out"
  ignore=
  [ "$phase" = ignored ] && ignore="''"
  set -m
  (cd "$dir/root" && eval "trap ${ignore:--} INT" && PATH="$dir/bin:$PATH" JOBS=$jobs QUORRIN_TEST_MEMINFO="$dir/meminfo" exec bash scripts/test.sh >"$dir/out" 2>&1) &
  run=$!
  set +m
  # Ready when the builds that run side by side (the first, when they run
  # one after the other) have started and the suite runs, or has answered.
  for _ in $(seq 600); do
    { [ -e "$dir/building-asan" ] && { [ "$jobs" -eq 1 ] || [ -e "$dir/building-tsan" ]; }; } &&
      { { [ "$phase" != builds ] && [ -e "$dir/suite-running" ]; } ||
        { [ "$phase" = builds ] && grep -q "^ctest --preset dev" "$dir/asked"; }; } && break
    sleep 0.1
  done
  kill -INT -- "-$run"
  # A run that does not end (a build started after the interrupt) is
  # failed and its group ended.
  for _ in $(seq 300); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$run" 2>/dev/null; then
    fail "[$case] the interrupted run did not end: $(cat "$dir/out")"
    kill -KILL -- "-$run" 2>/dev/null
  fi
  rc=0; wait "$run" || rc=$?
  # Nothing of the run's group goes on after it: a build that would have
  # followed the stopped one is never started.
  for _ in $(seq 100); do kill -0 -- "-$run" 2>/dev/null || break; sleep 0.1; done
  if kill -0 -- "-$run" 2>/dev/null; then
    fail "[$case] a build went on after the interrupted run: $(cat "$dir/asked")"
    kill -KILL -- "-$run" 2>/dev/null
  fi
  out=$(cat "$dir/out")
  [ "$rc" -eq 130 ] || fail "[$case] an interrupted run answered $rc: $out"
  grep -q "^test: interrupted" <<< "$out" || fail "[$case] the interrupt was not said: $out"
  ! grep -q "build failed\|suite failed" <<< "$out" || fail "[$case] an interrupt was said as a failure: $out"
done

[ "$failed" -eq 0 ] && echo "test jobs: ok"
exit "$failed"
