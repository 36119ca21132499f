#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# The seed corpus of a target (fuzz/corpus/NAME) is copied into BUILD_DIR/fuzz-work/NAME, which
# collects what the run finds, so the repository's seeds stay as they are. Findings go to
# BUILD_DIR/fuzz-findings/NAME/; keep each one, once fixed, in fuzz/regression/NAME/.
# Prints one summary line per target; exits non-zero when any target reported a finding.
set -uo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-60}
shift 2 || shift $#
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$src"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then echo "fuzz: no binary $bin" >&2; failed+=("$t"); continue; fi
  work="$build/fuzz-work/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings"
  cp -n "$src/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  [ -d "$src/fuzz/regression/$t" ] && cp -n "$src/fuzz/regression/$t/"* "$work/" 2>/dev/null
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=8192
        -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$src/fuzz/dict/$t.dict" ] && args+=(-dict="$src/fuzz/dict/$t.dict")
  log="$build/fuzz-findings/$t.log"
  echo "fuzz: $t for ${seconds}s"
  # A scratch directory as the current one: relative paths in fuzzed files land there.
  scratch="$build/fuzz-scratch/$t"
  mkdir -p "$scratch"
  (cd "$scratch" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" "${args[@]}" "$work" >"$log" 2>&1)
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*')
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*')
  line="$t: ${runs:-?} runs, ${speed:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}"
  if [ $rc -ne 0 ]; then
    line="$line: FINDING (exit $rc, see $log)"
    failed+=("$t")
  fi
  echo "$line"
  summary+=("$line")
done
echo "---"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]}" >&2
  exit 1
fi
