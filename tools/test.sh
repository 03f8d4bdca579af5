#!/usr/bin/env bash
# Whole set-up and test run on a fresh Debian 12 machine: installs what is
# missing, then configures, builds and tests the presets (default, asan, tsan
# (the unit tests of the concurrent parts under ThreadSanitizer) and the
# Windows cross-builds windows-x64 and windows-x86; MERVOLANT_PRESETS picks
# others). A Windows preset whose MinGW-w64 compiler cannot be had, and the
# Wine tests without Wine, are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(${MERVOLANT_PRESETS:-default asan tsan windows-x64 windows-x86})

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev libexpat1-dev openjdk-17-jdk-headless python3 libasm-java)
# The Windows cross-builds: MinGW-w64 for both targets and Wine (x86-64) to run the tests.
windows_packages=(mingw-w64 g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64)
wants_windows=false
for preset in "${presets[@]}"; do
  case "$preset" in windows-*) wants_windows=true ;; esac
done

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
missing=($(not_installed "${packages[@]}"))
windows_missing=()
if $wants_windows; then windows_missing=($(not_installed "${windows_packages[@]}")); fi
if ((${#missing[@]} + ${#windows_missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  $sudo apt-get update -q
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if ((${#windows_missing[@]})); then
    echo "Installing: ${windows_missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${windows_missing[@]}" ||
      echo "Could not install all of: ${windows_missing[*]} (the Windows presets report what is skipped)"
  fi
fi

export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
status=0
summary=()
# The folders of agent/ stay a stack (tools/check-includes.py lists the order).
echo "=== include check ==="
if python3 tools/check-includes.py; then
  summary+=("include check: passed")
else
  summary+=("include check: FAILED")
  status=1
fi
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  note=""
  case "$preset" in
    windows-x64 | windows-x86)
      if [ "$preset" = windows-x64 ]; then triplet=x86_64-w64-mingw32; else triplet=i686-w64-mingw32; fi
      if ! command -v "$triplet-g++" >/dev/null; then
        echo "skipped: MinGW-w64 compiler $triplet-g++ not found"
        summary+=("$preset: skipped (MinGW-w64 compiler $triplet-g++ not found)")
        continue
      fi
      if [ "$preset" = windows-x64 ] && ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ]; then
        note=" (wine64 not found: the tests under Wine were skipped)"
      fi
      ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if ctest --preset "$preset"; then
    summary+=("$preset: passed$note")
  else
    summary+=("$preset: FAILED$note")
    status=1
  fi
done
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
