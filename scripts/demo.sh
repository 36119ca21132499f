#!/usr/bin/env bash
# The main job on a host root of its own inside the build directory.
set -euo pipefail
build=${1:-build/release}
export TSC_HOST_ROOT="$(cd "$build" && pwd)/demo-host"
tessel="$build/tessel"
rm -rf "$TSC_HOST_ROOT"
echo "== host root: $TSC_HOST_ROOT"
"$tessel" host init
echo "== product key"
"$tessel" host reg query 'HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tessel'
