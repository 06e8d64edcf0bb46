#!/bin/sh
# Runs the staged stack from DIST in the foreground.
set -eu
dist=$1
if [ ! -x "$dist/ravenhost" ]; then
    echo "run directory staged in $dist (no host binary built yet)"
    exit 0
fi
exec "$dist/ravenhost" --run-dir "$dist"
