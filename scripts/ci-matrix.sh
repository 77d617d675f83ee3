#!/usr/bin/env bash
# The extra matrix jobs of CI: builds and tools beyond the suite that scripts/test.sh runs
# under the default, asan-ubsan and tsan presets. Only jobs that add another way of running
# the code belong here (a fuzzer, a memory checker, another compiler); a new step of CI that
# is a script of its own goes into .ci/run instead.
#
#   scripts/ci-matrix.sh                 every job, in the order below
#   scripts/ci-matrix.sh valgrind        just that job
#
# Jobs:
#   fuzz        the libFuzzer targets, each for QUELT_FUZZ_SECONDS (default 60)
#   valgrind    memcheck over the end-to-end tests of the default build
#
# Builds go to build/<preset> as for scripts/test.sh. Every job runs even when an earlier
# one failed (a job whose build is missing builds it); the exit status is nonzero if any
# failed. QUELT_CI_JOBS overrides the parallelism (default: the number of CPUs). It installs
# what the named jobs need and nothing more (scripts/deps.sh; QUELT_NO_INSTALL=1 installs
# nothing), once every name is known to be a job.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
set +e  # deps.sh turns -e on; a failing job must not stop the others

jobs=${QUELT_CI_JOBS:-$(nproc)}
fuzz_seconds=${QUELT_FUZZ_SECONDS:-60}
all_jobs=(fuzz valgrind)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all_jobs[@]}")

configure_build() {  # preset
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

job_fuzz() {
    cmake --preset fuzz -DQUELT_FUZZ_SECONDS="$fuzz_seconds" >/dev/null &&
        cmake --build --preset fuzz -j "$jobs" --target fuzz_all &&
        ctest --preset fuzz -j "$jobs"
}

# The end-to-end tests: the nine operations between processes and the ipc layer's behaviour
# across a process boundary (services in child processes, which memcheck follows), the CLI
# against the reference service, and a client and service in one process. They are the tests
# labelled `memcheck` in CMake, where the cases left out and the reasons are; each executable
# runs once under memcheck with a filter of its labelled cases.
job_valgrind() {
    configure_build default || return 1
    local line exe filter rc=0
    local -A filters=()
    local -a order=()
    # `ctest -N -V` gives each test's command: the executable, then its quoted arguments.
    while IFS= read -r line; do
        exe=${line%% *}
        filter=$(sed -n 's/.*"--gtest_filter=\([^"]*\)".*/\1/p' <<<"$line")
        if [ -z "$filter" ]; then
            echo "valgrind: not a GoogleTest case: $line" >&2
            rc=1
            continue
        fi
        [ -n "${filters[$exe]+set}" ] || order+=("$exe")
        filters[$exe]=${filters[$exe]:+${filters[$exe]}:}$filter
    done < <(ctest --test-dir build/default -N -V -L '^memcheck$' |
             sed -n 's/^[0-9]*: Test command: //p')
    if [ ${#order[@]} -eq 0 ]; then
        echo "valgrind: no tests labelled memcheck in build/default" >&2
        return 1
    fi
    for exe in "${order[@]}"; do
        echo "--- memcheck ${exe#"$PWD/build/default/"}"
        (cd build/default && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --show-leak-kinds=definite --errors-for-leak-kinds=definite --trace-children=yes \
            --child-silent-after-fork=yes --quiet "$exe" "--gtest_filter=${filters[$exe]}") || rc=1
    done
    return $rc
}

# What each job needs from the machine, as the jobs of scripts/deps.sh.
declare -A needs=(
    [fuzz]="demo test"        # clang and its fuzzer and sanitizer runtimes
    [valgrind]="demo test ci" # the default build with its tests, and valgrind
)

# Every name is checked before anything is installed, so that a typo costs no install.
wanted=()
for s in "${names[@]}"; do
    if ! declare -F "job_$s" >/dev/null; then
        echo "unknown job: $s (jobs: ${all_jobs[*]})" >&2
        exit 2
    fi
    for d in ${needs[$s]-}; do
        [[ " ${wanted[*]} " == *" $d "* ]] || wanted+=("$d")
    done
done
[ ${#wanted[@]} -eq 0 ] || quelt_install_deps "${wanted[@]}" || exit 1

declare -A took result
failed=0
for s in "${names[@]}"; do
    echo "=== job $s ==="
    start=$SECONDS
    if "job_$s"; then result[$s]=ok; else result[$s]=FAILED; failed=1; fi
    took[$s]=$((SECONDS - start))
    echo "=== job $s: ${result[$s]} in ${took[$s]}s ==="
done

echo "=== summary (jobs=$jobs) ==="
total=0
for s in "${names[@]}"; do
    printf '%-12s %-7s %6ss\n' "$s" "${result[$s]}" "${took[$s]}"
    total=$((total + took[$s]))
done
printf '%-12s %-7s %6ss\n' total "" "$total"
exit $failed
