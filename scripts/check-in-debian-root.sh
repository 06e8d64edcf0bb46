#!/bin/sh
# Builds this tree and runs its suite in a clean root of another Debian
# release (trixie, Debian 13, unless told): the next compiler, Boost, OpenSSL
# and PostgreSQL, without touching this machine's own. The root is a cache
# made once by make-test-root.sh with install-deps.sh's own package list (in
# /var/cache/ravenhost-test/SUITE, or RAVEN_CHECK_ROOT); each run works in a
# throw-away overlay of it, so the cache stays as apt left it. Into the
# overlay go the tracked and new files of the working tree (not the host's
# build directories), then a RelWithDebInfo build with -Werror (unsanitized:
# `make test` and `make tsan` sanitize, this one is about the newer system)
# and ctest.
# RAVEN_CHECK_BUILD names a host directory to keep the build in between runs
# (an incremental build); otherwise it goes with the overlay. RAVEN_CHECK_TESTS
# (a ctest -R pattern) runs only those tests.
# Usage: check-in-debian-root.sh [SUITE]   (as root; JOBS sets the parallelism, 2 unless told)
set -eu
suite=${1:-trixie}
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${RAVEN_CHECK_ROOT:-/var/cache/ravenhost-test/$suite}
jobs=${JOBS:-2}
# deb_install_upgrade_purge debootstraps a Debian 12 root of its own and
# chroots into it: a root in a root, minutes of download every run, and a
# test of the package on Debian 12, which `make test` on the host runs.
# The browser test skips itself: there is no chromium in the root.
exclude='^deb_install_upgrade_purge$'

if [ "$(id -u)" -ne 0 ]; then
    echo "check-in-debian-root: needs root (debootstrap, mount, chroot)" >&2
    exit 1
fi

seconds() { date +%s; }
t_start=$(seconds)
# shellcheck disable=SC2046
RAVEN_DEBIAN_SUITE=$suite "$here/scripts/make-test-root.sh" "$cache" $("$here/scripts/install-deps.sh" --list ninja-build)
t_root=$(seconds)
# A later make-test-root.sh adding packages waits until this run is done:
# the overlay's lower layer must not change under it.
exec 9>"$cache.lock"
flock -s 9

work=$(mktemp -d "/var/tmp/ravenhost-check-$suite.XXXXXX")
root=$work/root
mounts=""
cleanup() {
    # Servers the tests left behind (PostgreSQL's watchers) hold the mounts.
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
    done
    for m in $mounts; do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# Mounted last, unmounted first.
mount_in() {
    target=$root$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts="$target $mounts"
}

mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mounts=$root
mount_in /proc -t proc proc
mount_in /sys --bind /sys
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777 shm   # PostgreSQL's shared memory
if [ -n "${RAVEN_CHECK_BUILD:-}" ]; then
    mkdir -p "$RAVEN_CHECK_BUILD"
    mount_in /build --bind "$RAVEN_CHECK_BUILD"
fi

mkdir -p "$root/src"
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$root/src"
# The root shares this machine's network and host name.
cp /etc/resolv.conf /etc/hosts /etc/hostname "$root/etc/"

echo "check-in-debian-root: $(cat "$root/etc/debian_version"), $(chroot "$root" gcc --version | head -1)"
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb "$@"
}
# -Werror, so what the newer compiler finds in our code fails the check; but
# GCC 14 at -O2 warns of null dereferences inside Boost 1.83's own inlined
# Asio (io_context's executor comparison, the scheduler's thread info),
# which no change here can silence: those stay warnings.
in_root cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEN_WERROR=ON \
    -DCMAKE_CXX_FLAGS=-Wno-error=null-dereference -DRAVEN_DIST_DIR=/build/dist
# Past the first failure: one run lists everything the newer system breaks.
in_root cmake --build /build -j "$jobs" -- -k 0
t_build=$(seconds)
status=0
in_root ctest --test-dir /build --output-on-failure -j "$jobs" --timeout 600 -E "$exclude" \
    ${RAVEN_CHECK_TESTS:+-R "$RAVEN_CHECK_TESTS"} || status=$?
t_tests=$(seconds)

echo "check-in-debian-root: $suite root $((t_root - t_start)) s, build $((t_build - t_root)) s," \
     "tests $((t_tests - t_build)) s"
exit $status
