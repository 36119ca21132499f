#!/usr/bin/env bash
# Runs test programs of a ThreadSanitizer build, each test case in a process of its own (as
# CTest does); any report fails the run.
#   scripts/tsan.sh BUILD_DIR TEST_PROGRAM...
set -uo pipefail
build=$(cd "${1:?build directory}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 suppressions=$here/tsan.supp ${TSAN_OPTIONS:-}"
failed=()
count=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for prog in "$@"; do
  bin="$build/tests/$prog"
  [ -x "$bin" ] || { echo "tsan: no test program $bin" >&2; failed+=("$prog"); continue; }
  suite=""
  while IFS= read -r line; do
    case "$line" in
      "  "*) name="${line#  }"; name="${name%%#*}"; name="${name%% *}"
             test="$suite$name"
             count=$((count + 1))
             # Output goes to a file: a server a test leaves behind must not hold a pipe open.
             (cd "$build/tests" && timeout 300 "$bin" --gtest_filter="$test" >"$log" 2>&1 </dev/null)
             rc=$?
             if [ $rc -ne 0 ]; then
               tail -60 "$log"
               echo "tsan: FAILED $prog $test (exit $rc)"
               failed+=("$prog:$test")
             fi ;;
      *) suite="${line%% *}" ;;
    esac
  done < <("$bin" --gtest_list_tests)
done
echo "tsan: $count test cases, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
