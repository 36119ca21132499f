# Shared by the resource agent's tests: a work directory, nodes (host roots) whose drive S: is
# one shared directory, and checks of the agent's exit codes.
#
# The sourcing script is run as: SCRIPT TESSEL AGENT (both absolute paths).
set -u

TESSEL=$1
AGENT=$2
[ -x "$TESSEL" ] || { echo "no tessel command at $TESSEL" >&2; exit 1; }
[ -x "$AGENT" ] || { echo "no agent at $AGENT" >&2; exit 1; }
# The task-service program, built beside the tessel command.
export TESSEL_TASKSVC="$(dirname "$TESSEL")/tessel-tasksvc"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessel-ocf.XXXXXX") || exit 1
# ocf-tester reads the agent's meta-data as the user nobody: the directory must be open to it.
chmod 755 "$WORK"
SHARED=$WORK/shared
mkdir -p "$SHARED"
NODES=
FAILURES=0
# The agent's messages go to standard error, which CTest shows for a failed test.
export OCF_RESOURCE_INSTANCE=tessel
export OCF_RESKEY_tessel="$TESSEL"
# Waits of the agent: the cluster's default timeout for start and stop, generous on a loaded
# machine.
export OCF_RESKEY_CRM_meta_timeout=120000
# A monitor is the cluster's recurring one unless a test makes it a probe (interval 0).
export OCF_RESKEY_CRM_meta_interval=20000

cleanup() {
    for node in $NODES; do
        TSC_HOST_ROOT="$WORK/$node" "$TESSEL" service stop >/dev/null 2>&1
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# make_node NAME: an initialised host root $WORK/NAME with its own resource state directory.
make_node() {
    mkdir -p "$WORK/rsctmp-$1"
    TSC_HOST_ROOT="$WORK/$1" "$TESSEL" host init >/dev/null || {
        echo "tessel host init failed for node $1" >&2
        exit 1
    }
    NODES="$NODES $1"
}

# mount_disk NODE / umount_disk NODE: the shared disk appears at (leaves) the node's drive S:,
# as a Filesystem resource mounts it at <host root>/drives/s. The disk is one directory that
# moves between the nodes' mount points (no link: the host layer refuses links below a host
# root); an unmounted node keeps an empty mount point.
mount_disk() {
    [ -d "$SHARED" ] || { echo "the shared disk is mounted elsewhere" >&2; exit 1; }
    rmdir "$WORK/$1/drives/s" 2>/dev/null
    mv "$SHARED" "$WORK/$1/drives/s" || exit 1
}
umount_disk() {
    mv "$WORK/$1/drives/s" "$SHARED" || exit 1
    mkdir "$WORK/$1/drives/s"
}
# own_disk NODE: a disk of the node's own at drive S:.
own_disk() { mkdir "$WORK/$1/drives/s"; }

# tessel_on NODE ARGS...: the tessel command on a node.
tessel_on() {
    node=$1
    shift
    TSC_HOST_ROOT="$WORK/$node" "$TESSEL" "$@"
}

# agent_on NODE ACTION: runs the agent for a node; sets RC.
agent_on() {
    HA_RSCTMP="$WORK/rsctmp-$1" OCF_RESKEY_host_root="$WORK/$1" "$AGENT" "$2"
    RC=$?
    export RC
}

# expect RC WANTED WHAT
expect() {
    [ "$1" -eq "$2" ] || fail "$3: exit status $1, expected $2"
}

# first_line TEXT
first_line() { printf '%s\n' "$1" | sed -n '1{s/^[[:space:]]*//;s/[[:space:]]*$//;p;}'; }

# active_on NODE: the first line of `tessel cluster active` there.
active_on() { first_line "$(tessel_on "$1" cluster active 2>/dev/null)"; }

# service_pid NODE: the process id `tessel service status` names, or nothing.
service_pid() {
    line=$(first_line "$(tessel_on "$1" service status 2>/dev/null)")
    case "$line" in
        *"(pid "[0-9]*")"*)
            pid=${line##*"(pid "}
            echo "${pid%%")"*}"
            ;;
    esac
}

# service_stopped NODE: true once the node's service state is stopped.
service_stopped() { [ -z "$(service_pid "$1")" ]; }

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
    limit=$1
    shift
    end=$(($(date +%s) + limit))
    while ! "$@"; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.2
    done
    return 0
}

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}
