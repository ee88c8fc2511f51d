#!/usr/bin/env bash
# Runs fuzz targets built by `make fuzz`, each for SECONDS, from its seed
# corpus in fuzz/corpus/<target> (read only) plus the findings of earlier runs
# in build-fuzz/corpus/<target>. A crash, leak, UB report, time-out or memory
# blow-up fails the run; the input is saved as build-fuzz/artifacts/<target>-*.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     all targets when none are named
#
# FUZZ_ARGS adds libFuzzer options (e.g. FUZZ_ARGS="-jobs=4 -workers=4");
# FUZZ_BUILD names another build folder (build-fuzz-fast from `make fuzz-fast`).
set -uo pipefail

seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/${FUZZ_BUILD:-build-fuzz}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

mkdir -p "$bin/logs" "$bin/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for t in "${targets[@]}"; do
  exe="$bin/${t}_fuzz"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $exe is missing (make fuzz)" >&2
    failed=1
    continue
  fi
  mkdir -p "$bin/corpus/$t"
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=("-dict=$root/fuzz/$t.dict")
  log="$bin/logs/$t.log"
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$bin/artifacts/$t-" "${dict[@]}" ${FUZZ_ARGS:-} \
    "$bin/corpus/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $status -ne 0 ]; then
    echo "fuzz $t: FAILED (exit $status), log $log" >&2
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" | head -20 >&2
    failed=1
  else
    echo "fuzz $t: ${runs:-?} inputs in ${seconds}s (${speed:-?}/s)"
  fi
done
exit $failed
