#!/usr/bin/env bash
# Builds and runs the whole test suite, installing what the machine lacks first (a C++
# compiler, CMake, Ninja, clang with its sanitizer runtimes, GoogleTest and GoogleMock;
# QUELT_NO_INSTALL=1 skips that and names what is missing).
#   scripts/test.sh                 default, asan-ubsan and tsan presets
#   scripts/test.sh default tsan    just those presets (see CMakePresets.json)
#   scripts/test.sh --help          this text
set -euo pipefail
cd "$(dirname "$0")/.."

presets=()
for a in "$@"; do
    case "$a" in
    -h | --help)
        . scripts/deps.sh
        quelt_usage "$0"
        exit 0
        ;;
    -*)
        echo "test.sh: unknown option '$a' (try --help)" >&2
        exit 2
        ;;
    *) presets+=("$a") ;;
    esac
done
[ ${#presets[@]} -gt 0 ] || presets=(default asan-ubsan tsan)

. scripts/deps.sh
quelt_install_deps demo test
jobs=${QUELT_JOBS:-$(nproc)}  # build and test parallelism

for preset in "${presets[@]}"; do
    echo "=== preset $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 600
done
echo "all tests passed: ${presets[*]}"
