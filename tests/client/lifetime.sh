#!/usr/bin/env bash
# Runs the dlopen client tests/client/lifetime.c in every mode on a fresh host root with an IPC
# server: the unload cycle (ROUNDS rounds), exit with threads inside the library, fork, and an
# exit handler that calls the library. Usage: lifetime.sh TESSEL LIFETIME LIBRARY [ROUNDS]
set -euo pipefail
tessel=$1 lifetime=$2 library=$3 rounds=${4:-100}
export TSC_HOST_ROOT
TSC_HOST_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tsc-lifetime.XXXXXX")
# The host root's kernel objects live in memory, in the directory its record names.
remove_kernel_objects() {
    local objects
    objects=$(head -n 1 "$1/kernel-objects" 2>/dev/null || true)
    if [[ $objects =~ ^/dev/shm/tsc-[0-9a-f]{32}$ ]]; then rm -rf -- "$objects"; fi
}
stop_ipcd() {
    local pid
    pid=$(cat "$TSC_HOST_ROOT/run/ipcd.pid" 2>/dev/null || true)
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null || true
        # The server removes its pid file on the way out; wait for that, generously.
        for _ in $(seq 600); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    remove_kernel_objects "$TSC_HOST_ROOT"
    rm -rf "$TSC_HOST_ROOT"
}
trap stop_ipcd EXIT
"$tessel" host init >/dev/null
"$tessel" ipcd --daemon >/dev/null

expect() {  # expect PATTERN COMMAND...: the command exits 0 and prints a line matching PATTERN
    local pattern=$1 out
    shift
    if ! out=$("$@"); then
        echo "FAILED: $*" >&2
        printf '%s\n' "$out" >&2
        return 1
    fi
    printf '%s\n' "$out"
    if ! grep -Eq "$pattern" <<<"$out"; then
        echo "FAILED: $* printed no line matching '$pattern'" >&2
        return 1
    fi
}
expect "^cycle: $rounds rounds, $rounds with an IPC segment, [0-9]+ unloaded$" \
    "$lifetime" cycle "$rounds" "$library"
expect '^thread: exiting' "$lifetime" thread "$library"
expect '^fork: ok$' "$lifetime" fork "$library"
expect '^atexit: ok$' "$lifetime" atexit "$library"
