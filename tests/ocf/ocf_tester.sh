#!/bin/sh
# ocf-tester runs every action of the installed agent against a group whose installation is
# shared on drive S:. Run as: ocf_tester.sh TESSEL AGENT CMAKE BUILD_DIR
. "$(dirname "$0")/lib.sh"
CMAKE=$3
BUILD=$4

if ! command -v ocf-tester >/dev/null 2>&1; then
    echo "ocf-tester is not installed (Debian package resource-agents): skipped"
    exit 77
fi

# The agent as `cmake --install` lays it out.
"$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" --component ocf >/dev/null || {
    echo "cmake --install of the agent failed" >&2
    exit 1
}
INSTALLED=$WORK/prefix/lib/ocf/resource.d/tessel/group
[ -x "$INSTALLED" ] || { echo "the agent is not installed at $INSTALLED" >&2; exit 1; }
cmp -s "$AGENT" "$INSTALLED" || fail "the installed agent differs from $AGENT"

make_node a
mount_disk a
tessel_on a cluster start 'S:\Cluster' >/dev/null || { echo "tessel cluster start failed" >&2; exit 1; }

HA_RSCTMP="$WORK/rsctmp-a" ocf-tester -n tessel -o host_root="$WORK/a" -o tessel="$TESSEL" \
    "$INSTALLED"
expect $? 0 "ocf-tester"
# ocf-tester leaves the resource stopped.
[ -z "$(service_pid a)" ] || fail "the service still runs after ocf-tester"
finish
