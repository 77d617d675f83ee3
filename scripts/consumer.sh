#!/usr/bin/env bash
# Installs the project into a temporary prefix and builds examples/consumer against it with
# find_package(QueltTouch), as a project that uses the library would; then runs the consumer
# on its own and against the installed quelt-touch-service.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelt_install_deps

build=build/consumer-install
work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-consumer.XXXXXX")
service_pid=""
cleanup() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_WERROR=ON \
      -DQUELT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in lib/libbinder_ndk.so lib/vendor.quelt.hardware.touch-V2-ndk.so \
         include/android/binder_ibinder.h include/android/binder_interface_utils.h \
         include/aidl/vendor/quelt/hardware/touch/IQueltTouch.h \
         include/aidl/vendor/quelt/hardware/touch/BnQueltTouch.h \
         lib/cmake/QueltTouch/QueltTouchConfig.cmake bin/quelt-touch bin/quelt-touch-service; do
    [ -e "$prefix/$f" ] || { echo "consumer.sh: $f was not installed" >&2; exit 1; }
done
# The runtime's internals stay out of the prefix.
if [ -e "$prefix/include/binder_host" ] || find "$prefix/include" -name 'remote.h' | grep -q .; then
    echo "consumer.sh: internal headers were installed" >&2
    exit 1
fi

cmake -S examples/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer"
"$work/consumer/touch-consumer"

export QUELT_BINDER_DIR=$work/run
mkdir "$QUELT_BINDER_DIR"
"$prefix/bin/quelt-touch-service" --instance consumer &
service_pid=$!
"$prefix/bin/quelt-touch" --instance consumer wait --timeout 30
"$work/consumer/touch-consumer" consumer
echo "consumer built and ran against the installed package"
