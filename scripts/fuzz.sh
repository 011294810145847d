#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for the given number of seconds, one after the other.
#
#   scripts/fuzz.sh <seconds> [target ...]      e.g. scripts/fuzz.sh 60
#
# Each target keeps its corpus in fuzz/corpus/<target> below the build folder (seeded from
# fuzz/seeds/<target> when present). A crash stops that target, leaves the input as
# crash-* in fuzz/artifacts/<target>/ and makes the script exit 1 after the remaining
# targets have run; every target prints how many inputs it ran. Environment:
# LOGSYS_FUZZ_BUILD (default <repo>/build-fuzz), LOGSYS_FUZZ_JOBS (build jobs, default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LOGSYS_FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-}
if [[ -z $SECONDS_EACH || ! $SECONDS_EACH =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds> [target ...]" >&2
  exit 2
fi
shift
ALL_TARGETS=(fuzz_framing fuzz_control fuzz_element_text fuzz_base64 fuzz_decrypt fuzz_decoders)
TARGETS=("${@:-${ALL_TARGETS[@]}}")

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja > /dev/null
cmake --build "$BUILD" -j "${LOGSYS_FUZZ_JOBS:-2}" --target "${TARGETS[@]}" > /dev/null

export UBSAN_OPTIONS="suppressions=$ROOT/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
failed=0
for target in "${TARGETS[@]}"; do
  corpus=$BUILD/fuzz/corpus/$target
  artifacts=$BUILD/fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [[ -d $ROOT/fuzz/seeds/$target ]] && seeds=("$ROOT/fuzz/seeds/$target")
  log=$BUILD/fuzz/$target.log
  status=0
  "$BUILD/bin/$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [[ $status == 0 ]]; then
    printf '%-20s ok      %12s inputs in %ss\n' "$target" "${runs:-?}" "$SECONDS_EACH"
  else
    failed=1
    printf '%-20s FAILED  %12s inputs; see %s and %s\n' "$target" "${runs:-?}" "$log" "$artifacts"
    grep -m3 -E 'ERROR|runtime error|mismatch|disagree|failed|broken' "$log" | sed 's/^/    /' || true
  fi
done
exit $failed
