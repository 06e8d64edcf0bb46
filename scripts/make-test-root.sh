#!/bin/sh
# Makes, once, a clean Debian 12 system to install the package into without
# touching this machine's own: debootstrap's minbase in DIR, plus the packages
# named, installed there with apt. Later calls only add what is missing, so DIR
# is a cache (keep it outside the source tree). Never start anything from DIR
# itself: copy it and use the copy.
# Usage: make-test-root.sh DIR [PACKAGE ...]   (as root)
set -eu
root=$1
shift
mirror=${RAVEN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

mkdir -p "$(dirname "$root")"
# Two test runs at once share one cache: the second waits for the first.
exec 9>"$root.lock"
flock 9

if [ ! -f "$root/.ravenhost-test-root" ]; then
    rm -rf --one-file-system "$root.new"
    trap 'rm -rf --one-file-system "$root.new"' EXIT
    debootstrap --variant=minbase bookworm "$root.new" "$mirror"
    # Package scripts must not start services in a root nobody boots.
    printf '#!/bin/sh\nexit 101\n' > "$root.new/usr/sbin/policy-rc.d"
    chmod 755 "$root.new/usr/sbin/policy-rc.d"
    touch "$root.new/.ravenhost-test-root"
    rm -rf --one-file-system "$root"
    mv "$root.new" "$root"
    trap - EXIT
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
