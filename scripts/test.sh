#!/usr/bin/env bash
# Every test: the unit and end-to-end suites in the normal build, the unit
# suites again under AddressSanitizer and UBSan and under ThreadSanitizer,
# and a short fuzzing run of every target (built in the ASan tree, which
# carries the coverage counters, so the suite makes three builds, not four).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target unit_tests fuzz_targets
ctest --preset asan -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target unit_tests
ctest --preset tsan -j "$jobs"
QUORRIN_FUZZ_BUILD=build/asan QUORRIN_FUZZ_SECONDS=${QUORRIN_FUZZ_SECONDS:-20} scripts/fuzz.sh
