#!/bin/sh
# Makes, once, a clean Debian system to build or install in without touching
# this machine's own: debootstrap's minbase of RAVEN_DEBIAN_SUITE (bookworm,
# Debian 12, unless told; trixie is Debian 13) in DIR, plus the packages named,
# installed there with apt. Later calls only add what is missing, so DIR is a
# cache (keep it outside the source tree, one per suite). Never start anything
# from DIR itself: use a copy or an overlay of it.
# Usage: [RAVEN_DEBIAN_SUITE=trixie] make-test-root.sh DIR [PACKAGE ...]   (as root)
set -eu
root=$1
shift
mirror=${RAVEN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=${RAVEN_DEBIAN_SUITE:-bookworm}
marker="$root/.ravenhost-test-root"

mkdir -p "$(dirname "$root")"
# Two test runs at once share one cache: the second waits for the first.
exec 9>"$root.lock"
flock 9

if [ ! -f "$marker" ]; then
    rm -rf --one-file-system "$root.new"
    trap 'rm -rf --one-file-system "$root.new"' EXIT
    debootstrap --variant=minbase "$suite" "$root.new" "$mirror"
    # Package scripts must not start services in a root nobody boots.
    printf '#!/bin/sh\nexit 101\n' > "$root.new/usr/sbin/policy-rc.d"
    chmod 755 "$root.new/usr/sbin/policy-rc.d"
    echo "$suite" > "$root.new/.ravenhost-test-root"
    rm -rf --one-file-system "$root"
    mv "$root.new" "$root"
    trap - EXIT
fi
# A root made before the marker named its suite is a bookworm one.
made=$(cat "$marker")
if [ "${made:-bookworm}" != "$suite" ]; then
    echo "make-test-root: $root holds ${made:-bookworm}, not $suite; give each suite its own DIR" >&2
    exit 1
fi

missing=""
for p in "$@"; do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "make-test-root: installing$missing into $root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
export DEBIAN_FRONTEND=noninteractive
chroot "$root" apt-get update -qq
# shellcheck disable=SC2086
chroot "$root" apt-get install -y -qq --no-install-recommends $missing
chroot "$root" apt-get clean
