#!/usr/bin/env bash
# The client stage of `make test`: installs a build into a fresh temporary prefix and uses it
# as clients do, without LD_LIBRARY_PATH: a C program built with pkg-config, a C++ program
# built with the CMake package, a Python ctypes script, the Python package `tessel` and its
# tests (pytest, Debian's /usr/bin/python3), the dlopen/use/dlclose cycle (also under
# AddressSanitizer and UBSan), and the installed tessel with its task service.
# Usage: client-stage.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=${1:-build/release}
src=$(cd "$(dirname "$0")/.." && pwd)
unset LD_LIBRARY_PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/tsc-client.XXXXXX")
prefix=$work/prefix
export TSC_HOST_ROOT=$work/host

# The host root's kernel objects live in memory, in the directory its record names.
remove_kernel_objects() {
    local objects
    objects=$(head -n 1 "$1/kernel-objects" 2>/dev/null || true)
    if [[ $objects =~ ^/dev/shm/tsc-[0-9a-f]{32}$ ]]; then rm -rf -- "$objects"; fi
}
cleanup() {
    local pid
    pid=$(cat "$TSC_HOST_ROOT/run/ipcd.pid" 2>/dev/null || true)
    if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; fi
    pid=$(cut -d' ' -f1 "$TSC_HOST_ROOT"/run/services/*.pid 2>/dev/null || true)
    if [[ -n $pid ]]; then kill -9 $pid 2>/dev/null || true; fi
    remove_kernel_objects "$TSC_HOST_ROOT"
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== client stage: $*"; }
# expect PATTERN... -- COMMAND...: the command exits 0 and prints a line matching each PATTERN.
expect() {
    local patterns=() out pattern
    while [[ $1 != -- ]]; do
        patterns+=("$1")
        shift
    done
    shift
    if ! out=$("$@" 2>&1); then
        echo "FAILED: $*" >&2
        printf '%s\n' "$out" >&2
        exit 1
    fi
    printf '%s\n' "$out"
    for pattern in "${patterns[@]}"; do
        if ! grep -Eq -- "$pattern" <<<"$out"; then
            echo "FAILED: $* printed no line matching '$pattern'" >&2
            exit 1
        fi
    done
}

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pcfile=$(find "$prefix" -name libtsc.pc)
export PKG_CONFIG_PATH=${pcfile%/*}
libdir=$(pkg-config --variable=libdir libtsc)
library=$libdir/libtsc.so.1
[[ -e $library ]] || { echo "FAILED: pkg-config's libdir $libdir holds no libtsc.so.1" >&2; exit 1; }
[[ -x $prefix/libexec/tessel/tessel-tasksvc ]] || { echo "FAILED: no task-service program" >&2; exit 1; }
expect "^-I$prefix/" -- pkg-config --cflags libtsc

step "installed tessel: host init, profile list"
tessel=$prefix/bin/tessel
expect -- "$tessel" host init
expect '^tessel [0-9.]+$' '^libtsc [0-9.]+$' -- "$tessel" --version
expect "\"ImagePath\"=\"$prefix/libexec/tessel/tessel-tasksvc\"" \
    -- "$tessel" host reg query 'HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\OrbTskSrvgroup200'
expect '^\* TSLProfile1 ' -- "$tessel" profile list

step "C client built with pkg-config"
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags libtsc) "$src/tests/client/pkgconfig_client.c" \
    -o "$work/c_client" $(pkg-config --libs libtsc) -Wl,-rpath,"$libdir"
expect '^c client: 1 profile\(s\), active TSLProfile1$' '^c client: ORBIS_GROUP_NAME=group200$' \
    -- "$work/c_client"

step "C++ client built with find_package(libtsc CONFIG)"
cmake -G Ninja -S "$src/tests/client/cmake_client" -B "$work/cmake_client" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake_client" >/dev/null
expect '^c\+\+ client: profile TSLProfile1 with 3 task\(s\)$' \
    '^c\+\+ client: version 17\.0, group group200$' -- "$work/cmake_client/cmake_client"

step "Python ctypes client"
expect '^profiles: TSLProfile1 \(active TSLProfile1\)$' \
    '^profile: TSLProfile1 version 17\.0 tasks TSK_DBCLOCK TSK_TSH_PRIME TSK_ALARM$' \
    '^TSL_DATA_ROOT=C:\\ProgramData\\Norvane\\Tessel$' '^optind=1$' \
    -- python3 "$src/tests/client/profiles.py" "$library"

step "Python package tessel: import with only PYTHONPATH, then its tests (pytest)"
pydir=$prefix/lib/python3/dist-packages
[[ -f $pydir/tessel/__init__.py && -f $pydir/tessel/py.typed ]] ||
    { echo "FAILED: no Python package in $pydir/tessel" >&2; exit 1; }
expect "^\[ProfileEntry\(name='TSLProfile1', active=True, data_root='C:..ProgramData..Norvane..Tessel'\)\]$" \
    -- env -i PYTHONPATH="$pydir" TSC_HOST_ROOT="$TSC_HOST_ROOT" /usr/bin/python3 -c \
    "import tessel; print(tessel.profiles())"
/usr/bin/python3 -c "import pytest" 2>/dev/null ||
    { echo "FAILED: Debian's python3-pytest is not installed (make deps installs it)" >&2; exit 1; }
PYTHONPATH=$pydir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    -c /dev/null --rootdir "$src/tests/python" "$src/tests/python"

step "dlopen/use/dlclose cycle, exit with threads, fork, exit handlers"
cc -std=c11 -Wall -Wextra -Werror -I"$prefix/include/tsc" "$src/tests/client/lifetime.c" \
    -o "$work/lifetime" -ldl -lpthread
"$src/tests/client/lifetime.sh" "$tessel" "$work/lifetime" "$library" 100

step "the same under AddressSanitizer and UBSan"
cc -std=c11 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all \
    -I"$prefix/include/tsc" "$src/tests/client/lifetime.c" -o "$work/lifetime-asan" -ldl -lpthread
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$src/tests/client/lifetime.sh" "$tessel" "$work/lifetime-asan" "$library" 100

step "installed tessel: IPC server and the task service"
expect '^ready$' -- "$tessel" ipcd --daemon
expect -- "$tessel" service start
expect '^OrbTskSrvgroup200: running \(pid [0-9]+\)$' -- "$tessel" service status
expect -- "$tessel" service stop

step "installed tessel: metrics, dashboard and alert rules"
expect '^tessel_ipcd_up 1$' '^tessel_ipc_slots\{kind="queue"\} 512$' '^tessel_profiles 1$' \
    '^tessel_task_service_up\{group="group200"\} 0$' -- "$tessel" metrics
"$tessel" metrics | /usr/bin/python3 "$src/tests/scripts/parse_metrics.py" >/dev/null
"$tessel" metrics --openmetrics | /usr/bin/python3 "$src/tests/scripts/parse_metrics.py" --openmetrics >/dev/null
monitoring=$prefix/share/tessel/monitoring
/usr/bin/python3 -m json.tool "$monitoring/tessel-dashboard.json" >/dev/null
/usr/bin/python3 -c 'import sys, yaml; yaml.safe_load(open(sys.argv[1]))' "$monitoring/tessel-alerts.yml"
[[ -f $prefix/share/doc/tessel/metrics.md ]] || { echo "FAILED: no docs/metrics.md installed" >&2; exit 1; }
if command -v promtool >/dev/null; then
    promtool check rules "$monitoring/tessel-alerts.yml"
    "$tessel" metrics | promtool check metrics
else
    echo "(promtool is not installed: rules and metrics not checked with it)"
fi
# A stopped service: status 3, as LSB init scripts and systemctl say it.
rc=0
out=$("$tessel" service status) || rc=$?
if [[ $rc -ne 3 || $out != "OrbTskSrvgroup200: stopped" ]]; then
    echo "FAILED: service status of a stopped service: exit $rc, '$out'" >&2
    exit 1
fi
pid=$(cat "$TSC_HOST_ROOT/run/ipcd.pid")
kill "$pid"
for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "FAILED: the IPC server $pid did not stop" >&2
    exit 1
fi
expect '^tessel_ipcd_up 0$' -- "$tessel" metrics
echo "== client stage: all passed"
