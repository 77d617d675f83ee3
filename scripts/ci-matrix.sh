#!/usr/bin/env bash
# The extra matrix jobs of CI: builds and tools beyond the suite that scripts/test.sh runs
# under the default, asan-ubsan and tsan presets. Only jobs that add another way of running
# the code belong here (a fuzzer, a memory checker, another compiler); a new step of CI that
# is a script of its own goes into .ci/run instead.
#
#   scripts/ci-matrix.sh                 every default job, in the order below
#   scripts/ci-matrix.sh valgrind        just that job
#   scripts/ci-matrix.sh arm64           a job run only when named
#
# Jobs:
#   fuzz        the libFuzzer targets, each for QUELT_FUZZ_SECONDS (default 60)
#   valgrind    memcheck over the end-to-end tests of the default build
#   arm64       (only when named) the library, runtime, tools and tests cross-built for
#               64-bit Arm (preset arm64), the tests run under qemu-user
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
# Run only when named: they would push CI past its time on a 2-core machine.
named_jobs=(arm64)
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

# 64-bit Arm: GoogleTest from the sources Debian ships (/usr/src/googletest, libgtest-dev),
# built with the cross compiler into build/arm64-googletest, where the arm64 preset finds it;
# then the tree with the preset, and CTest runs every test through qemu-aarch64.
#
# qemu-user runs one program: a test that starts another of the tree's programs (the ipc
# test server, the tools) would hand the kernel an Arm executable it cannot run, as no
# binfmt handler is registered here (registering one changes the whole machine). Each such
# program is put under NAME.aarch64 and NAME becomes a two-line launcher through qemu; the
# build's own rules link NAME again only when its sources change, and the job checks first.
arm64_helpers=(tests/ipc/ipc_test_server tools/quelt-touch tools/quelt-touch-service)
# What qemu-user cannot do, and so the tests left out here (each passes in the other jobs):
#  - WrappersDeathTest: the "threadsafe" style re-executes the test binary, an Arm program;
#  - ForkTest: fork() while other threads run trips an assertion inside qemu 7.2;
#  - tests that measure the service process from outside: qemu holds descriptors of its own
#    (/proc/PID/fd) and its translated code counts in the RSS.
arm64_excluded='^(WrappersDeathTest|ForkTest)\.|^HostileFrameTest\.PeerBreakingTheProtocolLosesOnlyItsConnection$|/FullDumpPipes( |$)'
sysroot=/usr/aarch64-linux-gnu

job_arm64() {
    local gtest=build/arm64-googletest
    if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
        cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
              -DCMAKE_INSTALL_PREFIX="$PWD/$gtest/install" >/dev/null &&
            cmake --build "$gtest/build" -j "$jobs" >/dev/null &&
            cmake --install "$gtest/build" >/dev/null || return 1
    fi
    local helper
    # A launcher left from an earlier run goes first, so that the build sees what it made.
    for helper in "${arm64_helpers[@]}"; do
        if [ -f "build/arm64/$helper.aarch64" ]; then
            mv "build/arm64/$helper.aarch64" "build/arm64/$helper"
        fi
    done
    configure_build arm64 || return 1
    for helper in "${arm64_helpers[@]}"; do
        mv "build/arm64/$helper" "build/arm64/$helper.aarch64"
        printf '#!/bin/sh\nexec qemu-aarch64 -L %s "$0.aarch64" "$@"\n' "$sysroot" \
            >"build/arm64/$helper"
        chmod +x "build/arm64/$helper"
    done
    file -L build/arm64/transport/vendor.quelt.hardware.touch-V2-ndk.so build/arm64/platform/libbinder_ndk.so
    ctest --preset arm64 -j "$jobs" --timeout 600 -E "$arm64_excluded"
}

# What each job needs from the machine, as the jobs of scripts/deps.sh.
declare -A needs=(
    [fuzz]="demo test"        # clang and its fuzzer and sanitizer runtimes
    [valgrind]="demo test ci" # the default build with its tests, and valgrind
    [arm64]="demo test arm64" # the cross toolchain, qemu-user, GoogleTest's sources
)

# Every name is checked before anything is installed, so that a typo costs no install.
wanted=()
for s in "${names[@]}"; do
    if ! declare -F "job_$s" >/dev/null; then
        echo "unknown job: $s (jobs: ${all_jobs[*]} ${named_jobs[*]})" >&2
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
