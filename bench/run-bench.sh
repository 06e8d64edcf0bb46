#!/bin/sh
# Side-by-side HTTP benchmark on loopback: ravenhost and nginx (a `return 200`
# location), both driven by wrk with keep-alive GETs of the heartbeat; then the
# WebSocket echo against a raw TCP echo of the same sizes.
# Usage: bench/run-bench.sh BUILD_DIR DIST_DIR   (make bench)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dist=$2
DURATION=${BENCH_SECONDS:-10}
CONNS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-$(nproc)}

"$src/scripts/install-deps.sh" nginx wrk
cmake --build "$build" --target ws_bench >/dev/null

work=$(mktemp -d /tmp/raven-bench-XXXXXX)
host_pid=""; nginx_pid=""
cleanup() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port: up to 30 s for a listener
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 60 ] && { echo "bench: nothing listens on $1" >&2; exit 1; }
        sleep 0.5
    done
}

# The host, in a run directory of its own (plain console, no plug-ins).
hport=$(free_port); hsport=$(free_port)
mkdir -p "$work/host"
cp -r "$dist/ssl-cert" "$work/host/"
printf '[sys]\r\nport_http=%s\r\nport_https=%s\r\nbind_ip=127.0.0.1\r\nprotectOneMax=0\r\npublicIp_url=\r\n' \
    "$hport" "$hsport" > "$work/host/config.ini"
"$dist/ravenhost" --run-dir "$work/host" --console plain < /dev/null > "$work/host.out" 2>&1 &
host_pid=$!
wait_port "$hport"

# nginx with the same number of workers as the host has engine threads.
nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$nport;
        location /api/this/heart { return 200 "1"; }
    }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_port "$nport"

run_wrk() {  # url -> "rps p99"
    out=$(wrk -t "$THREADS" -c "$CONNS" -d "${DURATION}s" --latency "$1")
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    echo "$rps $p99"
}

echo "HTTP keep-alive GET of the heartbeat: wrk -t$THREADS -c$CONNS -d${DURATION}s, $THREADS worker threads each"
set -- $(run_wrk "http://127.0.0.1:$hport/api/this/heart"); host_rps=$1; host_p99=$2
set -- $(run_wrk "http://127.0.0.1:$nport/api/this/heart"); nginx_rps=$1; nginx_p99=$2
printf '  %-10s %12s req/s   p99 %s\n' ravenhost "$host_rps" "$host_p99" nginx "$nginx_rps" "$nginx_p99"
awk -v h="$host_rps" -v n="$nginx_rps" 'BEGIN { printf "  ratio host/nginx: %.2f\n", h / n }'

echo "WebSocket echo (${DURATION}s each; raw TCP echo of the same sizes as the machine's limit)"
for spec in "64 100" "65536 16"; do
    set -- $spec
    ws=$("$build/bench/ws_bench" --url "127.0.0.1:$hport" --size "$1" --connections "$2" --seconds "$DURATION")
    tcp=$("$build/bench/ws_bench" --raw --size "$1" --connections "$2" --seconds "$DURATION")
    printf '  %6s bytes x %3s conns: ravenhost %-28s raw tcp %s\n' "$1" "$2" "$ws" "$tcp"
done
