#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when they are missing.
# Sourced by the other scripts; safe to run again.
set -euo pipefail

QUELT_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
                libbenchmark-dev pkg-config libsystemd-dev dbus-daemon)

quelt_install_deps() {
    local missing=()
    for p in "${QUELT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    quelt_install_deps
fi
