#!/bin/bash
# A cluster on this machine, in the foreground: PostgreSQL in a temporary
# directory holding Linkwisp's links, devstore as the store, HOSTS hosts each
# with its own run directory, ports and watchdog, and HAProxy in front
# (HTTP balanced by source address with PROXY v2 to the hosts, HTTPS passed
# through in TCP mode). Prints the forms' URL; Ctrl-C (or SIGTERM, or the end
# of CLUSTER_PARENT) stops everything it started.
# Usage: run-cluster.sh DIST [WORK_DIR]   (make cluster)
#   DIST: a staged run directory (binaries, plugins/Linkwisp, ssl-cert).
#   WORK_DIR: where the cluster lives (kept); default a temporary directory,
#   removed at the end.
# Settings (environment):
#   CLUSTER_HOSTS (3), CLUSTER_ADDRESS (127.0.0.1), CLUSTER_PORT (8080) and
#   CLUSTER_TLS_PORT (8443): the balancer's front; CLUSTER_WATCH_INTERVAL
#   (2 s, the watchdogs' poll), CLUSTER_CHECK_MS (1000, HAProxy's health
#   check), CLUSTER_HOST_SYS (more [sys] lines for every host's config.ini),
#   CLUSTER_SEND_PROXY (1; 0: plain connections, the hosts see the balancer's
#   address), CLUSTER_STORE_DELAY_MS (0: devstore answers at once),
#   CLUSTER_PARENT (a process id: stop when it ends).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "$1" && pwd)
HOSTS=${CLUSTER_HOSTS:-3}
ADDRESS=${CLUSTER_ADDRESS:-127.0.0.1}
FRONT=${CLUSTER_PORT:-8080}
FRONT_TLS=${CLUSTER_TLS_PORT:-8443}
INTERVAL=${CLUSTER_WATCH_INTERVAL:-2}
CHECK_MS=${CLUSTER_CHECK_MS:-1000}
SEND_PROXY=${CLUSTER_SEND_PROXY:-1}
STORE_DELAY=${CLUSTER_STORE_DELAY_MS:-0}
# The balancer's own address toward the hosts: a loopback address of its own,
# so that the hosts trust PROXY headers from it and from nothing else (the
# watchdogs poll from 127.0.0.1 without one).
PROXY_SOURCE=127.0.0.2

for program in ravenhost ravenwatch devstore; do
    [ -x "$dist/$program" ] || { echo "run-cluster: no $dist/$program (build first)" >&2; exit 1; }
done
[ -f "$dist/plugins/Linkwisp.so" ] || { echo "run-cluster: no $dist/plugins/Linkwisp.so" >&2; exit 1; }
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$haproxy" ] || { echo "run-cluster: no haproxy (scripts/install-deps.sh installs it)" >&2; exit 1; }
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ] || { echo "run-cluster: no PostgreSQL server programs" >&2; exit 1; }

if [ $# -ge 2 ]; then
    work=$2
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    keep_work=1
else
    work=$(mktemp -d /tmp/raven-cluster-XXXXXX)
    keep_work=0
fi
# The postgres user must reach its data directory inside.
chmod 711 "$work"
echo "cluster directory: $work"

# --- stopping: every path out of this script goes through here ---------------
pids=()           # background programs started here, stopped in reverse order
pg_data=$work/pg/data
pg_started=0
as_pg() {  # run a server program as the postgres user when root (initdb refuses root)
    if [ "$(id -u)" -eq 0 ]; then /usr/sbin/runuser -u postgres -- "$@"; else "$@"; fi
}
host_pids() {  # dir: processes running that run directory's own ravenhost (no fork per process)
    local exe=$1/ravenhost p
    for p in /proc/[0-9]*; do
        [ "$p/exe" -ef "$exe" ] 2>/dev/null && echo "${p#/proc/}"
    done
    return 0
}
stopping=0
cleanup() {
    [ "$stopping" = 1 ] && return
    stopping=1
    trap '' INT TERM HUP
    echo "stopping the cluster..." >&2
    local i pid left
    # Watchdogs first, so that nobody starts a host again; HAProxy last but
    # one, so that draining hosts still finish their answers through it.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        case ${names[$i]} in watch-*) kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true ;; esac
    done
    # The hosts, whoever started them (a watchdog may have started a new one).
    for ((i = 1; i <= HOSTS; i++)); do
        for pid in $(host_pids "$work/host-$i"); do kill -TERM "$pid" 2>/dev/null || true; done
    done
    for _ in $(seq 150); do
        left=""
        for ((i = 1; i <= HOSTS; i++)); do left="$left$(host_pids "$work/host-$i")"; done
        [ -z "$left" ] && break
        sleep 0.1
    done
    for ((i = 1; i <= HOSTS; i++)); do
        for pid in $(host_pids "$work/host-$i"); do kill -KILL "$pid" 2>/dev/null || true; done
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    if [ "$pg_started" = 1 ]; then
        as_pg "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
            as_pg "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    fi
    [ "$keep_work" = 0 ] && rm -rf "$work"
    echo "cluster stopped" >&2
}
names=()
started() {  # name pid
    names+=("$1")
    pids+=("$2")
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- free ports ----------------------------------------------------------------
# All asked at once and held until all are known, so none is given twice.
read -r -a ports <<<"$(python3 -c '
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))' $((2 + 2 * HOSTS)))"
pg_port=${ports[0]}
store_port=${ports[1]}

wait_for_line() {  # file text seconds: true once the file holds text
    local deadline=$((SECONDS + $3))
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}
cr=$(printf '\r')

# --- PostgreSQL in the cluster directory ---------------------------------------
# Passwords (scram) on every connection, the socket's too: another local
# account reaches nothing. The superuser's password and the hosts' role's are
# made here and kept in $work/pgpass (0600, libpq's password file format).
mkdir -p "$work/pg"
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$work/pg"
pg_admin_password=$(openssl rand -hex 16)
pg_links_password=$(openssl rand -hex 16)
(
    umask 077
    printf '%s\n' "$pg_admin_password" >"$work/initdb.pw"
    printf '127.0.0.1:%s:*:raven:%s\n' "$pg_port" "$pg_admin_password" >"$work/pgpass"
)
chmod 600 "$work/pgpass"
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$work/initdb.pw"
as_pg "$pg_bin/initdb" -D "$pg_data" -U raven --pwfile="$work/initdb.pw" -A scram-sha-256 -E UTF8 \
    --locale=C --no-sync >"$work/initdb.log" 2>&1 ||
    { rm -f "$work/initdb.pw"; echo "run-cluster: initdb failed:" >&2; cat "$work/initdb.log" >&2; exit 1; }
rm -f "$work/initdb.pw"
as_pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/server.log" -w -t 60 \
    -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c max_connections=100" start >/dev/null ||
    { echo "run-cluster: PostgreSQL did not start:" >&2; cat "$work/pg/server.log" >&2; exit 1; }
pg_started=1
pg_admin_url="postgresql://raven@127.0.0.1:$pg_port/postgres"
# The hosts connect as raven_links, which owns the link table and nothing more.
PGPASSFILE="$work/pgpass" LINKS_PASSWORD="$pg_links_password" psql -q -X "$pg_admin_url" \
    -v links_schema="$src/plugins/linkwisp/schema-postgresql.sql" -f "$src/scripts/cluster-links.sql" >/dev/null
pg_url="postgresql://raven_links:$pg_links_password@127.0.0.1:$pg_port/links"
echo "PostgreSQL on postgresql://raven_links@127.0.0.1:$pg_port/links (data $pg_data, passwords in $work/pgpass)"

# --- the hosts' run directories, staged like dist/ -----------------------------
store="http://127.0.0.1:$store_port"
front="http://$ADDRESS:$FRONT"
trusted=""
[ "$SEND_PROXY" = 1 ] && trusted=$PROXY_SOURCE
for ((i = 1; i <= HOSTS; i++)); do
    dir=$work/host-$i
    mkdir -p "$dir/plugins/Linkwisp"
    # The watchdog kills and starts this folder's own ravenhost: a copy each.
    cp "$dist/ravenhost" "$dist/ravenwatch" "$dir/"
    cp "$dist/plugins/Linkwisp.so" "$dir/plugins/"
    [ -d "$dist/ssl-cert" ] && cp -r "$dist/ssl-cert" "$dir/"
    # The same codes and store credentials on every host, the links in PostgreSQL.
    [ -f "$dist/plugins/Linkwisp/config.ini" ] && cp "$dist/plugins/Linkwisp/config.ini" "$dir/plugins/Linkwisp/"
    "$src/scripts/stage-dist.sh" "$src" "$dir" >/dev/null
    sed -i -e "s|^url_base=[^$cr]*|url_base=$store|" -e "s|^url_creat=[^$cr]*|url_creat=$store/form/creat|" \
        -e "s|^url_set=[^$cr]*|url_set=$store/form/set|" -e "s|^api_root=[^$cr]*|api_root=$store|" \
        -e "s|^purge_root=[^$cr]*|purge_root=$store|" -e "s|^url=[^$cr]*|url=$pg_url|" \
        "$dir/plugins/Linkwisp/config.ini"
    # A config.ini staged before the plug-in knew PostgreSQL has no [db] yet.
    grep -q '^\[db\]' "$dir/plugins/Linkwisp/config.ini" ||
        printf '[db]\r\nurl=%s\r\n' "$pg_url" >>"$dir/plugins/Linkwisp/config.ini"
    {
        printf '[sys]\n'
        printf 'port_http=%s\nport_https=%s\nbind_ip=127.0.0.1\n' "${ports[$((2 * i))]}" "${ports[$((2 * i + 1))]}"
        printf 'heartPack_url=/api/this/heart\npublicIp_url=\ntrusted_proxies=%s\n' "$trusted"
        [ -n "${CLUSTER_HOST_SYS:-}" ] && printf '%s\n' "$CLUSTER_HOST_SYS"
        printf '[plugOn]\nLinkwisp=1\n'
    } | sed -e 's/\r*$/\r/' >"$dir/config.ini"
    chmod 600 "$dir/config.ini"
done
codes=$(sed -n "s/^superPassword=\([^$cr]*\).*/\1/p" "$work/host-1/plugins/Linkwisp/config.ini")

# --- devstore: the store and the CDN every host shares --------------------------
store_args=(--config "$work/host-1/plugins/Linkwisp/config.ini" --port "$store_port" --root "$work/store"
    --host-url "$front")
[ "$STORE_DELAY" != 0 ] && store_args+=(--delay-ms "$STORE_DELAY")
# Every program in a session of its own: Ctrl-C reaches this script alone,
# which stops them in order.
setsid "$dist/devstore" "${store_args[@]}" </dev/null >"$work/devstore.log" 2>&1 &
started devstore $!
wait_for_line "$work/devstore.log" "devstore listening on" 30 ||
    { echo "run-cluster: devstore did not start:" >&2; cat "$work/devstore.log" >&2; exit 1; }

# --- the hosts and their watchdogs ------------------------------------------------
for ((i = 1; i <= HOSTS; i++)); do
    dir=$work/host-$i
    # As the watchdog starts them.
    setsid "$dir/ravenhost" --run-dir "$dir" --console plain </dev/null >>"$dir/log/ravenhost-console.txt" 2>&1 &
done
for ((i = 1; i <= HOSTS; i++)); do
    dir=$work/host-$i
    wait_for_line "$dir/log/ravenhost-console.txt" "heart pack url" 120 ||
        { echo "run-cluster: host $i did not start:" >&2; cat "$dir/log/ravenhost-console.txt" >&2; exit 1; }
    setsid "$dir/ravenwatch" --run-dir "$dir" --interval "$INTERVAL" --console plain </dev/null \
        >"$dir/log/ravenwatch.txt" 2>&1 &
    started "watch-$i" $!
done

# --- HAProxy in front ---------------------------------------------------------------
proxy_option=""
[ "$SEND_PROXY" = 1 ] && proxy_option=" send-proxy-v2"
# Open connections of one client address at a front: the hosts' own limit
# (max_connections_per_ip, 1000 unless [sys] says otherwise; 0: none), which
# they cannot apply themselves to what HAProxy holds before it forwards.
per_source=$(printf '%s\n' "${CLUSTER_HOST_SYS:-}" | sed -n 's/^max_connections_per_ip=\([0-9]*\).*/\1/p' | tail -n 1)
per_source=${per_source:-1000}
per_source_rules() {  # table: the lines counting and refusing at a front
    [ "$per_source" -gt 0 ] || return 0
    printf '    tcp-request connection track-sc0 src table %s\n' "$1"
    printf '    tcp-request connection reject if { sc0_conn_cur gt %s }\n' "$per_source"
}
{
    cat <<CFG
global
    stats socket $work/haproxy.sock mode 600 level admin
    maxconn 4096
    log stderr format raw local0

# Only failed requests and connections are logged (haproxy.log).
defaults
    log global
    option dontlog-normal
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    # A refused connection (a host gone or draining) is tried again on another host.
    retries 3
    option redispatch 1

# HTTP: one client address, one host (protection counts per host); a fresh
# connection to the host per request, so that a host closing its idle
# connections while it drains never meets a request on one.
frontend web
    mode http
    option httplog
    bind $ADDRESS:$FRONT
    # HAProxy holds a head until it is complete, so the hosts' own 10 s bound
    # on a head never sees a slow one: the same bound here.
    timeout http-request 10s
$(per_source_rules per_source_web)
    default_backend hosts

# Open connections per client address, one table per front as each host
# counts each listener on its own.
backend per_source_web
    stick-table type ip size 100k expire 60s store conn_cur

backend per_source_tls
    stick-table type ip size 100k expire 60s store conn_cur

backend hosts
    mode http
    balance source
    # Consistent: a retry can avoid the host that refused, and a host leaving
    # or coming back moves only its own clients.
    hash-type consistent
    option http-server-close
    option httpchk
    http-check send meth GET uri /api/this/heart ver HTTP/1.1 hdr Host cluster
    http-check expect status 200
    default-server inter ${CHECK_MS}ms fastinter ${CHECK_MS}ms downinter ${CHECK_MS}ms fall 2 rise 1 source $PROXY_SOURCE$proxy_option
CFG
    for ((i = 1; i <= HOSTS; i++)); do echo "    server host-$i 127.0.0.1:${ports[$((2 * i))]} check"; done
    cat <<CFG

# HTTPS passes through: the host makes the TLS handshake and picks the
# certificate by SNI; a host's state follows its HTTP health check.
frontend web_tls
    mode tcp
    option tcplog
    bind $ADDRESS:$FRONT_TLS
$(per_source_rules per_source_tls)
    # No host is asked for a connection before a TLS ClientHello has come,
    # and a client has 10 s to send it.
    tcp-request inspect-delay 10s
    tcp-request content accept if { req.ssl_hello_type 1 }
    tcp-request content reject
    default_backend hosts_tls

backend hosts_tls
    mode tcp
    balance source
    hash-type consistent
    default-server source $PROXY_SOURCE$proxy_option
CFG
    for ((i = 1; i <= HOSTS; i++)); do echo "    server host-$i 127.0.0.1:${ports[$((2 * i + 1))]} track hosts/host-$i"; done
} >"$work/haproxy.cfg"
setsid "$haproxy" -db -f "$work/haproxy.cfg" </dev/null >"$work/haproxy.log" 2>&1 &
started haproxy $!

# Ready once a heartbeat answers through the front.
python3 - "$ADDRESS" "$FRONT" <<'PY' || { echo "run-cluster: HAProxy does not answer:" >&2; cat "$work/haproxy.log" >&2; exit 1; }
import sys, time, urllib.request
deadline = time.monotonic() + 30
while True:
    try:
        if urllib.request.urlopen(f"http://{sys.argv[1]}:{sys.argv[2]}/api/this/heart", timeout=2).read():
            break
    except OSError:
        pass
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.2)
PY

# What a test or an operator needs to reach the parts, one KEY=value a line.
# It holds the codes and the hosts' database password: its owner's alone.
rm -f "$work/cluster.env"
(
umask 077
{
    echo "PG_URL=$pg_url"
    echo "PG_ADMIN_URL=$pg_admin_url"
    echo "PGPASSFILE=$work/pgpass"
    echo "PG_BIN=$pg_bin"
    echo "PG_DATA=$pg_data"
    echo "PG_PORT=$pg_port"
    echo "STORE=$store"
    echo "FRONT=$front"
    echo "FRONT_TLS_PORT=$FRONT_TLS"
    echo "HAPROXY_SOCKET=$work/haproxy.sock"
    echo "PROXY_SOURCE=$PROXY_SOURCE"
    echo "CODES=$codes"
    for ((i = 1; i <= HOSTS; i++)); do
        echo "HOST_${i}_DIR=$work/host-$i"
        echo "HOST_${i}_PORT=${ports[$((2 * i))]}"
        echo "HOST_${i}_TLS_PORT=${ports[$((2 * i + 1))]}"
    done
} >"$work/cluster.env"
)

echo
echo "  Linkwisp create form:  $store/form/creat"
echo "  Linkwisp set form:     $store/form/set"
echo "  through HAProxy:       $front (HTTPS: port $FRONT_TLS)"
shown=${codes%,}  # the setting ends its list with a comma
echo "  authorisation codes:   ${shown//,/, }"
echo "  hosts:                 $HOSTS, run directories $work/host-N"
echo
echo "cluster ready (Ctrl-C stops it)"

# In the foreground until a signal, or until the parent given is gone.
while :; do
    if [ -n "${CLUSTER_PARENT:-}" ] && ! kill -0 "$CLUSTER_PARENT" 2>/dev/null; then exit 0; fi
    sleep 1 &
    wait $! || true
done
