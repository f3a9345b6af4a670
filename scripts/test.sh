#!/usr/bin/env bash
# Every test: the unit and end-to-end suites in the normal build, the unit
# suites again under AddressSanitizer and UBSan and under ThreadSanitizer,
# and a short fuzzing run of every target (built in the ASan tree, which
# carries the coverage counters, so the suite makes three builds, not four).
set -euo pipefail
# A Ctrl-C must stop the run even when it was started with SIGINT ignored
# (a background job of a script, say): bash can neither trap nor reset a
# signal ignored on entry, and every build and test would inherit the
# ignore. Started so, the script starts again with SIGINT at its default.
if (( 0x$(awk '/^SigIgn:/ { print $2 }' /proc/$$/status) & 2 )); then
  exec env --default-signal=INT "$BASH" "$0" "$@"
fi
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Memory bounds the build jobs as well as the CPUs: on a machine busy with
# other work, a compile the kernel kills for memory fails the run as surely
# as a fault would. The heaviest units here peak at about 1.2 GB (the app's
# end-to-end test units in the normal tree, the shell's unity unit under
# AddressSanitizer at about 1 GB), and a link takes as much, so a job is
# given 1.5 GB of what the machine has free when the build starts.
job_mb=${QUORRIN_BUILD_JOB_MB:-1536}
meminfo=${QUORRIN_TEST_MEMINFO:-/proc/meminfo}
# The MB free, from the one MemAvailable line of a whole number of kB
# (digits only); nothing when it reads otherwise.
mem_free_mb() {
  local kb
  kb=$(awk '/^MemAvailable:/ { n++; v = $2 } END { if (n == 1) print v }' "$meminfo" 2>/dev/null) || kb=
  [[ "$kb" =~ ^[0-9]{1,15}$ ]] && echo $((10#$kb / 1024))
  return 0
}
# What is free, for the logs.
mem_free_said() {
  local mb; mb=$(mem_free_mb)
  [ -n "$mb" ] && echo "$mb MB free" || echo "the free memory unknown"
}
# mem_jobs <cpu jobs> <MB to leave to others>: the jobs that fit in memory;
# the CPU jobs alone when the free memory cannot be read.
mem_jobs() {
  local free fit
  free=$(mem_free_mb)
  if [ -z "$free" ]; then
    echo "test: the free memory is unknown ($meminfo gives no one MemAvailable figure in whole kB): the build jobs are bound by the CPUs alone" >&2
    echo "$1"
    return 0
  fi
  fit=$(((free - $2) / job_mb))
  [ "$fit" -lt 1 ] && fit=1
  [ "$fit" -lt "$1" ] && echo "$fit" || echo "$1"
}

# build <tree> <jobs> <log or -> [targets...]: one tree built; a compile or
# link the kernel killed (how a process ends when the machine's memory runs
# out) is said as such, and the build goes on once more with half the jobs,
# since what failed was the machine, not the code.
build() {
  local tree=$1 n=$2 log=$3 rc=0
  shift 3
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  if [ "$log" = - ]; then
    cmake --build --preset "$tree" -j "$n" "${targets[@]}" 2>&1 | tee "build/$tree/last-build.log" || rc=${PIPESTATUS[0]}
    log=build/$tree/last-build.log
  else
    cmake --build --preset "$tree" -j "$n" "${targets[@]}" >"$log" 2>&1 || rc=$?
  fi
  [ "$rc" -eq 0 ] && return 0
  if grep -qE 'Killed signal terminated program|unable to execute command: Killed|^Killed$|terminated with signal 9' "$log"; then
    echo "test: the $tree build had a compile or link killed by the system, as when the machine runs out of memory ($(mem_free_said) now); building it again with $(((n + 1) / 2)) jobs" >&2
    grep -E '^FAILED: ' "$log" | sed "s/^/test: killed in the $tree build: /" >&2 || true
    n=$(((n + 1) / 2))
    cmake --build --preset "$tree" -j "$n" "${targets[@]}" >>"$log" 2>&1 && return 0
    [ "$tree" = dev ] && tail -n 200 "$log"
    grep -qE 'Killed signal terminated program|unable to execute command: Killed|^Killed$|terminated with signal 9' "$log" &&
      echo "test: the $tree build was killed by the system again, at $n jobs" >&2
    return 1
  fi
  return "$rc"
}

# Room left where the trees and the tests' temporary folders live, printed
# before each suite: a test that cannot make a folder can then be told
# from a full disk.
room() { df -h . "${TMPDIR:-/tmp}" 2>/dev/null | sed "s/^/test: before the $1 suite: /" || true; }

# A Ctrl-C reaches every process of the terminal's group: the builds and
# the suite stop of it, and what they answer then is the interrupt's
# doing, not a failure of their own. The run says so, waits for the builds
# stopped with it (each build's shell ends on the signal, so a build
# that would follow the stopped one never starts, and none goes on after
# this script), and ends as an interrupted program does.
asan_build= tsan_build= suite_run=
interrupted() {
  trap - INT
  echo "test: interrupted; the run stopped there, and no build or test failed of itself" >&2
  # ctest ends on the signal, but one that goes on (its running tests
  # ended, the next ones started) is ended here.
  if [ -n "$suite_run" ]; then kill -TERM "$suite_run" 2>/dev/null || true; wait "$suite_run" 2>/dev/null || true; fi
  for b in $asan_build $tsan_build; do wait "$b" 2>/dev/null || true; done
  exit 130
}
trap interrupted INT
# run_suite <preset>: ctest of that tree, as a job waited for: bash runs
# the trap of a Ctrl-C only once a command in the foreground has ended,
# and at once during a wait. The job's shell takes SIGINT back to its
# default for ctest (an asynchronous command of a script starts with it
# ignored).
run_suite() {
  local rc=0
  (trap : INT; exec ctest --preset "$1" -j "$jobs") &
  suite_run=$!
  wait "$suite_run" || rc=$?
  suite_run=
  return "$rc"
}

cmake --preset dev >/dev/null
cmake --preset asan >/dev/null
cmake --preset tsan >/dev/null
build dev "$(mem_jobs "$jobs" 0)" -

# The two sanitizer trees build while the normal suite runs: its tests
# spend most of their time waiting on processes, sockets and the page,
# and leave CPUs idle that the builds fill. The builds run at the lowest
# priority, so a test's own processes are never short of a CPU because
# of them. The two trees build side by side: a build's last minutes run
# only a few long compiles and links, and the other tree fills the idle
# CPUs. The ASan tree (with the fuzz targets and the coverage counters)
# costs about twice the TSan tree's CPU time, so it gets two thirds of the
# CPUs (and of the memory). Each build's output goes to its own log, shown whole once it is
# done. The sanitizer suites then run one after the other, so no
# sanitizer suite shares the machine with a build or with another suite.
# The two builds share JOBS between them and the suite beside them takes
# JOBS of its own: twice JOBS at most run at once. With one job to share
# they build one after the other. Their memory share is what the machine
# has free less what the suite beside them takes (about 6 GB at its
# height: engines, apps, Chromium), split in the same thirds.
san_jobs=$(mem_jobs "$jobs" "${QUORRIN_SUITE_MB:-6144}")
asan_jobs=$(((2 * san_jobs + 1) / 3))
tsan_jobs=$((san_jobs - asan_jobs))
[ "$tsan_jobs" -ge 1 ] || tsan_jobs=1
echo "test: sanitizer builds at $asan_jobs (ASan) and $tsan_jobs (TSan) jobs$([ "$san_jobs" -ge 2 ] || echo ", one after the other"), $(mem_free_said)"
if [ "$san_jobs" -ge 2 ]; then
  (trap 'exit 130' INT; renice -n 19 -p "$BASHPID" >/dev/null; build asan "$asan_jobs" build/asan/build.log unit_tests fuzz_targets) &
  asan_build=$!
  (trap 'exit 130' INT; renice -n 19 -p "$BASHPID" >/dev/null; build tsan "$tsan_jobs" build/tsan/build.log unit_tests) &
  tsan_build=$!
else
  (trap 'exit 130' INT; renice -n 19 -p "$BASHPID" >/dev/null; rc=0
   build asan 1 build/asan/build.log unit_tests fuzz_targets || rc=1
   build tsan 1 build/tsan/build.log unit_tests || rc=1
   exit "$rc") &
  asan_build=$!
  tsan_build=
fi

room dev
# A failing normal suite still waits for the builds, so none goes on
# after this script has ended; its status is given at the end.
suite=0
run_suite dev || suite=$?

built=0
wait "$asan_build" || built=1
cat build/asan/build.log
[ -z "$tsan_build" ] || wait "$tsan_build" || built=1
cat build/tsan/build.log
if [ "$suite" -ne 0 ]; then
  echo "test: the normal suite failed (its report is above the sanitizer builds' logs)" >&2
  exit "$suite"
fi
if [ "$built" -ne 0 ]; then
  echo "test: a sanitizer build failed (its log is above)" >&2
  exit 1
fi

# A sanitizer's report names its lines only through clang-19's symbolizer
# (the presets point at it; scripts/setup.sh installs it): without it the
# stacks are bare addresses.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
if [ ! -x "$symbolizer" ]; then
  echo "test: $symbolizer is missing (scripts/setup.sh installs llvm-19)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH=$symbolizer

room ASan
run_suite asan
room TSan
run_suite tsan
QUORRIN_FUZZ_JOBS=${QUORRIN_FUZZ_JOBS:-$jobs} QUORRIN_FUZZ_BUILD=build/asan QUORRIN_FUZZ_SECONDS=${QUORRIN_FUZZ_SECONDS:-20} scripts/fuzz.sh
