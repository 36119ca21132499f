#!/usr/bin/env bash
# The main job on a host root of its own outside the source tree.
set -euo pipefail
build=${1:-build/release}
export TSC_HOST_ROOT="${TMPDIR:-/tmp}/tessel-demo-$(id -u)"
tessel="$build/tessel"
rm -rf "$TSC_HOST_ROOT"
echo "== host root: $TSC_HOST_ROOT"
"$tessel" host init
echo "== product key"
"$tessel" host reg query 'HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tessel'
echo "== profiles (the first use creates the first profile from the registry)"
"$tessel" profile list
echo "== the active profile"
"$tessel" profile show
echo "== a second profile stored from the JSON form of the first, then made active"
json="$TSC_HOST_ROOT/second.json"
"$tessel" profile show --json |
    sed -e '0,/"Name": "TSLProfile1"/s//"Name": "Second"/' \
        -e 's/"Active": true/"Active": false/' \
        -e 's/"TSLDataRoot": "[^"]*"/"TSLDataRoot": "C:\\\\Demo\\\\Second"/' >"$json"
"$tessel" profile store "$json"
"$tessel" profile activate Second
"$tessel" profile list
echo "== the environment table of the active profile, as a server process sees it"
"$tessel" env dump --server
"$tessel" env TSL_DATA_ROOT TSL_LOGS_PATH
"$tessel" env logical '$ORBISETC\tsc.cfg'
