#!/usr/bin/env bash
# Installs the project into a temporary prefix (without the tests, so without GoogleTest) and
# builds examples/consumer against it with the compiler's default flags, as a project that
# uses the library would: once with find_package(QueltTouch), once with pkg-config. Then
# runs the consumer on its own and against the installed quelt-touch-service, and stops the
# service with SIGTERM, which must leave nothing in the runtime directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelt_install_deps demo consumer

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
         lib/cmake/QueltTouch/QueltTouchConfig.cmake lib/pkgconfig/libbinder_ndk.pc \
         lib/pkgconfig/vendor.quelt.hardware.touch-V2-ndk.pc \
         bin/quelt-touch bin/quelt-touch-service; do
    [ -e "$prefix/$f" ] || { echo "consumer.sh: $f was not installed" >&2; exit 1; }
done
# The runtime's internals stay out of the prefix; of the host-only header directory only
# what a service needs for a clean exit is installed.
if [ "$(ls "$prefix/include/binder_host")" != binder_host_service.h ] ||
    find "$prefix/include" -name 'remote.h' | grep -q .; then
    echo "consumer.sh: internal headers were installed" >&2
    exit 1
fi

cmake -S examples/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer"
"$work/consumer/touch-consumer"

# The same program without CMake, from the pkg-config files alone.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
touch_pc=vendor.quelt.hardware.touch-V2-ndk
version=$(pkg-config --modversion "$touch_pc")
[ "$version" = "$(pkg-config --modversion libbinder_ndk)" ] || {
    echo "consumer.sh: the two pkg-config files disagree on the version" >&2; exit 1; }
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -o "$work/touch-consumer-pc" examples/consumer/main.cpp \
    $(pkg-config --cflags --libs "$touch_pc") -Wl,-rpath,"$prefix/lib"
"$work/touch-consumer-pc"
echo "pkg-config: $touch_pc $version builds and runs"

export QUELT_BINDER_DIR=$work/run
mkdir "$QUELT_BINDER_DIR"
"$prefix/bin/quelt-touch-service" --instance consumer &
service_pid=$!
"$prefix/bin/quelt-touch" --instance consumer wait --timeout 30
"$work/consumer/touch-consumer" consumer
kill -TERM "$service_pid"
rc=0
wait "$service_pid" || rc=$?
service_pid=""
[ "$rc" -eq 0 ] || { echo "consumer.sh: the service exited $rc on SIGTERM" >&2; exit 1; }
if [ -n "$(ls -A "$QUELT_BINDER_DIR")" ]; then
    echo "consumer.sh: the stopped service left $(ls -A "$QUELT_BINDER_DIR")" >&2
    exit 1
fi
echo "consumer built and ran against the installed package"
