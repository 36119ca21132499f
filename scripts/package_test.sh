#!/usr/bin/env bash
# The Debian packages of a build directory (libtsc1, libtsc-dev, tessel and the -dbgsym
# companions): builds them with CPack into a scratch directory, checks what each holds and
# depends on, extracts them into one tree and runs the extracted tessel (--version, host init),
# its Python package and completion, uses the extracted pkg-config file, verifies the systemd
# units, runs the maintainer scripts with stand-ins for systemd's tools, and runs lintian on
# each package. Exit 77 (skipped) only when dpkg-deb or lintian is missing.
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

# The packages of what the build directory installs.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
declare -A deb
for pkg in libtsc1 libtsc-dev tessel; do
    deb[$pkg]=$(ls "$scratch/out/${pkg}"_*.deb 2>/dev/null | head -1 || true)
    [ -n "${deb[$pkg]}" ] || { ls -l "$scratch/out"; fail "no ${pkg}_*.deb"; }
done
# One version for the three: the release with a Debian revision.
version=$(dpkg-deb -f "${deb[tessel]}" Version)
[[ $version =~ ^[0-9.]+-[0-9]+$ ]] || fail "tessel's version: $version"
for pkg in libtsc1 libtsc-dev; do
    [ "$(dpkg-deb -f "${deb[$pkg]}" Version)" = "$version" ] || fail "$pkg's version is not $version"
done
# The debug information of the stripped library and programs, one -dbgsym package each.
dbgs=()
for pkg in libtsc1 tessel; do
    dbg=$(ls "$scratch"/out/"$pkg"-dbgsym_*.ddeb "$scratch"/out/"$pkg"-dbgsym_*.deb 2>/dev/null | head -1 || true)
    [ -n "$dbg" ] || { ls -l "$scratch/out"; fail "no $pkg-dbgsym package"; }
    dpkg-deb -x "$dbg" "$scratch/dbg-$pkg"
    find "$scratch/dbg-$pkg/usr/lib/debug" -name '*.debug' | grep -q . || fail "no debug files in $dbg"
    dpkg-deb -f "$dbg" Depends | grep -qx "$pkg (= $version)" || fail "$dbg does not depend on $pkg"
    # Its md5sums name the files it holds, relative to the root as dpkg wants them.
    dpkg-deb -e "$dbg" "$scratch/dbgctl-$pkg"
    grep -v '^[0-9a-f]\{32\}  usr/' "$scratch/dbgctl-$pkg/md5sums" &&
        fail "the md5sums of $dbg name paths outside the package"
    (cd "$scratch/dbg-$pkg" && md5sum --quiet -c "$scratch/dbgctl-$pkg/md5sums") ||
        fail "the md5sums of $dbg do not match its files: $(cat "$scratch/dbgctl-$pkg/md5sums")"
    dbgs+=("$dbg")
done

# What each package holds: a table of path patterns (extended regular expressions over
# `dpkg-deb -c` paths without the leading "./") that must and must not match.
contents() { dpkg-deb -c "${deb[$1]}" | awk '{ print $6 }' | sed 's|^\./||'; }
has() {  # PACKAGE PATTERN...
    local pkg=$1 list pattern
    shift
    list=$(contents "$pkg")
    for pattern in "$@"; do
        grep -Eqx -- "$pattern" <<<"$list" || fail "$pkg lacks $pattern; it holds:
$list"
    done
}
lacks() {  # PACKAGE PATTERN...
    local pkg=$1 list pattern
    shift
    list=$(contents "$pkg")
    for pattern in "$@"; do
        if grep -Eqx -- "$pattern" <<<"$list"; then fail "$pkg holds $pattern"; fi
    done
}
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib='usr/lib/([^/]+/)?'
has libtsc1 "${lib}libtsc\.so\.1" "${lib}libtsc\.so\.1\.[0-9.]+" usr/share/doc/libtsc1/copyright \
    usr/share/doc/libtsc1/changelog.Debian.gz
# The library package holds the library, its documentation files and the directories to them,
# nothing else.
other=$(contents libtsc1 | grep -Ev "^(${lib}libtsc\.so\.1(\.[0-9.]+)?|usr/share/doc/libtsc1/(copyright|changelog\.Debian\.gz)|.*/)$" || true)
[ -z "$other" ] || fail "libtsc1 holds more than the library: $other"
has libtsc-dev usr/include/tsc/tsc_profile.h usr/include/tsc/tsc_runtime.h "${lib}libtsc\.so" \
    "usr/lib/$triplet/pkgconfig/libtsc\.pc" "${lib}cmake/libtsc/libtscConfig\.cmake" \
    "${lib}cmake/libtsc/libtscTargets\.cmake" usr/share/man/man3/libtsc\.3\.gz \
    usr/share/doc/libtsc-dev/copyright usr/share/doc/libtsc-dev/changelog.Debian.gz
lacks libtsc-dev "${lib}libtsc\.so\..*" usr/bin/.+ "usr/lib/pkgconfig/.*"
has tessel usr/bin/tessel usr/libexec/tessel/tessel-tasksvc usr/share/man/man1/tessel\.1\.gz \
    usr/share/bash-completion/completions/tessel usr/lib/systemd/system/tessel-ipcd\.service \
    'usr/lib/systemd/system/tessel-tasks@\.service' usr/lib/sysusers\.d/tessel\.conf \
    usr/share/doc/tessel/copyright usr/share/doc/tessel/changelog.Debian.gz usr/share/doc/tessel/metrics\.md \
    usr/share/tessel/monitoring/tessel-dashboard\.json usr/share/tessel/monitoring/tessel-alerts\.yml \
    usr/lib/ocf/resource.d/tessel/group usr/lib/python3/dist-packages/tessel/__init__\.py \
    usr/lib/python3/dist-packages/tessel/py\.typed
lacks tessel "${lib}libtsc\.so.*" "usr/include/.*" ".*\.pc" ".*/cmake/.*"

# What each package depends on: its own needs, the library's packages at this very version.
depends() { dpkg-deb -f "${deb[$1]}" Depends | sed 's/, /\n/g'; }
depends libtsc-dev | grep -qx "libtsc1 (= $version)" || fail "libtsc-dev: $(depends libtsc-dev)"
for want in "libtsc1 (= $version)" "python3:any" "systemd | systemd-standalone-sysusers | systemd-sysusers"; do
    depends tessel | grep -qxF "$want" || fail "tessel does not depend on $want: $(depends tessel)"
done
depends libtsc1 | grep -q '^libc6' || fail "libtsc1 has no shared-library dependencies: $(depends libtsc1)"
depends libtsc1 | grep -Eq 'python3|systemd|libtsc' && fail "libtsc1 depends on more than its libraries: $(depends libtsc1)"
depends libtsc-dev | grep -Eq 'python3|systemd' && fail "libtsc-dev: $(depends libtsc-dev)"
# The library and its development files take over from the single package of before the split.
for pkg in libtsc1 libtsc-dev; do
    for field in Replaces Breaks; do
        [ "$(dpkg-deb -f "${deb[$pkg]}" $field)" = "tessel (<< 1.0.0-1~)" ] ||
            fail "$pkg's $field: $(dpkg-deb -f "${deb[$pkg]}" $field)"
    done
done
[ "$(dpkg-deb -f "${deb[libtsc1]}" Section)" = libs ] || fail "libtsc1 is not in section libs"
[ "$(dpkg-deb -f "${deb[libtsc-dev]}" Section)" = libdevel ] || fail "libtsc-dev is not in section libdevel"

# The library package: a shlibs file naming it and an ldconfig trigger, no maintainer scripts.
for pkg in libtsc1 libtsc-dev tessel; do dpkg-deb -e "${deb[$pkg]}" "$scratch/control-$pkg"; done
grep -qx "libtsc 1 libtsc1 (>= $version)" "$scratch/control-libtsc1/shlibs" ||
    fail "libtsc1's shlibs: $(cat "$scratch/control-libtsc1/shlibs" 2>&1)"
grep -qx 'activate-noawait ldconfig' "$scratch/control-libtsc1/triggers" || fail "libtsc1 has no ldconfig trigger"
for pkg in libtsc1 libtsc-dev; do
    for script in preinst postinst prerm postrm; do
        [ ! -e "$scratch/control-$pkg/$script" ] || fail "$pkg has a $script: $(cat "$scratch/control-$pkg/$script")"
    done
done
grep -rq ldconfig "$scratch/control-tessel" && fail "tessel's maintainer scripts call ldconfig"

# The three extracted into one tree.
root=$scratch/root
for pkg in libtsc1 libtsc-dev tessel; do dpkg-deb -x "${deb[$pkg]}" "$root"; done
pc=$root/usr/lib/$triplet/pkgconfig/libtsc.pc
grep -q '^prefix=/usr$' "$pc" || fail "libtsc.pc does not name the prefix /usr: $(cat "$pc")"
grep -q '\.\.' "$pc" && fail "libtsc.pc holds a path with ..: $(cat "$pc")"
if command -v pkg-config >/dev/null; then
    flags=$(PKG_CONFIG_LIBDIR="${pc%/*}" pkg-config --cflags --libs libtsc)
    case $flags in *..*) fail "pkg-config --cflags --libs libtsc: $flags" ;; esac
    echo "$flags" | grep -q -- '-I/usr/include/tsc' || fail "pkg-config --cflags: $flags"
    echo "$flags" | grep -q -- '-ltsc' || fail "pkg-config --libs: $flags"
fi
# The .pc and the CMake files name the directory that holds the library.
libfile=$(find "$root/usr/lib" -name 'libtsc.so.1.*' -type f)
[ -n "$libfile" ] || fail "no libtsc.so.1.* in the tree"
pc_libdir=$(sed -n 's|^libdir=${prefix}|/usr|p' "$pc")
[ "$root$pc_libdir" = "$(dirname "$libfile")" ] ||
    fail "libtsc.pc's libdir is not where libtsc1 puts the library ($libfile): $(cat "$pc")"
[ -L "$(dirname "$libfile")/libtsc.so" ] || fail "the .so link is not beside the library"

# Stripped here, debug information in the -dbgsym packages.
file -L "$root/usr/bin/tessel" | grep -q 'not stripped' && fail "usr/bin/tessel is not stripped"
file -L "$libfile" | grep -q 'not stripped' && fail "$libfile is not stripped"

# The extracted command runs on a host root of its own.
out=$("$root/usr/bin/tessel" --version)
echo "$out" | grep -qx 'tessel [0-9.]*' || fail "tessel --version said: $out"
export TSC_HOST_ROOT=$scratch/host
"$root/usr/bin/tessel" host init || fail "host init"
"$root/usr/bin/tessel" profile list >/dev/null || fail "profile list"
# The Python package finds the library beside it (here in the extracted tree; once installed,
# in /usr/lib).
out=$(env -i TSC_HOST_ROOT="$TSC_HOST_ROOT" PYTHONPATH="$root/usr/lib/python3/dist-packages" \
      /usr/bin/python3 -c 'import tessel; print(tessel.profiles()[0].name, tessel.library_path())')
[ "$out" = "TSLProfile1 $libfile" ] || fail "import tessel from the package said: $out"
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

# The maintainer scripts of tessel as dpkg runs them, with systemd's tools and the account
# tools stood in for (each logs its arguments) and the paths they test moved into the scratch
# directory. deb-systemd-helper answers "yes" to debian-installed and was-enabled when
# $scratch/was-enabled exists.
control=$scratch/control-tessel
stubs=$scratch/stubs
mkdir -p "$stubs"
for tool in systemctl deb-systemd-invoke systemd-sysusers getent install; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/calls" >"$stubs/$tool"
done
cat >"$stubs/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$scratch/calls"
case "\$1 \$2" in
    debian-installed*|"--quiet was-enabled") [ -e "$scratch/was-enabled" ] ;;
esac
EOF
chmod +x "$stubs"/*
run_script() {  # SCRIPT ARGS... -> the calls it made, one a line
    : >"$scratch/calls"
    sed -e "s|/run/systemd/system|$scratch/run-systemd|g" -e "s|/var/lib/tessel|$scratch/varlib|g" \
        "$control/$1" >"$scratch/script"
    shift
    PATH="$stubs:$PATH" sh "$scratch/script" "$@" || fail "maintainer script $* failed"
    cat "$scratch/calls"
}
expect_call() {  # CALLS LINE WHAT: LINE is one of the calls
    grep -qxF -- "$2" <<<"$1" || fail "$3: no '$2' among the calls:
$1"
}
expect_no_call() {  # CALLS PATTERN WHAT
    if grep -Eq -- "$2" <<<"$1"; then fail "$3: a call matches '$2':
$1"; fi
}
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "no $script in tessel"
    sh -n "$control/$script" || fail "tessel's $script is no sh script"
done
units_all="tessel-ipcd.service tessel-tasks@*.service"
mkdir -p "$scratch/run-systemd"   # systemd is the running init
# A first install: the account, the host root, systemd reloaded, the enabled state recorded,
# nothing started or restarted.
calls=$(run_script postinst configure)
expect_call "$calls" 'systemd-sysusers tessel.conf' "install"
expect_call "$calls" "install -d -o tessel -g tessel -m 2770 $scratch/varlib" "install: the host root"
expect_call "$calls" 'systemctl --system daemon-reload' "install"
expect_call "$calls" 'deb-systemd-helper update-state tessel-ipcd.service' "install"
expect_no_call "$calls" 'restart|start|enable' "a first install"
# An upgrade restarts what runs, every task service included.
calls=$(run_script postinst configure 0.9.0)
expect_call "$calls" 'systemctl --system daemon-reload' "upgrade"
expect_call "$calls" "deb-systemd-invoke try-restart $units_all" "upgrade"
# A unit the administrator had enabled is enabled again (its links made anew).
touch "$scratch/was-enabled"
calls=$(run_script postinst configure 0.9.0)
expect_call "$calls" 'deb-systemd-helper enable tessel-ipcd.service' "reinstall of an enabled unit"
rm "$scratch/was-enabled"
# A failed upgrade's rollback restarts too.
calls=$(run_script postinst abort-upgrade 1.0.0)
expect_call "$calls" "deb-systemd-invoke try-restart $units_all" "abort-upgrade"
# Removal stops the services; an upgrade's prerm leaves them to the new postinst.
calls=$(run_script prerm remove)
expect_call "$calls" "deb-systemd-invoke stop $units_all" "remove"
[ -z "$(run_script prerm upgrade 1.0.0)" ] || fail "an upgrade stops the services"
calls=$(run_script postrm remove)
expect_call "$calls" 'systemctl --system daemon-reload' "remove"
expect_no_call "$calls" 'deb-systemd-helper purge' "remove"
# Purge forgets the units' enabled state and keeps the host root with its data.
mkdir -p "$scratch/varlib"
echo data >"$scratch/varlib/registry.reg"
calls=$(run_script postrm purge)
expect_call "$calls" 'systemctl --system daemon-reload' "purge"
expect_call "$calls" 'deb-systemd-helper purge tessel-ipcd.service' "purge"
expect_call "$calls" 'deb-systemd-helper unmask tessel-ipcd.service' "purge"
[ "$(cat "$scratch/varlib/registry.reg")" = data ] || fail "purge touched the host root"
# An existing host root is left as it is.
calls=$(run_script postinst configure)
expect_no_call "$calls" '^install' "an existing host root"
# Without systemd as the init (a container, a chroot) nothing talks to systemd.
rmdir "$scratch/run-systemd"
for args in "postinst configure 0.9.0" "prerm remove" "postrm remove" "postrm purge"; do
    # shellcheck disable=SC2086
    calls=$(run_script $args)
    expect_no_call "$calls" '^(systemctl|deb-systemd-invoke)' "$args without systemd"
done

# An upgrade from the single package of before the split (tessel 1.0.0, holding the library and
# its development files) to the three, by a real dpkg on a database
# of its own (--root); the maintainer scripts run outside it against the stand-ins.
dpkg_root=$scratch/dpkg-root
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers"
: >"$dpkg_root/var/lib/dpkg/status"
old=$scratch/old
relative_lib=${libfile#"$root"/}
mkdir -p "$old/DEBIAN" "$old/$(dirname "$relative_lib")" "$old/usr/include/tsc" "$old/usr/bin"
cp "$libfile" "$old/$relative_lib"
ln -s "$(basename "$relative_lib")" "$old/$(dirname "$relative_lib")/libtsc.so.1"
ln -s libtsc.so.1 "$old/$(dirname "$relative_lib")/libtsc.so"
cp "$root/usr/include/tsc/tsc_profile.h" "$old/usr/include/tsc/"
cp "$root/usr/bin/tessel" "$old/usr/bin/"
printf '%s\n' "Package: tessel" "Version: 1.0.0" "Architecture: $(dpkg --print-architecture)" \
    "Maintainer: Tessel developers <tessel@example.org>" \
    "Description: the single package of before the split" \
    " It held the library, its headers and the command." >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$scratch/old.deb" >/dev/null
run_dpkg() {
    local not_root=()
    [ "$(id -u)" = 0 ] || not_root=(--force-not-root)
    PATH="$stubs:$PATH" dpkg --root="$dpkg_root" --log="$scratch/dpkg.log" "${not_root[@]}" \
        --force-script-chrootless --force-depends "$@" >>"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out"; fail "dpkg $*"; }
}
run_dpkg -i "$scratch/old.deb"
: >"$scratch/calls"
# As apt runs it: the old package is deconfigured while libtsc1 takes its files over.
run_dpkg --auto-deconfigure -i "${deb[libtsc1]}" "${deb[libtsc-dev]}" "${deb[tessel]}"
installed=$(dpkg-query --root="$dpkg_root" -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' | sort)
[ "$installed" = "$(printf '%s\n' "libtsc-dev $version ii " "libtsc1 $version ii " "tessel $version ii ")" ] ||
    fail "after the upgrade dpkg says: $installed"
owner=$(dpkg-query --root="$dpkg_root" -S "/$relative_lib")
[ "$owner" = "libtsc1: /$relative_lib" ] || fail "the library belongs to: $owner"
[ -x "$dpkg_root/usr/bin/tessel" ] && [ -f "$dpkg_root/$relative_lib" ] || fail "files lost in the upgrade"
# The postinst ran (against the stand-ins) and, installing into another root, left the
# account and the host root to that system.
calls=$(cat "$scratch/calls")
expect_call "$calls" 'deb-systemd-helper update-state tessel-ipcd.service' "dpkg --root"
expect_no_call "$calls" '^(systemd-sysusers|install|getent)' "dpkg --root"
run_dpkg --purge tessel libtsc-dev libtsc1
left=$(find "$dpkg_root" -path "$dpkg_root/var" -prune -o ! -type d -print)
[ -z "$left" ] || fail "purge left: $left"

# lintian on each package and its -dbgsym companion (one run for all): no errors, no
# warnings (an override would carry its reason).
lintian_out=$(lintian --tag-display-limit 0 "${deb[@]}" "${dbgs[@]}" 2>&1 |
              grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || { echo "$lintian_out"; fail "lintian"; }
echo "packages ok: $(cd "$scratch/out" && ls ./*.deb ./*.ddeb | tr '\n' ' ')"
