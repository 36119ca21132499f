#!/bin/sh
# The agent's actions that need no running service: meta-data against the resource-agent DTD,
# usage, actions it does not have, the validation of its parameters, and refusals.
# Run as: validate.sh TESSEL AGENT
. "$(dirname "$0")/lib.sh"

# ---- meta-data, usage, actions it does not have ----
DTD=/usr/share/resource-agents/ra-api-1.dtd
"$AGENT" meta-data >"$WORK/meta.xml"
expect $? 0 "meta-data"
if command -v xmllint >/dev/null 2>&1 && [ -r "$DTD" ]; then
    # The document names the DTD relative to the directory that holds it.
    (cd "$(dirname "$DTD")" && xmllint --noout --dtdvalid "$DTD" - <"$WORK/meta.xml") ||
        fail "meta-data is not valid against $DTD"
else
    echo "xmllint or $DTD missing: the meta-data is not checked against the DTD"
fi
for want in 'parameter name="host_root" unique="1" required="1"' 'name="group"' \
    'name="tessel"' 'action name="start" timeout=' 'action name="stop" timeout=' \
    'action name="monitor" timeout=' 'action name="validate-all" timeout='; do
    grep -q "$want" "$WORK/meta.xml" || fail "meta-data lacks $want"
done
"$AGENT" usage >/dev/null
expect $? 0 "usage"
"$AGENT" >/dev/null 2>&1
expect $? 2 "no action"
for action in promote notify reload no-such-action; do
    "$AGENT" "$action" >/dev/null 2>&1
    expect $? 3 "action $action"
done

# ---- validation ----
make_node a
mount_disk a
tessel_on a cluster start 'S:\Cluster' >/dev/null || { echo "cluster start failed" >&2; exit 1; }
mkdir "$WORK/empty"
make_node noservice
tessel_on noservice host reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\OrbTskSrvgroup200' ||
    { echo "cannot remove the service" >&2; exit 1; }

# validate WANTED WHAT [VAR=VALUE...]: validate-all of node a with the assignments made.
validate() {
    want=$1
    what=$2
    shift 2
    env HA_RSCTMP="$WORK/rsctmp-a" OCF_RESKEY_host_root="$WORK/a" "$@" "$AGENT" validate-all 2>/dev/null
    expect $? "$want" "validate-all, $what"
}
validate 0 "a shared installation"
validate 0 "the group named" OCF_RESKEY_group=group200
validate 0 "the group in other letter case" OCF_RESKEY_group=GROUP200
validate 0 "the command found in PATH" OCF_RESKEY_tessel=tessel PATH="$(dirname "$TESSEL"):$PATH"
validate 0 "another group in the process environment" ORBIS_GROUP_NAME=group999
validate 6 "no host_root" OCF_RESKEY_host_root=
validate 6 "a relative host_root" OCF_RESKEY_host_root=relative/root
validate 6 "a relative host_root that exists" OCF_RESKEY_host_root=.
validate 5 "a missing host root" OCF_RESKEY_host_root="$WORK/missing"
validate 5 "a host root without an installation" OCF_RESKEY_host_root="$WORK/empty"
validate 6 "another group" OCF_RESKEY_group=group999
validate 6 "a group that is no name" "OCF_RESKEY_group=group200;true"
validate 6 "a group with a key separator" 'OCF_RESKEY_group=..\group200'
validate 5 "a missing command" OCF_RESKEY_tessel="$WORK/no-tessel"
validate 5 "a command that is not in PATH" OCF_RESKEY_tessel=no-such-tessel-command
validate 5 "an unregistered service" OCF_RESKEY_host_root="$WORK/noservice"

# A node without the installation: the probe finds it stopped, a stop has nothing to do.
env OCF_RESKEY_host_root="$WORK/missing" OCF_RESKEY_CRM_meta_interval=0 "$AGENT" monitor 2>/dev/null
expect $? 7 "probe where the host root is missing"
env OCF_RESKEY_host_root="$WORK/missing" OCF_RESKEY_CRM_meta_interval=20000 "$AGENT" monitor 2>/dev/null
expect $? 5 "monitor where the host root is missing"
env OCF_RESKEY_host_root="$WORK/missing" "$AGENT" stop 2>/dev/null
expect $? 0 "stop where the host root is missing"
env OCF_RESKEY_host_root="$WORK/a" OCF_RESKEY_group=group999 "$AGENT" start 2>/dev/null
expect $? 6 "start with another group"
[ -z "$(service_pid a)" ] || fail "a start with another group started the service"

# ---- an installation that is not shared: the start is refused ----
make_node unshared
agent_on unshared start
expect "$RC" 1 "start of an installation that is not shared"
[ -z "$(service_pid unshared)" ] || fail "the unshared installation's service runs"
finish
