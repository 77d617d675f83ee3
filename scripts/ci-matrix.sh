#!/usr/bin/env bash
# The CI matrix: every build the project must pass, one step each, with its wall time.
#
#   scripts/ci-matrix.sh                 all steps, in the order below
#   scripts/ci-matrix.sh tsan fuzz       just those steps
#
# Steps:
#   default     g++ with -Werror: build, whole suite except the soak and fuzz labels
#   asan-ubsan  clang with ASan and UBSan: the same
#   tsan        clang with TSan: the same
#   fuzz        the libFuzzer targets, each for QUELT_FUZZ_SECONDS (default 60)
#   soak        the soak under SIGKILLs (label soak) on the default, asan-ubsan and tsan builds
#   valgrind    memcheck over the end-to-end tests of the default build
#
# Builds go to build/<preset> as for scripts/test.sh. Every step runs even when an earlier
# one failed (a step whose build is missing builds it); the exit status is nonzero if any
# failed. QUELT_CI_JOBS overrides the parallelism (default: the number of CPUs).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
QUELT_PACKAGES+=(valgrind)
quelt_install_deps || exit 1
set +e  # deps.sh turns -e on; a failing step must not stop the others

jobs=${QUELT_CI_JOBS:-$(nproc)}
fuzz_seconds=${QUELT_FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(default asan-ubsan tsan fuzz soak valgrind)

configure_build() {  # preset [targets...]
    local preset=$1
    shift
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
}

suite() {  # preset: the whole suite but for the labels that have steps of their own
    configure_build "$1" &&
        ctest --preset "$1" -j "$jobs" --timeout 900 -LE '^(soak|fuzz)$'
}

step_default() { suite default; }
step_asan-ubsan() { suite asan-ubsan; }
step_tsan() { suite tsan; }

step_fuzz() {
    cmake --preset fuzz -DQUELT_FUZZ_SECONDS="$fuzz_seconds" >/dev/null &&
        cmake --build --preset fuzz -j "$jobs" --target fuzz_all &&
        ctest --preset fuzz -j "$jobs"
}

step_soak() {
    local preset rc=0
    for preset in default asan-ubsan tsan; do
        echo "--- soak, $preset build"
        configure_build "$preset" soak_test &&
            ctest --preset "$preset" -L '^soak$' --timeout 900 || rc=1
    done
    return $rc
}

# The end-to-end tests: the nine operations between processes and the ipc layer's behaviour
# across a process boundary (services in child processes, which memcheck follows), the CLI
# against the reference service, and a client and service in one process. Tests that assert
# parallel speed-ups or count a thousand connections are left out: memcheck runs one thread
# at a time and is slow by design.
valgrind_runs=(
    "tests/ipc/ipc_tests --gtest_filter=TouchRemoteTest.*:IpcTest.*:HostileFrameTest.*:-IpcTest.CallsRunInParallelOnThePoolsThreads:IpcTest.SlowCallDoesNotStallOtherConnections:IpcTest.ThousandConnectionsLeakNoDescriptors"
    "tests/tools/tools_cli_test"
    "tests/touch/touch_tests --gtest_filter=EndToEndTest.*"
)

step_valgrind() {
    configure_build default || return 1
    local run rc=0
    for run in "${valgrind_runs[@]}"; do
        # shellcheck disable=SC2086  # each entry is a command line
        set -- $run
        if [ ! -x "build/default/$1" ]; then
            echo "valgrind: no executable build/default/$1" >&2
            rc=1
            continue
        fi
        echo "--- memcheck $run"
        (cd build/default && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --show-leak-kinds=definite --errors-for-leak-kinds=definite --trace-children=yes \
            --child-silent-after-fork=yes --quiet "./$1" "${@:2}") || rc=1
    done
    return $rc
}

declare -A took result
failed=0
for s in "${steps[@]}"; do
    if ! declare -F "step_$s" >/dev/null; then
        echo "unknown step: $s" >&2
        exit 2
    fi
    echo "=== step $s ==="
    start=$SECONDS
    if "step_$s"; then result[$s]=ok; else result[$s]=FAILED; failed=1; fi
    took[$s]=$((SECONDS - start))
    echo "=== step $s: ${result[$s]} in ${took[$s]}s ==="
done

echo "=== summary (jobs=$jobs) ==="
total=0
for s in "${steps[@]}"; do
    printf '%-12s %-7s %6ss\n' "$s" "${result[$s]}" "${took[$s]}"
    total=$((total + took[$s]))
done
printf '%-12s %-7s %6ss\n' total "" "$total"
exit $failed
