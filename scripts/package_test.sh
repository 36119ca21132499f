#!/usr/bin/env bash
# The Debian package of a build directory: builds it with CPack into a scratch directory,
# extracts it with dpkg-deb, runs the extracted tessel (--version, host init), checks that it
# is stripped with its debug information in the -dbgsym package, imports its Python package
# from the extracted tree, verifies the systemd units and runs lintian. Exit 77 (skipped)
# only when dpkg-deb or lintian is missing.
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
for tool in dpkg-deb lintian cpack; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (make deps installs it)"
        exit 77
    fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessel-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The package of what the build directory installs.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/tessel_*.deb 2>/dev/null | head -1)
dbg=$(ls "$scratch"/out/tessel-dbgsym_*.ddeb "$scratch"/out/tessel-dbgsym_*.deb 2>/dev/null | head -1 || true)
[ -n "$deb" ] || { ls -l "$scratch/out"; fail "no tessel_*.deb"; }
[ -n "$dbg" ] || { ls -l "$scratch/out"; fail "no tessel-dbgsym package"; }

dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root
for f in usr/bin/tessel usr/include/tsc/tsc_profile.h usr/share/man/man1/tessel.1.gz \
         usr/share/man/man3/libtsc.3.gz usr/share/bash-completion/completions/tessel \
         usr/lib/systemd/system/tessel-ipcd.service usr/lib/systemd/system/tessel-tasks@.service \
         usr/share/doc/tessel/copyright usr/share/doc/tessel/metrics.md \
         usr/share/tessel/monitoring/tessel-dashboard.json \
         usr/share/tessel/monitoring/tessel-alerts.yml; do
    [ -e "$root/$f" ] || fail "$f is not in the package"
done
find "$root/usr/lib" -name "libtsc.so.1" | grep -q . || fail "no libtsc.so.1 in the package"
find "$root/usr/lib" -name libtsc.pc | grep -q . || fail "no libtsc.pc in the package"
pc=$(find "$root/usr/lib" -name libtsc.pc | head -1)
grep -q '^prefix=/usr$' "$pc" || fail "libtsc.pc does not name the prefix /usr: $(cat "$pc")"
grep -q '\.\.' "$pc" && fail "libtsc.pc holds a path with ..: $(cat "$pc")"
find "$root" -name 'tessel-tasksvc' -type f | grep -q . || fail "no task-service program"

# Stripped here, debug information in the -dbgsym package.
file -L "$root/usr/bin/tessel" | grep -q 'not stripped' && fail "usr/bin/tessel is not stripped"
dpkg-deb -x "$dbg" "$scratch/dbg"
find "$scratch/dbg/usr/lib/debug" -name '*.debug' | grep -q . || fail "no debug files in $dbg"

# The extracted command runs on a host root of its own.
out=$("$root/usr/bin/tessel" --version)
echo "$out" | grep -qx 'tessel [0-9.]*' || fail "tessel --version said: $out"
export TSC_HOST_ROOT=$scratch/host
"$root/usr/bin/tessel" host init || fail "host init"
"$root/usr/bin/tessel" profile list >/dev/null || fail "profile list"
# The Python package: in Debian's directory, depending on python3, finding the library beside
# it (here in the extracted tree; once installed, in /usr/lib).
[ -f "$root/usr/lib/python3/dist-packages/tessel/py.typed" ] || fail "no Python package"
dpkg-deb -f "$deb" Depends | grep -q 'python3' || fail "the package does not depend on python3"
out=$(env -i TSC_HOST_ROOT="$TSC_HOST_ROOT" PYTHONPATH="$root/usr/lib/python3/dist-packages" \
      /usr/bin/python3 -c 'import tessel; print(tessel.profiles()[0].name, tessel.library_path())')
[ "$out" = "TSLProfile1 $(cd "$root/usr/lib" && pwd)/$(basename "$(find "$root/usr/lib" -name libtsc.so.1.*)")" ] ||
    fail "import tessel from the package said: $out"
# Completion of commands, subcommands and profile names (through the extracted tessel).
complete_words() {
    PATH="$root/usr/bin:$PATH" bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
        _tessel; printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/tessel" "$@"
}
[ "$(complete_words tessel pro)" = profile ] || fail "completion of a command"
[ "$(complete_words tessel profile ren)" = rename ] || fail "completion of a subcommand"
[ "$(complete_words tessel profile show TSL)" = TSLProfile1 ] || fail "completion of a profile name"
[ "$(complete_words tessel ipcd st)" = "$(printf 'stop\nstatus')" ] || fail "completion of ipcd st"
[ "$(complete_words tessel --json pro)" = profile ] || fail "completion after --json"
[ "$(complete_words tessel profile show --json TSL)" = TSLProfile1 ] ||
    fail "completion of a profile name after an option"
[ "$(complete_words tessel ipcd --log-level de)" = debug ] || fail "completion of an option's value"
man -l "$root/usr/share/man/man1/tessel.1.gz" >/dev/null 2>&1 ||
    zcat "$root/usr/share/man/man1/tessel.1.gz" | grep -q '^\.TH' || fail "tessel.1 is no man page"

# The units as systemd reads them (skipped when systemd-analyze cannot run here).
if command -v systemd-analyze >/dev/null; then
    units=$scratch/units
    mkdir -p "$units"
    # The unit names the installed paths: point them into the extracted tree for the check.
    for u in tessel-ipcd.service tessel-tasks@.service; do
        sed -e "s|ExecStart=/usr/|ExecStart=$root/usr/|" "$root/usr/lib/systemd/system/$u" >"$units/$u"
    done
    cp "$units/tessel-tasks@.service" "$units/tessel-tasks@group200.service"
    if verify=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
                "$units/tessel-ipcd.service" "$units/tessel-tasks@group200.service" 2>&1); then
        [ -z "$verify" ] || { echo "$verify"; fail "systemd-analyze verify complained"; }
    elif echo "$verify" | grep -qiE 'Failed to (initialize|connect|set up)|not been booted|System has not'; then
        echo "note: systemd-analyze cannot run in this container: $verify"
    else
        echo "$verify"
        fail "systemd-analyze verify"
    fi
fi

# The maintainer scripts as dpkg runs them, with systemctl and the account tools stood in
# for (each logs its arguments) and the paths they test moved into the scratch directory.
dpkg-deb -e "$deb" "$scratch/control"
stubs=$scratch/stubs
mkdir -p "$stubs" "$scratch/run-systemd"
for tool in systemctl systemd-sysusers getent install; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/calls" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
done
run_script() {  # SCRIPT ARGS... -> the calls it made, one a line
    : >"$scratch/calls"
    sed -e "s|/run/systemd/system|$scratch/run-systemd|g" -e "s|/var/lib/tessel|$scratch/varlib|g" \
        "$scratch/control/$1" >"$scratch/script"
    shift
    PATH="$stubs:$PATH" sh "$scratch/script" "$@" || fail "maintainer script $* failed"
    cat "$scratch/calls"
}
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no $script in the package"
done
calls=$(run_script postinst configure)
echo "$calls" | grep -qx 'systemctl --system daemon-reload' || fail "install: no daemon-reload: $calls"
echo "$calls" | grep -q 'try-restart' && fail "a first install restarts: $calls"
echo "$calls" | grep -qx "install -d -o tessel -g tessel -m 2770 $scratch/varlib" ||
    fail "install: the host root is not made for the tessel account: $calls"
calls=$(run_script postinst configure 0.9.0)
echo "$calls" | grep -qx "systemctl try-restart tessel-ipcd.service tessel-tasks@\*.service" ||
    fail "an upgrade does not restart the services: $calls"
calls=$(run_script prerm remove)
echo "$calls" | grep -qx "systemctl stop tessel-ipcd.service tessel-tasks@\*.service" ||
    fail "a removal does not stop the services: $calls"
[ -z "$(run_script prerm upgrade 1.0.0)" ] || fail "an upgrade stops the services"
calls=$(run_script postrm remove)
echo "$calls" | grep -qx 'systemctl --system daemon-reload' || fail "remove: no daemon-reload: $calls"
mkdir -p "$scratch/varlib"
calls=$(run_script postinst configure)
echo "$calls" | grep -q '^install' && fail "an existing host root is changed: $calls"

# lintian: no errors (warnings are reported, not fatal).
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "$lintian_out"
if echo "$lintian_out" | grep -q '^E: '; then fail "lintian reports errors"; fi
echo "package ok: $(basename "$deb")"
