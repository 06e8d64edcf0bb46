#!/bin/sh
# Stages the plug-in's data folder: config.ini with fresh random secrets,
# data.db from the schema, the PostgreSQL schema for a shared link table and
# the two page templates. Nothing an operator may have changed is overwritten.
# Usage: stage.sh SOURCE_DIR DIST_DIR
set -eu
src=$1/plugins/linkwisp
folder=$2/plugins/Linkwisp
mkdir -p "$folder/web" "$folder/log"

if [ ! -f "$folder/config.ini" ]; then
    super=$(openssl rand -hex 8)
    store=$(openssl rand -hex 12)
    # Private from its first byte: the secrets are in it before any chmod.
    rm -f "$folder/config.ini.tmp"
    (umask 077 && sed -e "s/@SUPER_PASSWORD@/$super/" -e "s/@STORE_PASSWORD@/$store/" -e 's/\r*$/\r/' \
        "$src/config.ini" > "$folder/config.ini.tmp")
    chmod 600 "$folder/config.ini.tmp"
    mv "$folder/config.ini.tmp" "$folder/config.ini"
fi

if [ ! -f "$folder/data.db" ]; then
    # The key hashes are nobody else's business.
    (umask 077 && sqlite3 "$folder/data.db.tmp" < "$src/schema.sql")
    mv "$folder/data.db.tmp" "$folder/data.db"
fi

# For an operator moving to a shared table: psql "$URL" -f schema-postgresql.sql
[ -f "$folder/schema-postgresql.sql" ] || cp "$src/schema-postgresql.sql" "$folder/schema-postgresql.sql"

for page in res-normal.html res-creat-success.html; do
    [ -f "$folder/web/$page" ] || cp "$src/web/$page" "$folder/web/$page"
done
exit 0
