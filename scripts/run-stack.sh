#!/bin/sh
# Runs the staged stack from DIST in the foreground.
set -eu
dist=$1
if [ ! -x "$dist/ravenhost" ]; then
    echo "run directory staged in $dist (no host binary built yet)"
    exit 0
fi
# The local cloud-store stand-in the staged Linkwisp settings point at; it ends with the host.
if [ -x "$dist/devstore" ] && [ -f "$dist/plugins/Linkwisp/config.ini" ]; then
    "$dist/devstore" --config "$dist/plugins/Linkwisp/config.ini" --run-dir "$dist" \
        >"$dist/log/devstore.log" 2>&1 &
    devstore_pid=$!
    trap 'kill "$devstore_pid" 2>/dev/null || true' EXIT INT TERM
    "$dist/ravenhost" --run-dir "$dist"
    exit $?
fi
exec "$dist/ravenhost" --run-dir "$dist"
