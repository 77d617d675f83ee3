#!/usr/bin/env bash
# Installs the project into a temporary prefix (without the tests, so without GoogleTest) and
# builds examples/consumer against it with the compiler's default flags, as a project that
# uses the library would: once with find_package(QueltTouch), once with pkg-config. The
# client keeps RTTI on and uses it; the example service derives from BnQueltTouch and gets
# -fno-rtti from quelt::touch_service or the service's pkg-config file. Then runs the client
# against the example service and against the installed quelt-touch-service, and stops each
# with SIGTERM, which must leave nothing in the runtime directory.
#   scripts/consumer.sh                 install from this tree, then the checks
#   scripts/consumer.sh --prefix DIR    the checks against what is installed in DIR already
#                                       (scripts/package.sh hands it its unpacked packages)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelt_install_deps demo consumer

prefix=""
case "${1-}" in
"") ;;
--prefix)
    [ $# -eq 2 ] || { echo "usage: scripts/consumer.sh [--prefix DIR]" >&2; exit 2; }
    prefix=$(cd "$2" && pwd)
    ;;
*) echo "usage: scripts/consumer.sh [--prefix DIR]" >&2; exit 2 ;;
esac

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

if [ -z "$prefix" ]; then
    prefix=$work/prefix
    # Configured for the prefix it is installed in, which is not a system one: the tools and
    # the touch library find the runtime through RUNPATH $ORIGIN there.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_WERROR=ON \
          -DQUELT_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$build" -j "${QUELT_JOBS:-$(nproc)}"
    cmake --install "$build" >/dev/null
fi
# lib, or lib/<multiarch> where the prefix is a system one (as in the packages).
pc_file=$(find "$prefix/lib" -name libbinder_ndk.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc_file" ] || { echo "consumer.sh: no libbinder_ndk.pc under $prefix/lib" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pc_file")")
lib=${libdir#"$prefix"/}

for f in "$lib/libbinder_ndk.so" "$lib/vendor.quelt.hardware.touch-V2-ndk.so" \
         include/android/binder_ibinder.h include/android/binder_interface_utils.h \
         include/aidl/vendor/quelt/hardware/touch/IQueltTouch.h \
         include/aidl/vendor/quelt/hardware/touch/BnQueltTouch.h \
         "$lib/cmake/QueltTouch/QueltTouchConfig.cmake" "$lib/pkgconfig/libbinder_ndk.pc" \
         "$lib/pkgconfig/vendor.quelt.hardware.touch-V2-ndk.pc" \
         "$lib/pkgconfig/vendor.quelt.hardware.touch-V2-ndk-service.pc" \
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
# Installed under a system prefix the tools carry no RUNPATH and the dynamic loader's paths
# find the libraries; unpacked elsewhere, as here, it is told where they are.
case "$prefix" in
/usr | /usr/local) ;;
*) export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} ;;
esac

cmake -S examples/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer"

# The same programs without CMake, from the pkg-config files alone.
export PKG_CONFIG_PATH=$libdir/pkgconfig
touch_pc=vendor.quelt.hardware.touch-V2-ndk
version=$(pkg-config --modversion "$touch_pc")
for pc in libbinder_ndk "$touch_pc-service"; do
    [ "$version" = "$(pkg-config --modversion "$pc")" ] || {
        echo "consumer.sh: the pkg-config files disagree on the version" >&2; exit 1; }
done
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -o "$work/touch-consumer-pc" examples/consumer/client.cpp \
    $(pkg-config --cflags --libs "$touch_pc") -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/touch-example-service-pc" examples/consumer/service.cpp \
    $(pkg-config --cflags --libs "$touch_pc-service") -Wl,-rpath,"$libdir"
# A service compiled with the client's flags, RTTI on, stops at BnQueltTouch.h with its
# message rather than at the link.
# shellcheck disable=SC2046
if c++ -std=c++17 -fsyntax-only examples/consumer/service.cpp \
       $(pkg-config --cflags "$touch_pc") 2>"$work/rtti.log" ||
    ! grep -q 'BnQueltTouch.h: compile code that derives' "$work/rtti.log"; then
    echo "consumer.sh: a service built with RTTI on did not stop at BnQueltTouch.h:" >&2
    cat "$work/rtti.log" >&2
    exit 1
fi
echo "pkg-config: $touch_pc $version builds a client and a service"

export QUELT_BINDER_DIR=$work/run
mkdir "$QUELT_BINDER_DIR"

stop_service() {  # what
    kill -TERM "$service_pid"
    local rc=0
    wait "$service_pid" || rc=$?
    service_pid=""
    [ "$rc" -eq 0 ] || { echo "consumer.sh: $1 exited $rc on SIGTERM" >&2; exit 1; }
    if [ -n "$(ls -A "$QUELT_BINDER_DIR")" ]; then
        echo "consumer.sh: the stopped $1 left $(ls -A "$QUELT_BINDER_DIR")" >&2
        exit 1
    fi
}

"$work/consumer/touch-example-service" example &
service_pid=$!
"$prefix/bin/quelt-touch" --instance example wait --timeout 30
"$work/consumer/touch-consumer" example
"$work/touch-consumer-pc" example
stop_service touch-example-service

"$work/touch-example-service-pc" example-pc &
service_pid=$!
"$prefix/bin/quelt-touch" --instance example-pc wait --timeout 30
"$work/consumer/touch-consumer" example-pc
stop_service "the pkg-config build of touch-example-service"

"$prefix/bin/quelt-touch-service" --instance consumer &
service_pid=$!
"$prefix/bin/quelt-touch" --instance consumer wait --timeout 30
"$work/consumer/touch-consumer" consumer
stop_service quelt-touch-service
echo "consumer built and ran against the installed package"
