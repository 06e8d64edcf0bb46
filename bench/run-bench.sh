#!/bin/bash
# Side-by-side benchmarks on loopback: ravenhost against nginx (and against a
# raw TCP echo for WebSocket), both started here, driven by the same client
# with the same settings, each figure taken BENCH_RUNS times (median). Prints
# one table: figure | ravenhost | reference | ratio | goal | met, and writes it
# with the core count and the commit to BUILD_DIR/bench-results.md.
# Usage: bench/run-bench.sh BUILD_DIR DIST_DIR   (make bench)
# Settings (environment): BENCH_RUNS (3), BENCH_SECONDS per run (10),
# BENCH_TURNS: the pairs of short turns a run of the wrk rows is cut into
# (5, each BENCH_SECONDS / BENCH_TURNS long),
# BENCH_CONNECTIONS for wrk (64), BENCH_THREADS: wrk threads and nginx workers,
# the host's engine threads (nproc), BENCH_TLS_CLIENTS (2 x nproc),
# BENCH_IDLE_CONNECTIONS (10000), BENCH_FILE_MIB (1024).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
RUNS=${BENCH_RUNS:-3}
DURATION=${BENCH_SECONDS:-10}
TURNS=${BENCH_TURNS:-5}
CONNS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-$(nproc)}
TLS_CLIENTS=${BENCH_TLS_CLIENTS:-$((2 * $(nproc)))}
IDLE=${BENCH_IDLE_CONNECTIONS:-10000}
FILE_MIB=${BENCH_FILE_MIB:-1024}

"$src/scripts/install-deps.sh" nginx wrk curl libhttp-parser-dev nghttp2-client
# Configure again: the parser comparison appears once libhttp-parser-dev is there.
cmake -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target ws_bench tls_handshake_bench idle_conn_bench protection_bench parser_bench create_load_bench \
    bench_file_plugin example_plugin >/dev/null

work=$(mktemp -d /tmp/raven-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers read the file as an unprivileged user
declare -A pids=()
stop() {  # name: ends that background server
    local pid=${pids[$1]:-}
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        unset "pids[$1]"
    fi
}
cleanup() {
    for name in "${!pids[@]}"; do stop "$name"; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port: up to 30 s for a listener
    python3 - "$1" <<'PY' || { echo "bench: nothing listens on $1" >&2; exit 1; }
import socket, sys, time
deadline = time.monotonic() + 30
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.2)
PY
}

# --- the file both servers send -------------------------------------------
big=$work/big.bin
head -c "$((FILE_MIB * 1024 * 1024))" /dev/urandom > "$big"

# --- ravenhost: its own run directory with the example and the file plug-in --
hport=$(free_port); hsport=$(free_port)
host_dir=$work/host
make_host_dir() {  # dir http-port https-port [metrics-port [access-log]]
    mkdir -p "$1/plugins"
    cp -r "$dist/ssl-cert" "$1/"
    cp "$build/example-plugin/Example.so" "$build/bench-plugin/BenchFile.so" "$1/plugins/"
    printf '[sys]\r\nport_http=%s\r\nport_https=%s\r\nmetrics_port=%s\r\naccess_log=%s\r\nbind_ip=127.0.0.1\r\nprotectOneMax=0\r\nmax_connections_per_ip=0\r\npublicIp_url=\r\nheartPack_url=/api/this/heart\r\n[plugOn]\r\nExample=1\r\nBenchFile=1\r\n' \
        "$2" "$3" "${4:-}" "${5:-}" > "$1/config.ini"
}
start_host() {  # name dir http-port
    (ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
     RAVEN_BENCH_FILE=$big exec "$dist/ravenhost" --run-dir "$2" --console plain) < /dev/null > "$2/host.out" 2>&1 &
    pids[$1]=$!
    wait_port "$3"
}
make_host_dir "$host_dir" "$hport" "$hsport"
start_host host "$host_dir" "$hport"
# A second host with its metrics listener on, scraped every second while it
# is measured: the heartbeat figure with metrics on against the one above.
mhport=$(free_port); mhsport=$(free_port); mmport=$(free_port)
make_host_dir "$work/host-metrics" "$mhport" "$mhsport" "$mmport"
start_host hostm "$work/host-metrics" "$mhport"
wait_port "$mmport"
# A third host writing its access log: heartbeat and routed GET with the log
# on against the first host's (log off).
ahport=$(free_port); ahsport=$(free_port)
make_host_dir "$work/host-access" "$ahport" "$ahsport" "" "log/access.log"
start_host hosta "$work/host-access" "$ahport"
scrape_loop() {  # port: one scrape a second until killed
    while curl -s -f -o /dev/null "http://127.0.0.1:$1/metrics"; do sleep 1; done
}

# --- nginx: the same worker count, the same certificate ----------------------
nport=$(free_port); nsport=$(free_port); nsport13=$(free_port)
mkdir -p "$work/nginx"
key_password=$(awk -F= 'tolower($1) == "ssl_key_password" {sub(/\r$/, "", $2); print $2}' "$dist/config.ini" 2>/dev/null)
printf '%s\n' "${key_password:-860271}" > "$work/nginx/key-password"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    # nginx closes a connection after 1,000 requests by default (HTTP/2
    # streams included); the host has no such bound, and h2load does not
    # reconnect.
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$nport;
        listen 127.0.0.1:$nsport ssl http2;
        ssl_certificate $dist/ssl-cert/server.cer;
        ssl_certificate_key $dist/ssl-cert/server.key;
        ssl_password_file $work/nginx/key-password;
        location / { return 200 "1"; }
        location = /bench-file/big { alias $big; }
    }
    # For comparison only, not the goal: the handshake the host makes. Left to
    # its defaults nginx settles on TLS 1.2 and asks no client certificate;
    # the host offers TLS 1.3 and asks for one (verify mode 1).
    server {
        listen 127.0.0.1:$nsport13 ssl;
        ssl_certificate $dist/ssl-cert/server.cer;
        ssl_certificate_key $dist/ssl-cert/server.key;
        ssl_password_file $work/nginx/key-password;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_verify_client optional;
        ssl_client_certificate $dist/ssl-cert/ca.crt;
        location / { return 200 "1"; }
    }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids[nginx]=$!
wait_port "$nport"; wait_port "$nsport"; wait_port "$nsport13"

# --- the clients -------------------------------------------------------------
cat > "$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("BENCH %.0f %.0f %.0f %.0f %.0f\n", summary.requests, summary.duration,
        latency:percentile(99.0), e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
wrk_run() {  # url [seconds] -> "requests/s p99-ms"
    local out
    out=$(wrk -t "$THREADS" -c "$CONNS" -d "${2:-$DURATION}s" -s "$work/report.lua" "$1" | awk '$1 == "BENCH"')
    set -- $out
    [ "$5" != 0 ] && echo "bench: $5 answers that were not 2xx/3xx from $1" >&2
    [ "$6" != 0 ] && echo "bench: $6 socket errors on $1" >&2
    awk -v n="$2" -v us="$3" -v p99="$4" 'BEGIN { printf "%.0f %.3f\n", n / (us / 1e6), p99 / 1000 }'
}
h2_run() {  # url -> requests/s: h2load, 10 connections of 10 streams each
    local out
    out=$(h2load -c 10 -m 10 -t "$THREADS" -D "$DURATION" "$1" 2>&1)
    # "requests: N total, N started, N done, N succeeded, N failed, ..."
    echo "$out" | awk '/^requests:/ && $10 + 0 > 0 { print "bench: " $10 " h2 requests failed on '"$1"'" > "/dev/stderr" }'
    echo "$out" | awk '/^finished in/ { print $4 }'
}
file_run() {  # url -> bytes/s
    curl -s -f -o /dev/null -w '%{speed_download}\n' "$1"
}
# Two servers (the host against nginx, or against the first host) in short
# turns taken in pairs, the order swapped every pair: this machine's speed
# drifts by a quarter within a minute, so a ratio is only fair between turns
# next to each other. Each pair's ratio is kept and the row's ratio is their
# median.
paired() {  # figure host-url ref-url [p99-figure]
    local i h r turn=$((DURATION / TURNS > 0 ? DURATION / TURNS : 1))
    for i in $(seq "$TURNS"); do
        if [ $((i % 2)) = 1 ]; then
            h=$(wrk_run "$2" "$turn"); r=$(wrk_run "$3" "$turn")
        else
            r=$(wrk_run "$3" "$turn"); h=$(wrk_run "$2" "$turn")
        fi
        record "$1" host "$(first "$h")"; record "$1" ref "$(first "$r")"
        record_ratio "$1" "$(first "$h")" "$(first "$r")"
        if [ -n "${4:-}" ]; then
            record "$4" host "$(second "$h")"; record "$4" ref "$(second "$r")"
            record_ratio "$4" "$(second "$h")" "$(second "$r")"
        fi
    done
}
first() { echo "${1%% *}"; }
second() { echo "${1##* }"; }

# Figures: one file per side and figure, one value a line.
record() {  # figure side value; a run without a positive value counts as failed
    if awk -v v="${3:-}" 'BEGIN { exit !(v + 0 > 0) }'; then
        echo "$3" >> "$work/$1.$2"
        echo "  $1 ($2): $3" >&2  # each run's figure, for the spread
    else
        echo "bench: $1 ($2) failed in this run" >&2
    fi
}

record_ratio() {  # figure host-value ref-value: one pair's ratio
    awk -v h="${2:-}" -v r="${3:-}" 'BEGIN { if (h + 0 > 0 && r + 0 > 0) printf "%.6f\n", h / r }' >> "$work/$1.ratio"
}

echo "ravenhost vs references: $RUNS runs of ${DURATION}s, $(nproc) cores, $THREADS engine threads / nginx workers" >&2
cat "$big" > /dev/null  # the file comes from the page cache for both
for run in $(seq "$RUNS"); do
    echo "run $run of $RUNS" >&2
    paired heart "http://127.0.0.1:$hport/api/this/heart" "http://127.0.0.1:$nport/api/this/heart" p99
    # Metrics on (scraped) against the first host, metrics off.
    scrape_loop "$mmport" & pids[scrape]=$!
    paired heartm "http://127.0.0.1:$mhport/api/this/heart" "http://127.0.0.1:$hport/api/this/heart"
    stop scrape
    paired plugin "http://127.0.0.1:$hport/example/hello" "http://127.0.0.1:$nport/example/hello"
    # The access log on against the first host, the log off.
    paired heartlog "http://127.0.0.1:$ahport/api/this/heart" "http://127.0.0.1:$hport/api/this/heart"
    paired pluginlog "http://127.0.0.1:$ahport/example/hello" "http://127.0.0.1:$hport/example/hello"
    : > "$work/host-access/log/access.log"  # a run's lines are not kept; the writer appends on
    record h2heart host "$(h2_run "https://127.0.0.1:$hsport/api/this/heart")"
    record h2heart ref "$(h2_run "https://127.0.0.1:$nsport/api/this/heart")"
    record h2plugin host "$(h2_run "https://127.0.0.1:$hsport/example/hello")"
    record h2plugin ref "$(h2_run "https://127.0.0.1:$nsport/example/hello")"
    record tls host "$("$build/bench/tls_handshake_bench" --port "$hsport" --threads "$TLS_CLIENTS" --seconds "$DURATION" | awk '{print $1}')"
    record tls ref "$("$build/bench/tls_handshake_bench" --port "$nsport" --threads "$TLS_CLIENTS" --seconds "$DURATION" | awk '{print $1}')"
    # The comparison row sets the same host runs against the other nginx server.
    if [ -f "$work/tls.host" ]; then cp "$work/tls.host" "$work/tls13.host"; fi
    record tls13 ref "$("$build/bench/tls_handshake_bench" --port "$nsport13" --threads "$TLS_CLIENTS" --seconds "$DURATION" | awk '{print $1}')"
    record file host "$(file_run "http://127.0.0.1:$hport/bench-file/big")"
    record file ref "$(file_run "http://127.0.0.1:$nport/bench-file/big")"
    record ws host "$("$build/bench/ws_bench" --url "127.0.0.1:$hport" --size 64 --connections 100 --seconds "$DURATION" | awk '{print $1}')"
    record ws ref "$("$build/bench/ws_bench" --raw --size 64 --connections 100 --seconds "$DURATION" | awk '{print $1}')"
done
stop host
stop hostm
stop nginx

# Linkwisp creates through HAProxy: the cluster of `make cluster` with one host
# and with three, both up side by side, the store answering after 100 ms, the
# same clients (each from its own loopback address) taking turns on them.
start_cluster() {  # hosts: starts it in $work/cluster-HOSTS, its front port in cport_HOSTS
    local port dir=$work/cluster-$1
    port=$(free_port)
    CLUSTER_HOSTS=$1 CLUSTER_PORT=$port CLUSTER_TLS_PORT=$(free_port) CLUSTER_STORE_DELAY_MS=100 \
        CLUSTER_HOST_SYS=protectOneMax=0 CLUSTER_PARENT=$$ \
        "$src/scripts/run-cluster.sh" "$dist" "$dir" >"$work/cluster-$1.out" 2>&1 &
    pids[cluster$1]=$!
    for _ in $(seq 1200); do
        grep -q 'cluster ready' "$work/cluster-$1.out" 2>/dev/null && { printf -v "cport_$1" %s "$port"; return 0; }
        kill -0 "${pids[cluster$1]}" 2>/dev/null || break
        sleep 0.2
    done
    echo "bench: the cluster of $1 host(s) did not start:" >&2
    cat "$work/cluster-$1.out" >&2
    return 1
}
cluster_code() { sed -n 's/^CODES=\([^,]*\).*/\1/p' "$work/cluster-$1/cluster.env"; }
if start_cluster 1 && start_cluster 3; then
    for run in $(seq "$RUNS"); do
        for hosts in 1 3; do
            port=cport_$hosts
            r=$("$build/bench/create_load_bench" --port "${!port}" --code "$(cluster_code $hosts)" \
                --seconds "$DURATION" --connections "$CONNS" --prefix "r$run-")
            [ "$(second "$r")" != 0 ] && echo "bench: $(second "$r") creates not answered as created ($hosts hosts)" >&2
            if [ $hosts = 1 ]; then record cluster ref "$(first "$r")"; else record cluster host "$(first "$r")"; fi
        done
    done
fi
stop cluster1
stop cluster3

# Memory per idle connection, and what the host still holds of it once they
# have all closed: a fresh host each run and protocol, so that no run finds
# memory freed by an earlier one.
kept() { echo "$1" | sed -n 's/.*; \(-\{0,1\}[0-9]*\) bytes\/connection kept.*/\1/p'; }
record_kept() {  # figure value; zero is a figure here, not a failure
    if [[ "${2:-}" =~ ^-?[0-9]+$ ]]; then
        echo "$2" >> "$work/$1.host"
        echo "  $1 (host): $2" >&2
    else
        echo "bench: $1 (host) failed in this run" >&2
    fi
}
for run in $(seq "$RUNS"); do
    for proto in http https h2; do
        mport=$(free_port); msport=$(free_port)
        make_host_dir "$work/mem$run$proto" "$mport" "$msport"
        start_host "mem$run$proto" "$work/mem$run$proto" "$mport"
        if [ "$proto" = https ]; then
            wait_port "$msport"
            r=$("$build/bench/idle_conn_bench" --port "$msport" --tls --pid "${pids[mem$run$proto]}" --connections "$IDLE")
            record idletls host "$(first "$r")"
            record_kept keptTls "$(kept "$r")"
        elif [ "$proto" = h2 ]; then
            wait_port "$msport"
            r=$("$build/bench/idle_conn_bench" --port "$msport" --h2 --pid "${pids[mem$run$proto]}" --connections "$IDLE")
            record idleh2 host "$(first "$r")"
        else
            r=$("$build/bench/idle_conn_bench" --port "$mport" --pid "${pids[mem$run$proto]}" --connections "$IDLE")
            record idle host "$(first "$r")"
            record_kept kept "$(kept "$r")"
        fi
        echo "  idle $proto connections: $r" >&2
        stop "mem$run$proto"
    done
done

# Micro-benchmarks: Google Benchmark's own repetitions, medians read from JSON.
gbench_medians() {  # binary -> "name real_time_ns" lines
    # Repetitions of the cases interleaved, so a passing disturbance does not
    # fall on one case alone.
    "$1" --benchmark_repetitions="$RUNS" --benchmark_enable_random_interleaving=true --benchmark_format=json \
        2>/dev/null | python3 -c '
import json, statistics, sys
runs = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]])
for name, times in runs.items():
    print(name, statistics.median(times))
'
}
gbench_medians "$build/bench/protection_bench" > "$work/protection"
gbench_medians "$build/bench/parser_bench" > "$work/parser"
micro() { awk -v n="$2" '$1 == n {print $2}' "$work/$1"; }
record protection host "$(micro protection BM_ProtectionFullWindow)"
record protection ref "$(micro protection BM_ProtectionEmptyWindow)"
for arg in 0 1 2; do
    record "parser$arg" host "$(micro parser "BM_Beast/$arg")"
    record "parser$arg" ref "$(micro parser "BM_HttpParser/$arg")"
done

# --- the table ---------------------------------------------------------------
median() {  # file -> median of its lines
    [ -s "$1" ] || { echo "failed"; return; }
    sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
row() {  # figure-key label unit-scale unit goal-op goal-value
    local h r
    h=$(median "$work/$1.host")
    r=$(median "$work/$1.ref")
    if [ "$h" = failed ] || [ "$r" = failed ]; then
        echo "| $2 | $h | $r | - | ${5:--} ${6} | NO |"
        return
    fi
    # A figure taken in pairs of turns: the median of the pairs' ratios.
    local paired_ratio=""
    [ -s "$work/$1.ratio" ] && paired_ratio=$(median "$work/$1.ratio")
    awk -v label="$2" -v h="$h" -v r="$r" -v scale="$3" -v unit="$4" -v op="$5" -v goal="$6" -v pr="$paired_ratio" 'BEGIN {
        fmt = (h / scale < 100 && h != int(h)) ? "%.2f" : "%.0f"
        hs = sprintf(fmt " %s", h / scale, unit)
        rs = sprintf(fmt " %s", r / scale, unit); ratio = (pr != "") ? pr : h / r; rt = sprintf("%.2f", ratio)
        if (op == "") { gs = "-"; met = "-" }
        else {
            gs = op " " goal
            met = (op == ">=" ? ratio >= goal : ratio <= goal) ? "yes" : "NO"
        }
        printf "| %s | %s | %s | %s | %s | %s |\n", label, hs, rs, rt, gs, met
    }'
}
{
    echo "Cores: $(nproc); commit: $(git -C "$src" rev-parse --short HEAD); $RUNS runs of ${DURATION}s (median); $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
    echo "| figure | ravenhost | reference | ratio | goal | met |"
    echo "|---|---|---|---|---|---|"
    row heart "heartbeat keep-alive GET, req/s (vs nginx, wrk -c$CONNS)" 1 "req/s" ">=" 1.2
    row p99 "p99 latency of the same run (vs nginx)" 1 "ms" "<=" 1.0
    row heartm "heartbeat with metrics on and scraped each second (vs the host without metrics_port)" 1 "req/s" ">=" 0.95
    row plugin "GET routed to the example plug-in, req/s (vs nginx return 200)" 1 "req/s" ">=" 1.0
    row heartlog "heartbeat with the access log on (vs the host with access_log empty)" 1 "req/s" ">=" 0.9
    row pluginlog "routed GET with the access log on (vs the host with access_log empty)" 1 "req/s" ">=" 0.9
    row h2heart "HTTP/2 heartbeat over TLS, req/s (vs nginx http2, h2load 10 conns x 10 streams)" 1 "req/s" ">=" 1.0
    row h2plugin "HTTP/2 GET routed to the example plug-in, req/s (vs nginx http2 return 200)" 1 "req/s" ">=" 1.0
    row tls "HTTPS full handshakes/s (vs nginx, $TLS_CLIENTS clients)" 1 "/s" ">=" 0.95
    row tls13 "HTTPS, as above, nginx with TLS 1.3 and a client-certificate request like the host's" 1 "/s" "" ""
    row file "$FILE_MIB MiB file through hostSendFile, MB/s (vs nginx sendfile)" 1e6 "MB/s" ">=" 0.9
    row ws "WebSocket echo 64 B, msg/s (vs raw TCP echo, 100 conns)" 1 "msg/s" ">=" 0.8
    row cluster "Linkwisp creates/s through HAProxy, store answering after 100 ms: 3 hosts vs 1 ($CONNS clients)" 1 "/s" "" ""
    row protection "protection test, 100,000 asks in window vs none" 1 "ns" "<=" 1.1
    idle=$(median "$work/idle.host")
    awk -v label="resident memory per idle keep-alive connection ($IDLE conns)" -v b="$idle" 'BEGIN {
        if (b == "failed") printf "| %s | failed | - | - | <= 4096 B | NO |\n", label
        else printf "| %s | %.0f B | - | - | <= 4096 B | %s |\n", label, b, (b <= 4096) ? "yes" : "NO" }'
    bytes_row() {  # figure-key label: an absolute figure without a goal
        awk -v label="$2" -v b="$(median "$work/$1.host")" 'BEGIN {
            if (b == "failed") printf "| %s | failed | - | - | - | - |\n", label
            else printf "| %s | %.0f B | - | - | - | - |\n", label, b }'
    }
    bytes_row kept "of it still resident after they all closed (2 s later), per connection"
    bytes_row idletls "resident memory per idle HTTPS connection, TLS 1.3 ($IDLE conns)"
    bytes_row keptTls "of it still resident after they all closed (2 s later), per connection"
    idleh2=$(median "$work/idleh2.host")
    awk -v label="resident memory per idle HTTP/2 connection over TLS ($IDLE conns)" -v b="$idleh2" 'BEGIN {
        if (b == "failed") printf "| %s | failed | - | - | <= 32768 B | NO |\n", label
        else printf "| %s | %.0f B | - | - | <= 32768 B | %s |\n", label, b, (b <= 32768) ? "yes" : "NO" }'
    row parser0 "parser, wrk GET head: Beast vs http-parser" 1 "ns" "" ""
    row parser1 "parser, browser GET (10 headers): Beast vs http-parser" 1 "ns" "" ""
    row parser2 "parser, 4 KiB POST: Beast vs http-parser" 1 "ns" "" ""
} | tee "$build/bench-results.md"
