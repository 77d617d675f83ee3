#!/usr/bin/env bash
# The touch service and its client in one command: installs what the machine lacks to build
# them (a C++ compiler, CMake and Ninja; QUELT_NO_INSTALL=1 skips that), builds the two
# tools, starts quelt-touch-service in the background on a private runtime directory, runs
# quelt-touch through all nine operations and dump, and stops the service again (SIGTERM,
# after which it has withdrawn its socket), also when a step fails.
#   scripts/demo.sh                 install, build (default preset), run
#   scripts/demo.sh --bin-dir DIR   run the tools already built in DIR; no install, no build
set -euo pipefail
cd "$(dirname "$0")/.."

bin_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --bin-dir) [ $# -ge 2 ] || { echo "demo.sh: --bin-dir needs a value" >&2; exit 2; }
                   bin_dir=$2; shift 2 ;;
        --bin-dir=*) bin_dir=${1#--bin-dir=}; shift ;;
        -h|--help) . scripts/deps.sh; quelt_usage "$0"; exit 0 ;;
        *) echo "demo.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done

if [ -z "$bin_dir" ]; then
    . scripts/deps.sh
    quelt_install_deps demo
    cmake --preset default >/dev/null
    cmake --build --preset default --target quelt-touch-service quelt-touch
    bin_dir=build/default/tools
fi
service=$bin_dir/quelt-touch-service
client=$bin_dir/quelt-touch
for tool in "$service" "$client"; do
    [ -x "$tool" ] || { echo "demo.sh: $tool is not built" >&2; exit 1; }
done

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/quelt-demo.XXXXXX")
service_pid=""
service_rc=0
stop_service() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        service_rc=0
        wait "$service_pid" 2>/dev/null || service_rc=$?
        service_pid=""
    fi
}
trap 'stop_service; rm -rf "$run_dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export QUELT_BINDER_DIR=$run_dir

step() {
    printf '\n$ quelt-touch'
    printf ' %q' "$@"
    printf '\n'
    "$client" "$@"
}

echo "runtime directory: $run_dir"
"$service" &
service_pid=$!
"$client" wait --timeout 30

step version
step hash
step initialize
step supported 0 0
step read 0 0
step supported 7 3
step write 7 3 "glove mode on"
step supported 7 3
step read 7 3
step write-oneway 7 3 "glove mode off"
step read 7 3
step write-bt 0 0 "stylus 00:1A:7D:DA:71:13"
step notify 1 "palm rejected" 1700000000000 120 80 3

printf '\n# a call that fails prints its status on stderr and exits 1:'
rc=0
step read 9 9 || rc=$?
[ "$rc" -eq 1 ] || { echo "demo.sh: expected 'read 9 9' to fail with 1, got $rc" >&2; exit 1; }

step dump

stop_service
[ "$service_rc" -eq 0 ] || { echo "demo.sh: the service exited $service_rc on SIGTERM" >&2; exit 1; }
[ -z "$(ls -A "$run_dir")" ] || { echo "demo.sh: the service left $(ls -A "$run_dir")" >&2; exit 1; }
printf '\nservice stopped and withdrawn; demo finished\n'
