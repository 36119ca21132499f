#!/bin/sh
# Pacemaker's own executor runs the installed agent: crm_resource validates the agent's
# parameters, and starts, checks and stops a resource of it defined in a CIB file, on this node
# and without a running cluster (the --force-* actions run the agent directly).
# Run as: crm_resource.sh TESSEL AGENT CMAKE BUILD_DIR
. "$(dirname "$0")/lib.sh"
CMAKE=$3
BUILD=$4

if ! command -v crm_resource >/dev/null 2>&1; then
    echo "crm_resource is not installed (Debian package pacemaker-cli-utils): skipped"
    exit 77
fi
# crm_resource looks for agents only below its built-in /usr/lib/ocf/resource.d. The test
# mounts the installed prefix's resource.d there in a mount namespace of its own, so the
# system's directory is never changed.
RA_DIR=/usr/lib/ocf/resource.d
if [ "$(id -u)" -ne 0 ] || [ ! -d "$RA_DIR" ] || ! unshare -m true 2>/dev/null; then
    echo "needs root, $RA_DIR and a mount namespace (unshare -m): skipped"
    exit 77
fi

"$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" --component ocf >/dev/null || {
    echo "cmake --install of the agent failed" >&2
    exit 1
}
INSTALLED_DIR=$WORK/prefix/lib/ocf/resource.d
[ -x "$INSTALLED_DIR/tessel/group" ] || { echo "the agent is not installed in $INSTALLED_DIR" >&2; exit 1; }

make_node a
mount_disk a
tessel_on a cluster start 'S:\Cluster' >/dev/null || { echo "tessel cluster start failed" >&2; exit 1; }

# The resource as the cluster's configuration holds it.
cat >"$WORK/cib.xml" <<END
<cib crm_feature_set="3.16.2" validate-with="pacemaker-3.9" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config/>
    <nodes/>
    <resources>
      <primitive id="tessel" class="ocf" provider="tessel" type="group">
        <instance_attributes id="tessel-params">
          <nvpair id="tessel-host_root" name="host_root" value="$WORK/a"/>
          <nvpair id="tessel-tessel" name="tessel" value="$TESSEL"/>
        </instance_attributes>
      </primitive>
    </resources>
    <constraints/>
  </configuration>
  <status/>
</cib>
END

# crm ARGS...: crm_resource with the installed agents in place; sets RC, output in $WORK/crm.
crm() {
    CIB_file="$WORK/cib.xml" HA_RSCTMP="$WORK/rsctmp-a" unshare -m sh -c \
        'mount --bind "$0" /usr/lib/ocf/resource.d && exec crm_resource "$@"' \
        "$INSTALLED_DIR" "$@" >"$WORK/crm" 2>&1
    RC=$?
}

crm --validate --class ocf --provider tessel --agent group \
    --option "host_root=$WORK/a" --option "tessel=$TESSEL"
expect "$RC" 0 "validate: $(cat "$WORK/crm")"
crm --validate --class ocf --provider tessel --agent group \
    --option "host_root=$WORK/a" --option "tessel=$TESSEL" --option group=group999
[ "$RC" -ne 0 ] || fail "validate of another group succeeded: $(cat "$WORK/crm")"
grep -q 'not configured' "$WORK/crm" || fail "validate of another group: $(cat "$WORK/crm")"

crm --force-check -r tessel
expect "$RC" 7 "check before the start: $(cat "$WORK/crm")"
crm --force-start -r tessel
expect "$RC" 0 "start: $(cat "$WORK/crm")"
[ -n "$(service_pid a)" ] || fail "no service runs after the start"
crm --force-check -r tessel
expect "$RC" 0 "check of the running service: $(cat "$WORK/crm")"
crm --force-stop -r tessel
expect "$RC" 0 "stop: $(cat "$WORK/crm")"
[ -z "$(service_pid a)" ] || fail "the service still runs after the stop"
crm --force-check -r tessel
expect "$RC" 7 "check after the stop: $(cat "$WORK/crm")"
finish
