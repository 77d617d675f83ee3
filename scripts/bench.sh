#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset: Release, no sanitizers) and runs every group,
# installing what the machine lacks first: what the demo needs, Google Benchmark and python3,
# and the packages of the peers (D-Bus, Cap'n Proto RPC, gRPC), each unless it would upgrade
# installed ones (a peer left without its packages reports its group skipped), or even then
# with --with-peers (or QUELT_BENCH_WITH_PEERS=1), which says what it upgrades.
# QUELT_NO_INSTALL=1 skips installing. Writes build/bench/<group>.json and the report
# docs/benchmarks.md.
#   scripts/bench.sh               every group, full workload
#   scripts/bench.sh ipc dbus      just those groups (the report then holds just those)
#   scripts/bench.sh --smoke       every group once with a token workload, as CI runs them;
#                                  writes no report
#   scripts/bench.sh --with-peers  installs every peer's packages, upgrading what they need
#   scripts/bench.sh --loaded      adds the loaded pass (also QUELT_BENCH_LOADED=1): after the
#                                  ipc group, its small calls again while `stress-ng --cpu N`
#                                  keeps every CPU the run may use busy (N of them), with
#                                  polling on and with QUELT_BINDER_NO_POLL=1 taking turns, a
#                                  process a repetition each, under the same load; installs
#                                  stress-ng when missing, and skips the pass, saying so,
#                                  where it cannot
# Each benchmark runs QUELT_BENCH_REPETITIONS times (default 5), interleaved at random with
# the others of its group so that a slow moment of the machine does not fall on one side of
# a ratio; the report gives the medians. QUELT_BENCH_MIN_TIME sets the seconds of one
# repetition (default 0.3), QUELT_BENCH_BUILD_DIR builds elsewhere than build/bench,
# QUELT_JOBS sets the build's parallelism. QUELT_BENCH_ITERATIONS=N, read by the benchmark
# executables, fixes N iterations a repetition, for counts taken from outside (strace -c).
# The system-call table counts QUELT_BENCH_SYSCALL_CALLS calls per row (default 10000)
# with perf. The ipc group runs twice: as it is, then with every process on one CPU, where
# its rows also run paired.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
with_peers=${QUELT_BENCH_WITH_PEERS:-0}
loaded=${QUELT_BENCH_LOADED:-0}
groups=()
for a in "$@"; do
    case "$a" in
    --smoke) smoke=1 ;;
    --with-peers) with_peers=1 ;;
    --loaded) loaded=1 ;;
    -h | --help)
        . scripts/deps.sh
        quelt_usage "$0"
        exit 0
        ;;
    *) groups+=("$a") ;;
    esac
done
all=(inproc ipc dbus scale memory capnp grpc)
[ ${#groups[@]} -gt 0 ] || groups=("${all[@]}")
for g in "${groups[@]}"; do
    case " ${all[*]} " in *" $g "*) ;; *)
        echo "unknown group: $g (groups: ${all[*]})" >&2
        exit 2
        ;;
    esac
done

. scripts/deps.sh
quelt_install_deps demo bench
[ "$loaded" != 1 ] || quelt_install_deps bench_loaded
if [ "$with_peers" = 1 ] && quelt_can_install && [ "${QUELT_NO_INSTALL:-0}" != 1 ]; then
    # Every peer in the run, even where its packages upgrade installed ones (a newer library
    # they need): asked for, and said.
    mapfile -t missing < <(quelt_missing_packages "${QUELT_DEPS_bench_peers[@]}")
    if [ ${#missing[@]} -gt 0 ]; then
        quelt_apt_update
        upgrades=$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
                   sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ')
        echo "bench: --with-peers: installing ${missing[*]}${upgrades:+, upgrading ${upgrades% }}" >&2
        quelt_apt install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "bench: --with-peers: every peer's packages are installed" >&2
    fi
else
    quelt_install_optional "${QUELT_DEPS_bench_peers[@]}"
fi

build=${QUELT_BENCH_BUILD_DIR:-build/bench}
jobs=${QUELT_JOBS:-$(nproc)}
if [ "$build" = build/bench ]; then
    cmake --preset bench >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_WERROR=ON \
        -DQUELT_BENCH=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
fi
targets=(quelt-bench-peer quelt-bench-service quelt-bench-syscalls)
for g in "${groups[@]}"; do targets+=("bench_$g"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

if [ "$smoke" = 1 ]; then
    regex=$(IFS='|'; echo "^bench\\.(${groups[*]})\$")
    ctest --test-dir "$build" -L bench -R "$regex|^bench\\.syscalls\$" --output-on-failure \
        --timeout 600
    exit 0
fi

min_time=${QUELT_BENCH_MIN_TIME:-0.3}
repetitions=${QUELT_BENCH_REPETITIONS:-5}
json=()
for g in "${groups[@]}"; do
    echo "=== group $g ==="
    # The paired rows only on one CPU: across CPUs one side's wake-ups leave CPUs awake or
    # asleep for the other's, and the pairing measures that (see bench/NOTES.md).
    "$build/bench/bench_$g" --benchmark_filter='-^paired/' --benchmark_min_time="$min_time" \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$build/$g.json" --benchmark_out_format=json
    json+=("$build/$g.json")
    [ "$g" = ipc ] || continue
    # The cross-process calls again with every process on one CPU: no wake-up crosses CPUs,
    # so what is left is the work of each side and the kernel's, which this shared machine
    # times far more steadily than it times a wake-up (see bench/NOTES.md).
    echo "=== group ipc, on one CPU ==="
    allowed=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
    cpu=${allowed##*[,-]}
    QUELT_BENCH_GROUP=ipc-one-cpu taskset -c "$cpu" "$build/bench/bench_ipc" \
        --benchmark_filter='^(raw|binder|paired)/[A-Za-z]+(/[0-9]+)?/real_time' \
        --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_out="$build/ipc-one-cpu.json" --benchmark_out_format=json
    json+=("$build/ipc-one-cpu.json")
    [ "$loaded" = 1 ] || continue
    if ! command -v stress-ng >/dev/null 2>&1; then
        echo "bench: --loaded: no stress-ng here, the loaded pass is skipped" >&2
        continue
    fi
    # nproc counts the CPUs this run may use; stress-ng's workers inherit the same affinity,
    # so one per CPU keeps every one of them busy. Both passes run under the same load.
    cpus=$(nproc)
    echo "=== group ipc, under load (stress-ng --cpu $cpus), polling on and off ==="
    stress-ng --cpu "$cpus" --quiet &
    stress=$!
    trap 'kill "$stress" 2>/dev/null || true' EXIT
    sleep 1
    # Polling is switched off per process, so the two passes are two processes: they take
    # turns, one repetition each, so that a change in the load falls on both alike.
    for rep in $(seq "$repetitions"); do
        for pass in loaded loaded-blocking; do
            no_poll=0
            [ "$pass" = loaded-blocking ] && no_poll=1
            QUELT_BENCH_GROUP="ipc-$pass" QUELT_BINDER_NO_POLL=$no_poll "$build/bench/bench_ipc" \
                --benchmark_filter='^(raw|binder)/[A-Za-z]+(/(0|64|4096))?/real_time' \
                --benchmark_min_time="$min_time" --benchmark_enable_random_interleaving=true \
                --benchmark_out="$build/ipc-$pass-$rep.json" --benchmark_out_format=json
            json+=("$build/ipc-$pass-$rep.json")
        done
    done
    kill "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
    trap - EXIT
done
# Counts, not times: after the groups, so that its perf counters do not share the machine
# with a timed run.
echo "=== system calls per call ==="
# With polling off: the blocking figures, each side's receives without the polls before them
# (the polls' cost is in the rows' CPU per call).
QUELT_BINDER_NO_POLL=1 "$build/bench/quelt-bench-syscalls" --calls "${QUELT_BENCH_SYSCALL_CALLS:-10000}" \
    --out "$build/syscalls.json"
json+=("$build/syscalls.json")
mkdir -p docs
python3 bench/report.py docs/benchmarks.md bench/NOTES.md "${json[@]}"
echo "wrote docs/benchmarks.md and ${json[*]}"
