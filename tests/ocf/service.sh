#!/bin/sh
# The agent's actions on a running service: a service that stops or pauses behind the cluster's
# back, hostile parameter values, and the agent without the OCF shell functions installed.
# Run as: service.sh TESSEL AGENT
. "$(dirname "$0")/lib.sh"

make_node a
mount_disk a
tessel_on a cluster start 'S:\Cluster' >/dev/null || { echo "cluster start failed" >&2; exit 1; }

# ---- the service stops or pauses behind the cluster's back ----
agent_on a start
expect "$RC" 0 "start"
agent_on a start
expect "$RC" 0 "second start"
tessel_on a service stop >/dev/null
agent_on a monitor
expect "$RC" 1 "monitor after a stop outside the cluster"
# A probe asks only whether the service runs: the state file of the earlier start does not
# make it fail.
OCF_RESKEY_CRM_meta_interval=0 agent_on a monitor
expect "$RC" 7 "probe after a stop outside the cluster"
agent_on a stop
expect "$RC" 0 "stop of the stopped service"
agent_on a monitor
expect "$RC" 7 "monitor after the cluster's stop"

agent_on a start
expect "$RC" 0 "start before the pause"
pid=$(service_pid a)
if [ -n "$pid" ]; then
    kill -STOP "$pid"
    agent_on a monitor
    expect "$RC" 1 "monitor of a paused service"
    OCF_RESKEY_CRM_meta_timeout=20000 agent_on a stop
    expect "$RC" 0 "stop of a paused service"
    service_stopped a || fail "the paused service survived the stop"
else
    fail "no process id for the service"
fi
agent_on a monitor
expect "$RC" 7 "monitor after the stop of the paused service"

# A group of another name, whose name holds a state's word: the default group is the
# installation's, and the state is read after the service's name.
mkdir -p "$WORK/rsctmp-named"
TSC_HOST_ROOT="$WORK/named" "$TESSEL" host init --group stopped7 >/dev/null || fail "host init --group"
NODES="$NODES named"
own_disk named
tessel_on named cluster start 'S:\Cluster' >/dev/null || fail "cluster start of group stopped7"
agent_on named start
expect "$RC" 0 "start of group stopped7"
agent_on named monitor
expect "$RC" 0 "monitor of group stopped7"
OCF_RESKEY_group=stopped7 agent_on named validate-all
expect "$RC" 0 "validate-all with group stopped7 named"
OCF_RESKEY_group=group200 agent_on named validate-all 2>/dev/null
expect "$RC" 6 "validate-all with the default group named on group stopped7"
agent_on named stop
expect "$RC" 0 "stop of group stopped7"
agent_on named monitor
expect "$RC" 7 "monitor of group stopped7 after the stop"

# A service that ignores the stop request is killed within the stop's timeout: the deadline
# is fixed when the stop begins.
make_node stubborn
own_disk stubborn
tessel_on stubborn cluster start 'S:\Cluster' >/dev/null || fail "cluster start on the stubborn node"
cat >"$WORK/stubborn.sh" <<'END'
trap '' TERM
[ -n "${TSC_SERVICE_READY_FD:-}" ] && printf R >&"$TSC_SERVICE_READY_FD"
while :; do sleep 1; done
END
tessel_on stubborn host reg set 'HKLM\SYSTEM\CurrentControlSet\Services\OrbTskSrvgroup200' \
    ImagePath sz "/bin/sh $WORK/stubborn.sh" >/dev/null || fail "cannot register the stubborn service"
agent_on stubborn start
expect "$RC" 0 "start of a service that ignores stop requests"
began=$(date +%s)
OCF_RESKEY_CRM_meta_timeout=20000 agent_on stubborn stop
expect "$RC" 0 "stop of a service that ignores stop requests"
took=$(($(date +%s) - began))
[ "$took" -lt 20 ] || fail "the stop with a 20 s timeout took $took s"
service_stopped stubborn || fail "the service that ignores stop requests survived the stop"
agent_on stubborn monitor
expect "$RC" 7 "monitor after the forced stop"

# With the cluster's default stop timeout (90 s) the stop request gets 63 s before the kill.
tessel_on stubborn host reg set 'HKLM\SYSTEM\CurrentControlSet\Services\OrbTskSrvgroup200' \
    ImagePath sz "\"$TESSEL_TASKSVC\"" >/dev/null || fail "cannot register the task service again"
agent_on stubborn start
expect "$RC" 0 "start before a stop with the default timeout"
env -u OCF_RESKEY_CRM_meta_timeout HA_RSCTMP="$WORK/rsctmp-stubborn" \
    OCF_RESKEY_host_root="$WORK/stubborn" "$AGENT" stop 2>"$WORK/err"
expect $? 0 "stop with the default timeout"
grep -q 'killed after 63 s' "$WORK/err" || fail "the default stop's kill is not at 63 s: $(cat "$WORK/err")"

# ---- a record that names another process ----
# A member may write the service's record: a record naming a root process makes the
# service stopped for every action, and nothing is signalled.
sleep 300 &
victim=$!
start=$(sed 's/^.*) //' "/proc/$victim/stat" | cut -d' ' -f20)
echo "$victim $start" >"$WORK/a/run/services/OrbTskSrvgroup200.pid"
OCF_RESKEY_CRM_meta_interval=0 agent_on a monitor
expect "$RC" 7 "probe with a record naming another process"
agent_on a stop
expect "$RC" 0 "stop with a record naming another process"
echo "$victim $start" >"$WORK/a/run/services/OrbTskSrvgroup200.pid"
OCF_RESKEY_CRM_meta_timeout=20000 agent_on a stop
kill -0 "$victim" 2>/dev/null || fail "the process named by the record was signalled"
kill "$victim"

# ---- exit reasons: the fix first, at most 128 characters, none on success ----
long="$WORK/$(printf 'x%.0s' $(seq 1 150))"
# check_reason WHAT ASSIGNMENTS...: validate-all fails with a short reason.
check_reason() {
    what=$1
    shift
    env "$@" "$AGENT" validate-all >/dev/null 2>"$WORK/err" && fail "validate-all $what succeeded"
    reason=$(sed -n 's/^ocf-exit-reason://p' "$WORK/err")
    [ -n "$reason" ] || fail "no exit reason $what: $(cat "$WORK/err")"
    [ "${#reason}" -le 128 ] || fail "exit reason longer than 128 characters $what: $reason"
}
check_reason "without host_root" OCF_RESKEY_host_root=
check_reason "with a relative host root" OCF_RESKEY_host_root=relative
check_reason "with a long missing host root" OCF_RESKEY_host_root="$long"
check_reason "with a bad group name" OCF_RESKEY_host_root="$WORK/a" OCF_RESKEY_group=bad/name
check_reason "with another group" OCF_RESKEY_host_root="$WORK/a" OCF_RESKEY_group=group999
check_reason "without the tessel command" OCF_RESKEY_host_root="$WORK/a" OCF_RESKEY_tessel=/nonexistent/tessel
for action in stop monitor; do
    env OCF_RESKEY_host_root="$WORK/missing" OCF_RESKEY_CRM_meta_interval=0 "$AGENT" $action 2>"$WORK/err"
    rc=$?
    case "$action" in stop) expect "$rc" 0 "stop on a missing host root" ;; monitor) expect "$rc" 7 "probe on a missing host root" ;; esac
    ! grep -q 'exit-reason' "$WORK/err" || fail "$action on a missing host root set an exit reason: $(cat "$WORK/err")"
done

# ---- parameter values are never run as shell text ----
# (The host layer itself refuses quotes and wildcards in its paths.)
odd="$WORK/odd root \$(touch $WORK/injected); \`touch $WORK/injected\` &"
TSC_HOST_ROOT="$odd" "$TESSEL" host init >/dev/null || fail "host init at an odd path"
mkdir "$odd/drives/s"
TSC_HOST_ROOT="$odd" "$TESSEL" cluster start 'S:\Cluster' >/dev/null || fail "cluster start at an odd path"
for action in validate-all monitor start monitor stop; do
    env HA_RSCTMP="$WORK/rsctmp-a" OCF_RESKEY_host_root="$odd" OCF_RESOURCE_INSTANCE="odd/\$(touch x)" \
        "$AGENT" "$action" 2>/dev/null
    rc=$?
    case "$action" in
        monitor) [ "$rc" -eq 0 ] || [ "$rc" -eq 7 ] || fail "monitor at an odd path: $rc" ;;
        *) expect "$rc" 0 "$action at an odd path" ;;
    esac
done
TSC_HOST_ROOT="$odd" "$TESSEL" service stop >/dev/null 2>&1
[ ! -e "$WORK/injected" ] || fail "a parameter value was run as a command"
[ ! -e x ] || fail "the instance name was run as a command"

# ---- without the OCF shell functions ----
export OCF_FUNCTIONS_DIR="$WORK/no-ocf-functions"
env OCF_RESKEY_host_root="$WORK/a" OCF_RESKEY_group=group999 "$AGENT" validate-all 2>"$WORK/err"
expect $? 6 "validate-all of another group, without the OCF functions"
grep -q 'ocf-exit-reason:.*group999' "$WORK/err" || fail "no exit reason on standard error: $(cat "$WORK/err")"
agent_on a start
expect "$RC" 0 "start without the OCF functions"
agent_on a monitor
expect "$RC" 0 "monitor without the OCF functions"
agent_on a stop
expect "$RC" 0 "stop without the OCF functions"
agent_on a monitor
expect "$RC" 7 "monitor after the stop without the OCF functions"
unset OCF_FUNCTIONS_DIR
finish
