#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a Clang build that checks the lock
# annotations, then AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The folders depend on each other one way only (prints the folder-level include graph).
python3 scripts/layers.py

jobs=${JOBS:-$(nproc)}
run_suite() {  # <build dir> <sanitizer> <ctest args...>
  local dir=$1 san=$2; shift 2
  echo "=== $dir (sanitizer: ${san:-none}) ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGSYS_SANITIZER="$san" >/dev/null
  if [ "$san" = tsan ]; then
    cmake --build "$dir" -j "$jobs" --target threaded_tests
  else
    cmake --build "$dir" -j "$jobs"
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's offscreen platform keeps its screen objects until exit; every logsysd a test starts
# inherits this, so a sanitizer build of the service ends with its real status.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/service/lsan-qt.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite build "" 
# The lock annotations (foundation/ThreadAnnotations.h) are checked by Clang only: every
# target built with its thread-safety analysis, whose warnings are errors. Nothing is run
# from this build; the g++ builds run the tests.
echo "=== build-clang (thread-safety analysis) ==="
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >/dev/null
cmake --build build-clang -j "$jobs"
run_suite build-asan asan
run_suite build-tsan tsan -L threaded
echo "=== all suites passed ==="
