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
#   soak        the soak under SIGKILLs (label soak) on the default and asan-ubsan builds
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
    for preset in default asan-ubsan; do
        echo "--- soak, $preset build"
        configure_build "$preset" soak_test &&
            ctest --preset "$preset" -L '^soak$' --timeout 900 || rc=1
    done
    return $rc
}

# The end-to-end tests: every process boundary the project has (client and service in
# separate processes), run under memcheck with their child processes.
valgrind_tests=(ipc_e2e_test)

step_valgrind() {
    configure_build default "${valgrind_tests[@]}" || return 1
    local t rc=0 bin
    for t in "${valgrind_tests[@]}"; do
        bin=$(find build/default -type f -name "$t" -perm -u+x | head -n 1)
        if [ -z "$bin" ]; then
            echo "valgrind: no executable $t in build/default" >&2
            rc=1
            continue
        fi
        echo "--- memcheck $bin"
        QUELT_UNDER_VALGRIND=1 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --errors-for-leak-kinds=definite --trace-children=yes --track-fds=no \
            --child-silent-after-fork=yes --quiet "$bin" || rc=1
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
