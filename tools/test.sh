#!/usr/bin/env bash
# Whole set-up and test run on a fresh Debian 12 machine: installs what is
# missing, then configures, builds and tests the presets: default, asan and
# tsan (the unit tests of the concurrent parts under ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev libexpat1-dev openjdk-17-jdk-headless python3 libasm-java)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
presets=(${MERVOLANT_PRESETS:-default asan tsan})
status=0
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
done
exit $status
