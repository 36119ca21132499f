#!/usr/bin/env bash
# Runs every benchmark program of a build, five repetitions each, and prints each measured
# operation's ratio to its floor (median over median) against its target. Exits non-zero
# when a ratio misses its target or a case did not run. Then prints the curves over sizes
# (bench/scale_curves), whose missed goals are reported in its output only.
#
# Operations that run inside the calling process are compared by CPU time, which on a busy
# machine does not count the time spent waiting for a processor; the IPC operations, whose
# work is partly done by the IPC server process, by real time.
#   scripts/bench.sh BUILD_DIR [extra benchmark arguments...]
set -uo pipefail
build=${1:?build directory}
shift
out=$(mktemp -d /tmp/tsc-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

# program  measured case  floor case  clock  target (ratio at most; "-" prints the ratio only)
ratios="
profile_bench  BM_GetTSLProfileByName     BM_FloorReadProfile        cpu   0.1
profile_bench  BM_GetListOfTSLProfiles    BM_FloorList               cpu   0.1
profile_bench  BM_GetTSLProfileInternal   BM_FloorActiveLocations    cpu   3.5
profile_bench  BM_TscGetenvFirstLookup    BM_FloorActiveLocations    cpu   3.5
profile_bench  BM_SetTSLProfileExisting   BM_FloorStore              cpu   4
profile_bench  BM_ProfileLockUnlock       BM_FloorRobustMutexRecord  cpu   2
env_bench      BM_TscGetenvTable          BM_LibcGetenv              cpu   1.5
ipc_bench      BM_TscLockUnlock           BM_RawRobustMutex          real  1.2
ipc_bench      BM_TscSendRecv64           BM_RawMqSendRecv64         real  1.2
ipc_bench      BM_TscCreateDeleteSegment  BM_RawRoundTripAndShm      real  2
ipc_bench      BM_TscAttachDetach1M       BM_RawShmMapUnmap1M        real  1.5
registry_bench BM_QueryCached             BM_ParseWholeHive          cpu   -
registry_bench BM_TesselQueryLargeHive    BM_TesselQuerySmallHive    real  2
registry_bench BM_TesselSetLargeHive      BM_TesselSetSmallHive      real  3
python_bench   BM_PyEnvGet                BM_CtypesEnvGet            cpu   3
python_bench   BM_PyQueueSendRecv         BM_CtypesQueueSendRecv     real  3
"

failed=0
ran=()
for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  echo "== $name"
  if ! "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_out="$out/$name.csv" --benchmark_out_format=csv "$@"; then
    echo "bench: $name failed" >&2
    failed=1
  fi
  ran+=("$name")
done
[ ${#ran[@]} -gt 0 ] || { echo "bench: no benchmark programs in $build/bench" >&2; exit 1; }

# The median time (real or cpu) of one case in nanoseconds, or nothing when it did not run.
median() {
  local csv=$1 case=$2 clock=$3
  [ -f "$csv" ] || return 0
  # A case timed in real time (UseRealTime) carries "/real_time" before the aggregate's name.
  awk -F, -v want="\"${case}_median\"" -v want_real="\"${case}/real_time_median\"" \
      -v col=$([ "$clock" = cpu ] && echo 4 || echo 3) '
    ($1 == want || $1 == want_real) && $9 != "true" {
      t = $col; u = $5
      if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
      printf "%.6g\n", t
    }' "$csv"
}

echo
printf '%-16s %-28s %-28s %5s %8s %7s  %s\n' program case floor clock ratio target result
while read -r prog case floor clock target; do
  [ -n "$prog" ] || continue
  a=$(median "$out/$prog.csv" "$case" "$clock")
  b=$(median "$out/$prog.csv" "$floor" "$clock")
  if [ -z "$a" ] || [ -z "$b" ]; then
    printf '%-16s %-28s %-28s %5s %8s %7s  %s\n' "$prog" "$case" "$floor" "$clock" "-" "$target" \
      "NOT RUN"
    failed=1
    continue
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
  if [ "$target" = "-" ]; then
    result="(no target)"
  elif awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
    result="ok"
  else
    result="MISSED"
    failed=1
  fi
  printf '%-16s %-28s %-28s %5s %8s %7s  %s\n' "$prog" "$case" "$floor" "$clock" "$ratio" \
    "$target" "$result"
done <<<"$ratios"

# The curves over sizes (profiles and registry values): their goals are reported, not
# counted in the exit status. TSC_BENCH_CURVES=quick runs fewer sizes; =off skips them.
curves="$build/bench/scale_curves"
case "${TSC_BENCH_CURVES:-full}" in
  off) ;;
  quick) [ -x "$curves" ] && "$curves" --quick ;;
  *) [ -x "$curves" ] && "$curves" ;;
esac
exit $failed
