#!/usr/bin/env bash
# Builds the Debian packages from this tree, installing what the machine lacks first (the
# build tools, dpkg-dev for dpkg-shlibdeps and the build flags, lintian):
#   scripts/package.sh              build/packages/*.deb, lintian, then the packages' check
#   scripts/package.sh --no-check   the packages and lintian only
#   scripts/package.sh --apt        also `apt install` them into a fresh Debian 12 root
#                                   (debootstrap, root only), start the unit's command as the
#                                   unit would, and call it from another account in its group
#   scripts/package.sh --help       this text
# The packages: libquelt-touch2 (the two shared objects), libquelt-touch-dev (headers, CMake
# package, pkg-config files) and quelt-touch-tools (service, client, man pages, completion,
# systemd unit); packaging/debian.cmake says what each holds. The check unpacks them into a
# throwaway root (dpkg -x, nothing is installed on this machine) and builds and runs
# examples/consumer against what they hold (scripts/consumer.sh --prefix). Lintian errors
# fail the script, and so does a symbols file that differs from the libraries' exports
# (dpkg-gensymbols -c4); lintian's warnings are printed. QUELT_JOBS sets the build's
# parallelism (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

check=1
apt=0
for a in "$@"; do
    case "$a" in
    -h | --help)
        sed -n '2,17s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    --no-check) check=0 ;;
    --apt) apt=1 ;;
    *)
        echo "package.sh: unknown argument '$a' (try --help)" >&2
        exit 2
        ;;
    esac
done

. scripts/deps.sh
quelt_install_deps demo consumer package
if [ "$apt" = 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "package.sh: --apt needs root (debootstrap, chroot)" >&2; exit 1; }
    quelt_install_deps package_apt
fi
jobs=${QUELT_JOBS:-$(nproc)}
build=build/package
out=$PWD/build/packages

# The last commit's time dates the changelog, so one commit gives the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
# Debian's flags for package builds (optimisation, hardening, debug information that
# packaging strips), as dpkg-buildpackage would set them.
eval "$(dpkg-buildflags --export=sh)"

start=$SECONDS
# The system prefix: no RUNPATH, and the multiarch library directory.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUELT_BUILD_TESTS=OFF -DQUELT_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
mapfile -t debs < <(find "$out" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq 3 ] || { echo "package.sh: expected 3 packages, got ${#debs[@]}" >&2; exit 1; }
echo "package.sh: built in $((SECONDS - start))s:"
for deb in "${debs[@]}"; do
    printf '  %s  (%s)\n' "${deb#"$PWD"/}" "$(dpkg-deb -f "$deb" Depends)"
done

# Errors fail; warnings are shown for a person to judge.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || {
    echo "package.sh: lintian found errors" >&2
    exit 1
}

# The runtime package's symbols file lists exactly what its libraries export (-c4: a symbol
# missing from either side fails), as dpkg-gensymbols would check it in a Debian build.
symbols_check() {  # runtime .deb
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quelt-symbols.XXXXXX")
    local name
    name=$(dpkg-deb -f "$1" Package)
    mkdir -p "$dir/debian/$name"
    dpkg-deb -x "$1" "$dir/debian/$name"
    dpkg-deb -e "$1" "$dir/control"
    printf 'Source: quelt-touch\n\nPackage: %s\nArchitecture: any\n' "$name" >"$dir/debian/control"
    zcat "$dir/debian/$name/usr/share/doc/$name/changelog.gz" >"$dir/debian/changelog"
    local rc=0
    (cd "$dir" && dpkg-gensymbols -v"$(dpkg-deb -f "$1" Version)" -p"$name" -P"debian/$name" \
        -Icontrol/symbols -O/dev/null -c4) || rc=1
    rm -rf "$dir"
    return $rc
}
runtime_deb=$(printf '%s\n' "${debs[@]}" | grep '/libquelt-touch2_')
symbols_check "$runtime_deb" || {
    echo "package.sh: the symbols file does not match what the libraries export" >&2
    exit 1
}

[ "$check" = 1 ] || exit 0
root=$(mktemp -d "${TMPDIR:-/tmp}/quelt-packages.XXXXXX")
system=""
trap 'rm -rf "$root" ${system:+"$system"}' EXIT
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
# What the packages declare matches what they hold: the tools' RUNPATH-free binaries need
# the runtime package, and the development links point into it.
for f in "$root"/usr/bin/* "$root"/usr/lib/*/*.so.*; do
    if readelf -d "$f" | grep -qE 'R(UN)?PATH'; then
        echo "package.sh: $f has a RUNPATH" >&2
        exit 1
    fi
done
scripts/consumer.sh --prefix "$root/usr"
echo "package.sh: the packages in ${out#"$PWD"/} hold a working install"

[ "$apt" = 1 ] || exit 0
# A fresh minimal Debian 12 from the mirror this machine's apt uses, the packages installed
# into it by apt with their dependencies and maintainer scripts, then the service started as
# its unit starts it (its own account) and called.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "package.sh: no Debian mirror in this machine's apt sources" >&2; exit 1; }
system=$(mktemp -d "${TMPDIR:-/tmp}/quelt-debian.XXXXXX")
chmod 0755 "$system"  # its root directory, which every account of it must traverse
start=$SECONDS
debootstrap --variant=minbase bookworm "$system" "$mirror" >"$system.log" 2>&1 || {
    tail -n 20 "$system.log" >&2; rm -f "$system.log"; exit 1; }
rm -f "$system.log"
cp /etc/resolv.conf "$system/etc/resolv.conf"
mkdir "$system/tmp/packages"
cp "${debs[@]}" "$system/tmp/packages/"
chroot "$system" /bin/sh -ec '
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/packages/*.deb >/dev/null
    getent passwd quelt-touch >/dev/null && getent group quelt-touch >/dev/null
    unit=/lib/systemd/system/quelt-touch-service.service
    setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
    # What the manager does for the unit: its runtime and state directories, owned by its
    # account with the unit'"'"'s modes, the environment it sets, then ExecStart as written
    # (%S is the state directories'"'"' root) under User= and Group=.
    user=$(setting User)
    group=$(setting Group)
    install -d -m "$(setting RuntimeDirectoryMode)" -o "$user" -g "$group" \
        "/run/$(setting RuntimeDirectory)"
    install -d -m "$(setting StateDirectoryMode)" -o "$user" -g "$group" \
        "/var/lib/$(setting StateDirectory)"
    command=$(setting ExecStart | sed "s|%S|/var/lib|g")
    # A plain command, not a function: $! is then the service itself (setpriv and env exec
    # it), which SIGTERM must reach.
    setpriv --reuid="$user" --regid="$group" --init-groups env -i PATH=/usr/bin:/bin \
        RUNTIME_DIRECTORY="/run/$(setting RuntimeDirectory)" \
        STATE_DIRECTORY="/var/lib/$(setting StateDirectory)" \
        INVOCATION_ID=0123456789abcdef0123456789abcdef $command &
    service=$!
    trap "kill -TERM $service 2>/dev/null || true" EXIT
    # Clients of other accounts, with no setting of their own: one in the group, one not.
    useradd --no-create-home --groups "$group" member
    useradd --no-create-home outsider
    as() { who=$1; shift; setpriv --reuid="$who" --regid="$who" --init-groups \
               env -i PATH=/usr/bin:/bin "$@"; }
    as member quelt-touch wait --timeout 30
    [ "$(as member quelt-touch write 3 4 apt)" = 3 ]
    [ "$(as member quelt-touch read 3 4)" = apt ]
    if as outsider quelt-touch --timeout 5 read 3 4 >/dev/null 2>&1; then
        echo "package.sh: an account outside the group reached the service" >&2
        exit 1
    fi
    kill -TERM $service
    wait $service
    trap - EXIT
    [ -z "$(ls -A /run/quelt-binder)" ]
'
echo "package.sh: apt installed the packages into a fresh Debian 12 root, the service ran there" \
     "as its unit runs it, and a client of another account in its group called it" \
     "($((SECONDS - start))s)"
