#!/bin/sh
# Takes the entry of /opt itself out of a built package's data archive. base-files
# makes /opt without listing it, so a package that lists it is its last owner
# and dpkg deletes the (then empty) /opt when that package is purged; with
# only /opt/ravenhost and below listed, the system keeps its /opt.
# Usage: keep-opt.sh PACKAGE.deb
set -eu
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ar x "$deb"
[ -f data.tar.gz ] || { echo "keep-opt: $deb has no data.tar.gz" >&2; exit 1; }
# Every member copied as it is, in order, but ./opt/ (GNU tar's --delete
# mangles the archives CPack writes).
python3 - <<'PY'
import tarfile
with tarfile.open("data.tar.gz") as src, \
        tarfile.open("data.new.tar.gz", "w:gz", format=tarfile.GNU_FORMAT, compresslevel=9) as dst:
    kept = 0
    for member in src:
        if member.name in ("./opt", "./opt/"):
            continue
        dst.addfile(member, src.extractfile(member) if member.isfile() else None)
        kept += member.name.startswith("./opt/ravenhost")
    assert kept, "no ./opt/ravenhost in the package"
PY
mv data.new.tar.gz data.tar.gz
# The members in the order dpkg requires; D: no time stamps or owners.
ar rcD new.deb debian-binary control.tar.* data.tar.gz
dpkg-deb --info new.deb >/dev/null
mv new.deb "$deb"
