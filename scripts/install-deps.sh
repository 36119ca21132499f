#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when one is missing.
set -euo pipefail
packages=(cmake ninja-build g++ make pkg-config libpugixml-dev nettle-dev uuid-dev
          googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev
          clang libclang-rt-dev   # clang and its libFuzzer runtime: make fuzz
          resource-agents libxml2-utils pacemaker-cli-utils  # ocf-tester, xmllint, crm_resource: the cluster agent's tests
          scdoc dpkg-dev file lintian systemd  # man pages; make package and its test
          python3-pytest  # the Python package's tests (client stage)
          python3-prometheus-client python3-yaml curl)  # metrics tests: parser, rules, HTTP client
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
