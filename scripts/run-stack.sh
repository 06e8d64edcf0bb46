#!/bin/sh
# Runs the staged stack from DIST in the foreground: devstore in the
# background, the host in front. Ctrl-C reaches the host (the full-screen
# console asks first); when the host ends, devstore is stopped with it.
set -eu
dist=$1
if [ ! -x "$dist/ravenhost" ]; then
    echo "run directory staged in $dist (no host binary built yet)"
    exit 0
fi
plugin_config=$dist/plugins/Linkwisp/config.ini
if [ ! -x "$dist/devstore" ] || [ ! -f "$plugin_config" ]; then
    exec "$dist/ravenhost" --run-dir "$dist"
fi

# The local cloud-store stand-in the staged Linkwisp settings point at.
log=$dist/log/devstore.log
: >"$log"
"$dist/devstore" --config "$plugin_config" --run-dir "$dist" >>"$log" 2>&1 &
devstore_pid=$!
stop_devstore() {
    kill "$devstore_pid" 2>/dev/null || true
    wait "$devstore_pid" 2>/dev/null || true
}
trap stop_devstore EXIT
# The shell only notes Ctrl-C here; the host decides whether to end.
trap : INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Wait for devstore's "listening" line or its error line ("devstore: ...").
ready=$(timeout 30 tail -n +1 -f "$log" | grep -m 1 -e '^devstore listening on' -e '^devstore: ' || true)
case $ready in "devstore listening on "*) ;; *) ready= ;; esac
if [ -z "$ready" ]; then
    echo "devstore did not start; its output ($log):" >&2
    cat "$log" >&2
    exit 1
fi
store=$(printf '%s\n' "$ready" | sed -n 's/^devstore listening on \(http:[^ ]*\).*/\1/p')
echo "$ready"
echo
echo "  Linkwisp create form:  $store/form/creat"
echo "  Linkwisp set form:     $store/form/set"
echo "  authorisation codes:   superPassword in $plugin_config"
echo
echo "Starting ravenhost (Ctrl-C stops it and devstore)..."

status=0
"$dist/ravenhost" --run-dir "$dist" || status=$?
exit "$status"
