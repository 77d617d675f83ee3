#!/usr/bin/env bash
# What each script needs from the machine, and the installs of what is missing (Debian 12
# packages through apt-get; root, or sudo, only for that). Sourced by the other scripts:
#   quelt_install_deps demo test      the packages of those jobs, installed when missing
#   quelt_install_optional PACKAGE... installed only if that upgrades nothing installed
# Run on its own, `scripts/deps.sh JOB...` installs for those jobs (default: all).
#
# QUELT_NO_INSTALL=1 installs nothing and names what is missing instead; on a machine
# without dpkg and apt-get nothing is installed either, and the build says what it lacks.
set -euo pipefail

# The jobs and their packages. Each job needs the ones before it in its script's list.
QUELT_DEPS_demo=(g++ cmake ninja-build)                                    # build the tools
QUELT_DEPS_consumer=(pkg-config)                                           # the install check
QUELT_DEPS_package=(dpkg-dev file lintian)                                 # Debian packages
QUELT_DEPS_package_apt=(debootstrap)                                       # package.sh --apt
QUELT_DEPS_test=(clang libclang-rt-14-dev libgtest-dev libgmock-dev)       # the suite, sanitizers
QUELT_DEPS_ci=(valgrind)                                                   # memcheck step
QUELT_DEPS_arm64=(g++-aarch64-linux-gnu qemu-user file)                    # the arm64 job
QUELT_DEPS_bench=(libbenchmark-dev python3)                                # benchmarks, report
QUELT_DEPS_bench_loaded=(stress-ng)                                        # bench.sh --loaded
# The benchmarks' peers, each group reporting itself skipped without its own: D-Bus (sd-bus
# and the daemon), Cap'n Proto RPC (library and schema compiler), gRPC (libraries and both
# code generators); and perf, which counts the system calls of the report's table.
QUELT_DEPS_bench_peers=(linux-perf pkg-config libsystemd-dev dbus-daemon
                        libcapnp-dev capnproto
                        libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)

quelt_missing_packages() {  # package... -> the ones not installed, on stdout
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            echo "$p"
    done
}

quelt_can_install() {  # true when this machine installs through dpkg and apt-get
    command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1
}

quelt_apt() {
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || {
            echo "deps: installing needs root or sudo: run as root, install by hand, or set" \
                 "QUELT_NO_INSTALL=1" >&2
            return 1
        }
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

quelt_apt_updated=0
quelt_apt_update() {
    [ "$quelt_apt_updated" = 1 ] && return 0
    quelt_apt update -qq
    quelt_apt_updated=1
}

quelt_install_deps() {  # job...
    local job wanted=() missing=()
    for job in "$@"; do
        local -n list="QUELT_DEPS_$job"
        wanted+=("${list[@]}")
        unset -n list
    done
    if ! quelt_can_install; then
        echo "deps: no dpkg/apt-get here; not installing. Needed for $*: ${wanted[*]}" \
             "(or their counterparts on this system)" >&2
        return 0
    fi
    mapfile -t missing < <(quelt_missing_packages "${wanted[@]}" | sort -u)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "${QUELT_NO_INSTALL:-0}" = 1 ]; then
        echo "deps: QUELT_NO_INSTALL=1, not installing what $* needs: ${missing[*]}" >&2
        return 0
    fi
    echo "deps: installing for $*: ${missing[*]}" >&2
    quelt_apt_update
    quelt_apt install -y -qq --no-install-recommends "${missing[@]}"
}

# Installs each package unless that would upgrade a package already installed: a package the
# project only benefits from must not change the rest of the machine (libsystemd-dev, for
# one, pulls in a newer systemd when the mirror has one).
quelt_install_optional() {  # package...
    quelt_can_install || return 0
    local p missing=()
    mapfile -t missing < <(quelt_missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "${QUELT_NO_INSTALL:-0}" = 1 ]; then
        echo "deps: QUELT_NO_INSTALL=1, not installing the optional ${missing[*]}" >&2
        return 0
    fi
    quelt_apt_update || return 0
    for p in "${missing[@]}"; do
        local upgrades
        # "Inst NAME [OLD] (NEW ...)": an installed package replaced by a newer one.
        upgrades=$(apt-get -s install --no-install-recommends "$p" 2>/dev/null |
                   sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ')
        if [ -n "$upgrades" ]; then
            echo "deps: skipping optional $p: installing it would upgrade ${upgrades% }" >&2
            continue
        fi
        echo "deps: installing optional $p" >&2
        quelt_apt install -y -qq --no-install-recommends "$p" ||
            echo "deps: optional $p was not installed" >&2
    done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ $# -eq 0 ]; then set -- demo consumer package test ci bench; fi
    quelt_install_deps "$@"
    case " $* " in *" bench "*) quelt_install_optional "${QUELT_DEPS_bench_peers[@]}" ;; esac
fi

quelt_usage() {  # script -> its leading comment block, the text of its --help
    sed -n '2,${/^#/!q;s/^# \{0,1\}//p}' "$1"
}
