#!/usr/bin/env bash
# Builds and runs the whole test suite, installing what the machine lacks first.
#   scripts/test.sh                 default, asan-ubsan and tsan presets
#   scripts/test.sh default tsan    just those presets
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelt_install_deps

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan-ubsan tsan)
jobs=$(nproc)

for preset in "${presets[@]}"; do
    echo "=== preset $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 600
done
echo "all tests passed: ${presets[*]}"
