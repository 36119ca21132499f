#!/bin/sh
# A failover on one machine: nodes A and B are two host roots whose drive S: is the same
# directory, the shared disk, mounted on one node at a time. The agent starts the group on A,
# A's service dies, A's monitor reports it, the agent stops A and starts B, and B sees every
# profile stored on A. Run as: failover.sh TESSEL AGENT
. "$(dirname "$0")/lib.sh"

make_node a
make_node b

# Each node is prepared once with the disk mounted there, before the group runs.
mount_disk a
tessel_on a cluster start 'S:\Cluster' >/dev/null || { echo "cluster start on A failed" >&2; exit 1; }
umount_disk a
mount_disk b
tessel_on b cluster start 'S:\Cluster' >/dev/null || { echo "cluster start on B failed" >&2; exit 1; }
umount_disk b

# Probes on both nodes: stopped.
OCF_RESKEY_CRM_meta_interval=0 agent_on a monitor
expect "$RC" 7 "probe on A before the start"
OCF_RESKEY_CRM_meta_interval=0 agent_on b monitor
expect "$RC" 7 "probe on B before the start"

# B cannot start without the disk.
agent_on b start
expect "$RC" 1 "start on B without the shared disk"
[ -z "$(service_pid b)" ] || fail "B's service runs after a refused start"
agent_on b stop
expect "$RC" 0 "stop on B after the refused start"

# Starts the group on node $1 (the other node is $2): the start and the monitor succeed, and
# only $1 says it is the active node.
start_on() {
    agent_on "$1" start
    expect "$RC" 0 "start on $1"
    agent_on "$1" monitor
    expect "$RC" 0 "monitor on $1"
    [ "$(active_on "$1")" = 1 ] || fail "cluster active on $1 is '$(active_on "$1")', expected 1"
    [ "$(active_on "$2")" = 0 ] || fail "cluster active on $2 is '$(active_on "$2")', expected 0"
}

# The group runs on A.
mount_disk a
start_on a b

# Profiles stored on A while it is the active node.
profile_json() {
    tessel_on a profile show --json | sed -e "0,/\"Name\": \"TSLProfile1\"/s//\"Name\": \"$1\"/" \
        -e 's/"Active": true/"Active": false/' \
        -e "s/\"MaximumPointCount\": [0-9]*/\"MaximumPointCount\": $2/" \
        -e "s/\\\\\\\\Cluster\\\\\\\\Norvane/\\\\\\\\Cluster\\\\\\\\$1\\\\\\\\Norvane/g"
}
for entry in Line1:70001 Line2:70002; do
    name=${entry%%:*}
    profile_json "$name" "${entry#*:}" >"$WORK/$name.json"
    tessel_on a profile store "$WORK/$name.json" >/dev/null || fail "storing $name on A"
done
PROFILES="TSLProfile1 Line1 Line2"
for name in $PROFILES; do
    tessel_on a profile show "$name" --json >"$WORK/$name.on-a" || fail "reading $name on A"
done
grep -q '"MaximumPointCount": 70002' "$WORK/Line2.on-a" || fail "Line2 was not stored as given"

# Node A fails: its service is killed.
pid=$(service_pid a)
[ -n "$pid" ] || fail "no process id for A's service"
[ -n "$pid" ] && kill -KILL "$pid"
wait_for 60 service_stopped a || fail "A's service does not end after SIGKILL"
agent_on a monitor
expect "$RC" 1 "monitor on A after its service died"

# The cluster recovers: stop on A, the disk moves, start on B.
agent_on a stop
expect "$RC" 0 "stop on A"
agent_on a monitor
expect "$RC" 7 "monitor on A after the stop"
umount_disk a
mount_disk b
start_on b a
[ -n "$(service_pid b)" ] || fail "B's service does not run"
[ -z "$(service_pid a)" ] || fail "A's service runs again"

# Every profile stored before is readable on B, as A stored it.
for name in $PROFILES; do
    if tessel_on b profile show "$name" --json >"$WORK/$name.on-b"; then
        cmp -s "$WORK/$name.on-a" "$WORK/$name.on-b" || fail "$name on B differs from A's"
    else
        fail "reading $name on B"
    fi
done

# A node that sees the disk no more while its service runs fails its monitor.
umount_disk b
agent_on b monitor
expect "$RC" 1 "monitor on B after the disk has gone"
mount_disk b
agent_on b stop
expect "$RC" 0 "stop on B"
agent_on b stop
expect "$RC" 0 "second stop on B"
finish
