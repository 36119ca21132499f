#!/bin/sh
# The systemd units are sandboxed: `systemd-analyze security --offline=yes` rates each at an
# exposure of 2.0 or lower, and each names its host root in ReadWritePaths (the file system is
# read-only to it otherwise). Run as: units.sh SOURCE_DIR; exit status 77 means skipped.
set -u
SRC=$1
if ! command -v systemd-analyze >/dev/null 2>&1 ||
    ! systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
    echo "systemd-analyze security --offline is not available: skipped"
    exit 77
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessel-units.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
FAILURES=0
fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# The units as the installation writes them (an instance of the template for the group's).
for unit in tessel-ipcd.service tessel-tasks@.service; do
    sed -e 's|@TSC_UNIT_BINDIR@|/usr/bin|' \
        -e 's|@TSC_UNIT_TASKSVC@|/usr/libexec/tessel/tessel-tasksvc|' \
        "$SRC/packaging/systemd/$unit.in" >"$WORK/$unit" || exit 1
done
mv "$WORK/tessel-tasks@.service" "$WORK/tessel-tasks@group200.service"

for unit in tessel-ipcd.service tessel-tasks@group200.service; do
    out=$(cd "$WORK" && systemd-analyze security --offline=yes --threshold=20 "$WORK/$unit" 2>&1)
    rc=$?
    level=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$level" ] || fail "$unit: no exposure level in: $out"
    [ "$rc" -eq 0 ] || fail "$unit: exposure $level is over 2.0: $(printf '%s\n' "$out" | grep '✗')"
    echo "$unit: exposure $level"
    root=$(sed -n 's/^Environment=TSC_HOST_ROOT=//p' "$WORK/$unit")
    grep -qx "ReadWritePaths=$root" "$WORK/$unit" || fail "$unit: no ReadWritePaths=$root"
done
[ "$FAILURES" -eq 0 ] || exit 1
echo "all checks passed"
