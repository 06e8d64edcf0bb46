#!/bin/sh
# Stages the run directory beside the built binaries: settings, certificates,
# log folder and the plug-ins' data folders. What an operator may have changed
# (config.ini files, data.db, certificates) is created only when missing.
# Usage: stage-dist.sh SOURCE_DIR DIST_DIR
set -eu
src=$1
dist=$2
mkdir -p "$dist/log" "$dist/plugins"

[ -f "$dist/config.ini" ] || cp "$src/config/config.ini" "$dist/config.ini"
"$src/scripts/make-dev-certs.sh" "$dist/ssl-cert"

# Each plug-in may ship a stage.sh that fills its data folder.
for stage in "$src"/plugins/*/stage.sh; do
    [ -x "$stage" ] && "$stage" "$src" "$dist"
done
exit 0
