#!/usr/bin/env bash
# Every test: the unit and end-to-end suites in the normal build, the unit
# suites again under AddressSanitizer and UBSan and under ThreadSanitizer,
# and a short fuzzing run of every target (built in the ASan tree, which
# carries the coverage counters, so the suite makes three builds, not four).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Room left where the trees and the tests' temporary folders live, printed
# before each suite: a test that cannot make a folder can then be told
# from a full disk.
room() { df -h . "${TMPDIR:-/tmp}" 2>/dev/null | sed "s/^/test: before the $1 suite: /" || true; }

cmake --preset dev >/dev/null
cmake --preset asan >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset dev -j "$jobs"

# The two sanitizer trees build while the normal suite runs: its tests
# spend most of their time waiting on processes, sockets and the page,
# and leave CPUs idle that the builds fill. The builds run at the lowest
# priority, so a test's own processes are never short of a CPU because
# of them. The two trees build side by side: a build's last minutes run
# only a few long compiles and links, and the other tree fills the idle
# CPUs. The ASan tree (with the fuzz targets and the coverage counters)
# costs about twice the TSan tree's CPU time, so it gets two thirds of the
# CPUs. Each build's output goes to its own log, shown whole once it is
# done. The sanitizer suites then run one after the other, so no
# sanitizer suite shares the machine with a build or with another suite.
asan_jobs=$(((2 * jobs + 2) / 3))
tsan_jobs=$(((jobs + 2) / 3))
nice -n 19 cmake --build --preset asan -j "$asan_jobs" --target unit_tests fuzz_targets >build/asan/build.log 2>&1 &
asan_build=$!
nice -n 19 cmake --build --preset tsan -j "$tsan_jobs" --target unit_tests >build/tsan/build.log 2>&1 &
tsan_build=$!

room dev
# A failing normal suite still waits for the builds, so none goes on
# after this script has ended; its status is given at the end.
suite=0
ctest --preset dev -j "$jobs" || suite=$?

built=0
wait "$asan_build" || built=1
cat build/asan/build.log
wait "$tsan_build" || built=1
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
ctest --preset asan -j "$jobs"
room TSan
ctest --preset tsan -j "$jobs"
QUORRIN_FUZZ_JOBS=${QUORRIN_FUZZ_JOBS:-$jobs} QUORRIN_FUZZ_BUILD=build/asan QUORRIN_FUZZ_SECONDS=${QUORRIN_FUZZ_SECONDS:-20} scripts/fuzz.sh
