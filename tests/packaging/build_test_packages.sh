#!/bin/sh
# Packs this build tree twice with CPack, as VERSION+test1 and VERSION+test2,
# so that the package tests can install one and upgrade to the other; each
# run gives ravenhost-N.deb and ravenhost-dev-N.deb.
# Usage: build_test_packages.sh BUILD_DIR OUT_DIR VERSION
set -eu
build=$1
out=$2
version=$3

rm -rf "$out"
mkdir -p "$out"
for n in 1 2; do
    RAVEN_DEB_VERSION="$version+test$n" cpack -G DEB --config "$build/CPackConfig.cmake" \
        -B "$out/pack$n" > "$out/cpack$n.log" 2>&1 || { cat "$out/cpack$n.log"; exit 1; }
    mv "$out/pack$n"/ravenhost_*.deb "$out/ravenhost-$n.deb"
    mv "$out/pack$n"/ravenhost-dev_*.deb "$out/ravenhost-dev-$n.deb"
    rm -rf "$out/pack$n"
    for deb in "$out/ravenhost-$n.deb" "$out/ravenhost-dev-$n.deb"; do
        [ "$(dpkg-deb -f "$deb" Version)" = "$version+test$n" ]
    done
done
echo "built ravenhost-{1,2}.deb and ravenhost-dev-{1,2}.deb in $out"
