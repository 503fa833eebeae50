#!/usr/bin/env bash
# Sets everything up and runs the tests:
#   the dependency bootstrap and the FFmpeg build (cached), the project build, the test streams
#   and their reference decodes, the unit and graph tests (ctest), the same tests under
#   AddressSanitizer+UndefinedBehaviorSanitizer and the threaded ones under ThreadSanitizer (both
#   with the library instrumented too, where the engine's own files and the pipeline's jobs run), the
#   compile-only check of the Windows build of the platform-independent sources, a short libFuzzer
#   run of each fuzz target (scripts/fuzz.sh; VANTREL_FUZZ_SECONDS per target, 15), and the 32-bit
#   Windows module, host and test programs under Wine (scripts/wine-test.sh).
#
#   scripts/test.sh [--quick]     --quick: the plain build's tests only
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=0
[ "${1:-}" = --quick ] && quick=1
jobs=${VANTREL_JOBS:-$(nproc)}
t0=$(date +%s)
stage() { printf '\n== %s (%d s)\n' "$*" $(( $(date +%s) - t0 )); }

stage "bootstrap"
"$top/scripts/bootstrap.sh" >/dev/null
stage "fixtures"
"$top/scripts/make-fixtures.sh" "$top/build/fixtures"
stage "build"
"$top/scripts/build.sh" build
export VANTREL_FIXTURE_DIR="$top/build/fixtures"

# The registry store of the tests stays inside the build folder.
export VANTREL_REGISTRY="$top/build/test-registry"

stage "tests"
ctest --test-dir "$top/build" --output-on-failure -j"$jobs" --timeout 600

if [ $quick = 0 ]; then
  stage "tests under ASan+UBSan"
  "$top/scripts/build.sh" build-asan -DVANTREL_SANITIZER=asan -DVANTREL_FIXTURE_DIR="$top/build/fixtures"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    VANTREL_REGISTRY="$top/build-asan/test-registry" \
    ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" --timeout 900 -LE no-asan

  stage "threaded tests under TSan"
  "$top/scripts/build.sh" build-tsan -DVANTREL_SANITIZER=tsan -DVANTREL_FIXTURE_DIR="$top/build/fixtures"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 VANTREL_REGISTRY="$top/build-tsan/test-registry" \
    ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" --timeout 900 -L tsan

  stage "Windows compile check"
  for check in "$top"/.ci/mingw-*.sh; do
    [ -f "$check" ] && bash "$check"
  done

  stage "fuzzing (kept inputs, then each target ${VANTREL_FUZZ_SECONDS:-15} s)"
  "$top/scripts/fuzz.sh" ci "${VANTREL_FUZZ_SECONDS:-15}"

  stage "Windows module under Wine"
  VANTREL_FIXTURE_DIR="$top/build/fixtures" "$top/scripts/wine-test.sh"
fi
stage "done"
