#!/bin/sh
# Stages the run directory beside the built binaries: settings, certificates,
# log folder and the plug-ins' data folders. What an operator may have changed
# (config.ini files, data.db, certificates) is created only when missing.
# Usage: stage-dist.sh SOURCE_DIR DIST_DIR
set -eu
src=$1
dist=$2
mkdir -p "$dist/log" "$dist/plugins"

# Settings are CR LF like every file the programs write, and private: they
# hold key passwords.
if [ ! -f "$dist/config.ini" ]; then
    rm -f "$dist/config.ini.tmp"
    (umask 077 && sed -e 's/\r*$/\r/' "$src/config/config.ini" > "$dist/config.ini.tmp")
    chmod 600 "$dist/config.ini.tmp"
    mv "$dist/config.ini.tmp" "$dist/config.ini"
fi
"$src/scripts/make-dev-certs.sh" "$dist/ssl-cert"

# Each plug-in may ship a stage.sh that fills its data folder.
for stage in "$src"/plugins/*/stage.sh; do
    [ -x "$stage" ] && "$stage" "$src" "$dist"
done
exit 0
