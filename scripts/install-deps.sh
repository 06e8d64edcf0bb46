#!/bin/sh
# Installs the Debian packages the build, the tests and the run need.
# Idempotent: asks apt only for what dpkg does not already report installed.
# Usage: install-deps.sh [extra-package ...]
#        install-deps.sh --list [extra-package ...]   prints the packages, installs nothing
#        (how `make check-debian13` fills its Debian 13 root with the same list)
set -eu
list=false
if [ "${1:-}" = "--list" ]; then
    list=true
    shift
fi

PACKAGES="build-essential cmake pkg-config openssl sqlite3 python3
libboost-dev libssl-dev libsqlite3-dev libpq-dev postgresql libcurl4-openssl-dev haproxy
libncurses-dev tmux libgtest-dev libgmock-dev libbenchmark-dev
python3-websockets debootstrap lintian prometheus-cpp-dev prometheus
libnghttp2-dev nghttp2-client python3-h2 curl $*"

if $list; then
    # shellcheck disable=SC2086
    echo $PACKAGES
    exit 0
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
        echo "install-deps: missing packages:$missing (run as root to install)" >&2
        exit 1
    fi
else
    SUDO=""
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
