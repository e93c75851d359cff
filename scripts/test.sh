#!/bin/bash
# Builds every variant of the host and runs every test: native unit and
# stress tests (also under AddressSanitizer and ThreadSanitizer), the real
# Java VM scenarios, and both builds of korvane.exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
status=0
run() {
    echo
    echo "=== $*"
    "$@" || status=1
}

build() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

run build native
run ctest --preset native -j "$jobs"

run build native-asan
run ctest --preset native-asan -j "$jobs"

run build native-tsan
run ctest --preset native-tsan -j "$jobs"

# A short run of every fuzz target (scripts/fuzz.sh is the long one).
run build fuzz
run ctest --preset fuzz

run build windows-x64
run build windows
# The Wine tests, one at a time, one prefix per configuration: the 32-bit
# host in a 32-bit and in a 64-bit prefix, then the 64-bit host.
run ctest --preset windows
run ctest --preset windows-x64

echo
if [ $status -eq 0 ]; then echo "All test suites passed."; else echo "Some test suites FAILED."; fi
exit $status
