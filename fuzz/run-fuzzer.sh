#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time, starting from its committed corpus, the seeds
# its own code generates and the saved regressions. Exits nonzero on a finding, after
# printing each crashing input in base64 so that it can be recovered from a CI log.
#
#   run-fuzzer.sh NAME FUZZER SEED_WRITER SOURCE_DIR WORK_DIR SECONDS [libFuzzer flags...]
#
# SOURCE_DIR is fuzz/ in the source tree: NAME/corpus holds the committed seeds and
# regressions/NAME the saved findings. Neither is written to; new corpus entries and
# artifacts go under WORK_DIR, which is emptied first.
set -euo pipefail

if [ $# -lt 6 ]; then
    sed -n '2,${/^#/!q;p}' "$0" >&2  # the leading comment block
    exit 2
fi
name=$1 fuzzer=$2 seed_writer=$3 src=$4 work=$5 seconds=$6
shift 6

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$src/$name/corpus" ]; then
    find "$src/$name/corpus" -maxdepth 1 -type f ! -name 'README*' -exec cp {} "$work/corpus/" \;
fi
"$seed_writer" "$work/corpus" >/dev/null

inputs=("$work/corpus")
[ -d "$src/regressions/$name" ] && inputs+=("$src/regressions/$name")

# libFuzzer writes new inputs to the first directory only; the others are read.
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "${inputs[@]}" >"$work/log" 2>&1 || status=$?

tail -n 25 "$work/log"
shopt -s nullglob
artifacts=("$work"/artifacts/*)
if [ "$status" -ne 0 ] || [ ${#artifacts[@]} -gt 0 ]; then
    echo "fuzz target $name: FINDING (exit $status); full log: $work/log"
    for a in "${artifacts[@]}"; do
        echo "--- $(basename "$a") ($(stat -c %s "$a") bytes); keep it as" \
            "fuzz/regressions/$name/<short-name> so that the replay test runs it:"
        base64 "$a"
    done
    exit 1
fi
echo "fuzz target $name: no finding in ${seconds}s"
