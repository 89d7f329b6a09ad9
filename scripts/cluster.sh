#!/usr/bin/env bash
# A whole cluster on one machine, on loopback: three MariaDB Galera nodes, two vyxweb servers with program
# folders of their own, nginx as the balancer with sticky routes, and a stand-in of the incident server
# that relays every telegram to every link. Everything lives below one folder (VYX_CLUSTER_DIR, default
# var/cluster) and is started and stopped by the pids kept there.
#
#   scripts/cluster.sh up                 starts what is not running (a first start makes everything)
#   scripts/cluster.sh down               stops everything
#   scripts/cluster.sh status             what runs, and where
#   scripts/cluster.sh kill-node N        ends node N (1-3) at once (SIGKILL)
#   scripts/cluster.sh start-node N       starts node N again; it rejoins and catches up
#   scripts/cluster.sh isolate-node N     cuts node N off from the others (it leaves the primary component)
#   scripts/cluster.sh join-node N        lets node N join again and waits until it is synced
#   scripts/cluster.sh kill-server a|b    ends server a or b at once (SIGKILL)
#   scripts/cluster.sh start-server a|b   starts it again
#
# The addresses, ports and passwords are written to $VYX_CLUSTER_DIR/cluster.env. VYX_VYXWEB_EXE and
# VYX_RELAY_EXE name built programs (the test passes its own); without them the script builds.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"

C="${VYX_CLUSTER_DIR:-$VYX_VAR/cluster}"
ENV_FILE="$C/cluster.env"
NODES=(1 2 3)
SERVERS=(a b)
GALERA=/usr/lib/galera/libgalera_smm.so
ROOT_FLAG=$( [ "$(id -u)" -eq 0 ] && echo --user=root || true)

# --- small helpers -----------------------------------------------------------

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Ends the process of the pid file: SIGTERM, SIGKILL after `grace` seconds.
stop_pid() {
    local file="$1" grace="${2:-20}" pid i
    alive "$file" || { rm -f "$file"; return 0; }
    pid=$(cat "$file")
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 $((grace * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$file"
}

kill_pid() {
    local file="$1" pid i
    alive "$file" || return 0
    pid=$(cat "$file")
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$file"
}

# A port kept in a file, chosen once.
port_of() {
    local file="$1"
    mkdir -p "$(dirname "$file")"
    [ -s "$file" ] || vyx_free_port >"$file"
    cat "$file"
}

wait_http() {
    local port="$1" pidfile="$2" i
    for i in $(seq 1 300); do
        alive "$pidfile" || return 1
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && return 0
        sleep 0.1
    done
    return 1
}

node_dir() { echo "$C/node$1"; }
node_port() { port_of "$(node_dir "$1")/port"; }
node_gcomm() { port_of "$(node_dir "$1")/gcomm.port"; }
node_socket() {
    local h
    h=$(printf '%s' "$(node_dir "$1")" | sha1sum | cut -c1-12)
    echo "/tmp/vyxgal-$h.sock"
}
node_client() {
    local n="$1"
    shift
    mariadb --no-defaults --protocol=socket --socket="$(node_socket "$n")" -uroot \
        -p"$(cat "$C/root.pw")" "$@"
}
node_state() { node_client "$1" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2; }

cluster_address() {
    local n list=""
    for n in "${NODES[@]}"; do list+="${list:+,}127.0.0.1:$(node_gcomm "$n")"; done
    echo "gcomm://$list"
}

# --- Galera nodes --------------------------------------------------------------

# The options of node N, for its start and for the recovery of its position.
node_args() {
    local n="$1" d
    d=$(node_dir "$n")
    NODE_ARGS=(--no-defaults $ROOT_FLAG
        --datadir="$d/data" --tmpdir="$d/tmp"
        --lower-case-table-names=1 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
        --ssl-cert="$C/ssl/server-cert.pem" --ssl-key="$C/ssl/server-key.pem" --ssl-ca="$C/ssl/ca.pem"
        --max-connections=1000 --skip-name-resolve --default-storage-engine=InnoDB
        --innodb-buffer-pool-size=64M --innodb-log-file-size=32M --skip-innodb-adaptive-hash-index
        --innodb-flush-log-at-trx-commit=2
        --wsrep-on=ON --wsrep-provider="$GALERA" --binlog-format=ROW --innodb-autoinc-lock-mode=2
        --wsrep-cluster-name=vyxweb --wsrep-cluster-address="$(cluster_address)"
        --wsrep-node-name="node$n" --wsrep-node-address="127.0.0.1:$(node_gcomm "$n")"
        --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(port_of "$d/sst.port")"
        --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(node_gcomm "$n");ist.recv_addr=127.0.0.1:$(port_of "$d/ist.port");gcache.size=128M"
        --wsrep-slave-threads=2
        --log-bin-trust-function-creators=1)
}

# The last committed position of a node that ended without a clean stop (as mysqld_safe finds it), so
# that it rejoins by incremental state transfer; a node without one gets a full transfer into an empty
# folder (the rsync daemon, running as nobody, cannot take over files another user owns).
node_recover() {
    local n="$1" d pos
    d=$(node_dir "$n")
    [ -d "$d/data/mysql" ] || return 0
    node_args "$n"
    mariadbd "${NODE_ARGS[@]}" --skip-networking --socket="$d/recover.sock" --pid-file="$d/recover.pid" \
        --wsrep-recover --log-error="$d/recover.log" >/dev/null 2>&1 || true
    pos=$(grep -o 'WSREP: Recovered position: [^ ]*' "$d/recover.log" 2>/dev/null | tail -1 | awk '{print $NF}')
    rm -f "$d/recover.log"
    case "$pos" in
    *:-1 | "")
        vyx_log "Knoten $n ohne bekannte Position: vollständige Übertragung."
        find "$d/data" -mindepth 1 -delete
        ;;
    *) RECOVERED_POSITION="$pos" ;;
    esac
}

# Starts node N (bootstrap=1: a new cluster from it) without waiting for it.
node_launch() {
    local n="$1" bootstrap="${2:-0}" d sock
    d=$(node_dir "$n")
    alive "$d/mariadbd.pid" && return 0
    mkdir -p "$d/data" "$d/tmp"
    # the state transfer's rsync daemon writes as nobody
    chmod 0777 "$d/data" "$d/tmp"
    sock=$(node_socket "$n")
    rm -f "$sock"
    local extra=()
    RECOVERED_POSITION=""
    if [ "$bootstrap" = 1 ]; then
        extra+=(--wsrep-new-cluster)
        [ -f "$d/data/grastate.dat" ] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$d/data/grastate.dat"
    elif [ -f "$d/data/grastate.dat" ] && grep -q '^seqno: *-1' "$d/data/grastate.dat"; then
        node_recover "$n"
    fi
    [ -n "$RECOVERED_POSITION" ] && extra+=(--wsrep-start-position="$RECOVERED_POSITION")
    node_args "$n"
    mariadbd "${NODE_ARGS[@]}" --pid-file="$d/mariadbd.pid.own" --socket="$sock" \
        --port="$(node_port "$n")" --bind-address=127.0.0.1 \
        "${extra[@]}" --log-error="$d/error.log" >/dev/null 2>&1 &
    echo $! >"$d/mariadbd.pid"
}

# Waits until node N is synced with the cluster (a fresh first node: until it takes connections).
node_wait() {
    local n="$1" d sock i
    d=$(node_dir "$n")
    sock=$(node_socket "$n")
    for i in $(seq 1 3000); do
        alive "$d/mariadbd.pid" || { tail -30 "$d/error.log" >&2; return 1; }
        if [ -S "$sock" ]; then
            [ -f "$C/root.pw" ] || return 0
            [ "$(node_state "$n")" = Synced ] && return 0
        fi
        sleep 0.1
    done
    vyx_log "Knoten $n wird nicht synchron."
    tail -30 "$d/error.log" >&2
    return 1
}

node_start() {
    node_launch "$@"
    node_wait "$1"
}

# The first node, its users, the database and the schema.
node_init_first() {
    local d sock rootpw vyxpw
    d=$(node_dir 1)
    mkdir -p "$d"
    mariadb-install-db --no-defaults --datadir="$d/data" --auth-root-authentication-method=normal \
        --lower-case-table-names=1 --skip-test-db $ROOT_FLAG >"$d/install.log" 2>&1 ||
        { cat "$d/install.log" >&2; return 1; }
    node_start 1 1
    sock=$(node_socket 1)
    rootpw=$(openssl rand -hex 24)
    vyxpw=$(openssl rand -hex 24)
    mariadb --no-defaults --protocol=socket --socket="$sock" -uroot -e \
        "ALTER USER 'root'@'localhost' IDENTIFIED BY '$rootpw'; FLUSH PRIVILEGES;"
    (umask 077 && echo "$rootpw" >"$C/root.pw" && echo "$vyxpw" >"$C/vyxweb.pw")
    node_client 1 -e "CREATE USER IF NOT EXISTS 'vyxweb'@'127.0.0.1' IDENTIFIED BY '$vyxpw' REQUIRE SSL;
        GRANT ALL PRIVILEGES ON \`VYXdb\`.* TO 'vyxweb'@'127.0.0.1';
        CREATE DATABASE IF NOT EXISTS \`VYXdb\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    # The other nodes receive the schema with their first state transfer: loaded on this node alone, it
    # takes seconds instead of a replicated statement each.
    { echo "SET SESSION wsrep_on = OFF;"; cat "$VYX_ROOT/db/schema.sql"; } | node_client 1 VYXdb
}

# --- vyxweb servers ----------------------------------------------------------------

# Each server prefers its own node (a: 1, b: 2) and fails over to the others in turn.
server_hosts() {
    local first=$1 n list="" k
    for k in 0 1 2; do
        n=$(((first - 1 + k) % 3 + 1))
        list+="${list:+,}127.0.0.1:$(node_port "$n")"
    done
    echo "$list"
}

server_prepare() {
    local s="$1" first="$2" home
    home="$C/web-$s"
    mkdir -p "$home"
    vyx_copy_pages "$home"
    [ -f "$home/vyxweb.ini" ] && return 0
    # The password and the pass phrase are written plain once; the first start protects them.
    cat >"$home/vyxweb.ini" <<INI
[Database]
Database=VYXdb
Hostname=$(server_hosts "$first")
Port=$(node_port "$first")
User=vyxweb
Passwort=$(cat "$C/vyxweb.pw")
CACertificate=$C/ssl/ca.pem

[HTTP-Server]
Port=$(port_of "$home/http.port")
SSL=0
TrustedProxies=127.0.0.1

[API]
Aktiv=1

[VYX-Server]
Host=127.0.0.1
Port=$(port_of "$C/relay.port")
Passphrase=$(cat "$C/relay.pass")

[Logging]
Debug=0
INI
    chmod 640 "$home/vyxweb.ini"
    # the REST API with its default switches
    [ -f "$home/vyxapi.ini" ] || printf '[Allgemein]\r\n' >"$home/vyxapi.ini"
}

server_start() {
    local s="$1" home
    home="$C/web-$s"
    alive "$home/vyxweb.pid" && return 0
    rm -f "$home/vyxweb.lock"
    "$VYXWEB_EXE" --home "$home" >>"$home/stdout.log" 2>&1 &
    echo $! >"$home/vyxweb.pid"
    wait_http "$(cat "$home/http.port")" "$home/vyxweb.pid" ||
        { vyx_log "Server $s antwortet nicht."; tail -30 "$home/stdout.log" "$home/vyxweb.log" >&2 2>/dev/null; return 1; }
}

# --- incident server stand-in and balancer -----------------------------------------------

relay_start() {
    alive "$C/relay.pid" && return 0
    "$RELAY_EXE" --port "$(port_of "$C/relay.port")" --passphrase-file "$C/relay.pass" >>"$C/relay.log" 2>&1 &
    echo $! >"$C/relay.pid"
    local i
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$C/relay.port")") 2>/dev/null && return 0
        alive "$C/relay.pid" || break
        sleep 0.1
    done
    vyx_log "Der Telegramm-Verteiler startet nicht."
    cat "$C/relay.log" >&2
    return 1
}

balancer_conf() {
    local n="$C/nginx" pa pb
    pa=$(cat "$C/web-a/http.port")
    pb=$(cat "$C/web-b/http.port")
    mkdir -p "$n/tmp"
    cat >"$n/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $n/nginx.pid.own;
error_log $n/error.log warn;
events { worker_connections 2048; }
http {
    access_log off;
    client_body_temp_path $n/tmp/body;
    proxy_temp_path $n/tmp/proxy;
    fastcgi_temp_path $n/tmp/fastcgi;
    uwsgi_temp_path $n/tmp/uwsgi;
    scgi_temp_path $n/tmp/scgi;
    client_max_body_size 64m;

    # Sticky routes: a login lives in one server's memory. The cookie vyxroute names the server that
    # answered last; a visitor without it goes to either; when its server is away it goes to the other.
    map \$cookie_vyxroute \$vyx_upstream {
        a vyx_a;
        b vyx_b;
        default vyx_any;
    }
    map \$upstream_addr \$vyx_route {
        "~:$pa\$" a;
        "~:$pb\$" b;
        default "";
    }
    map \$http_upgrade \$vyx_connection {
        default upgrade;
        "" "";
    }
    upstream vyx_any {
        server 127.0.0.1:$pa max_fails=1 fail_timeout=5s;
        server 127.0.0.1:$pb max_fails=1 fail_timeout=5s;
        keepalive 16;
    }
    upstream vyx_a {
        server 127.0.0.1:$pa max_fails=1 fail_timeout=5s;
        server 127.0.0.1:$pb backup;
        keepalive 16;
    }
    upstream vyx_b {
        server 127.0.0.1:$pb max_fails=1 fail_timeout=5s;
        server 127.0.0.1:$pa backup;
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$(port_of "$C/balancer.port");
        location / {
            proxy_pass http://\$vyx_upstream;
            proxy_http_version 1.1;
            proxy_set_header Host \$http_host;
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto \$scheme;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$vyx_connection;
            proxy_read_timeout 1h;
            proxy_buffering off;
            # a request that reached a server is never sent to the other one
            proxy_next_upstream error;
            add_header Set-Cookie "vyxroute=\$vyx_route; Path=/; HttpOnly; SameSite=Lax" always;
        }
    }
}
CONF
}

balancer_start() {
    alive "$C/nginx/nginx.pid" && return 0
    balancer_conf
    nginx -p "$C/nginx" -c "$C/nginx/nginx.conf" -e "$C/nginx/error.log" >>"$C/nginx/stdout.log" 2>&1 &
    echo $! >"$C/nginx/nginx.pid"
    wait_http "$(cat "$C/balancer.port")" "$C/nginx/nginx.pid" ||
        { vyx_log "Der Balancer startet nicht."; cat "$C/nginx/error.log" >&2; return 1; }
}

# --- the whole ------------------------------------------------------------------

write_env() {
    local n s
    {
        echo "BALANCER=127.0.0.1:$(cat "$C/balancer.port")"
        for s in "${SERVERS[@]}"; do echo "SERVER_${s^^}=127.0.0.1:$(cat "$C/web-$s/http.port")"; done
        for n in "${NODES[@]}"; do echo "NODE$n=127.0.0.1:$(node_port "$n")"; done
        echo "RELAY=127.0.0.1:$(cat "$C/relay.port")"
        echo "DB_NAME=VYXdb"
        echo "DB_USER=vyxweb"
        echo "DB_PASSWORD=$(cat "$C/vyxweb.pw")"
        echo "DB_CA=$C/ssl/ca.pem"
        echo "ADMIN_USER=admin"
        echo "ADMIN_PASSWORD=$(cat "$C/admin.pw")"
    } >"$ENV_FILE.new"
    chmod 600 "$ENV_FILE.new"
    mv "$ENV_FILE.new" "$ENV_FILE"
}

programs() {
    if [ -z "${VYX_VYXWEB_EXE:-}" ] || [ -z "${VYX_RELAY_EXE:-}" ]; then
        vyx_install_packages "${VYX_PACKAGES[@]}" "${VYX_CLUSTER_PACKAGES[@]}"
        vyx_build
    fi
    VYXWEB_EXE="${VYX_VYXWEB_EXE:-$VYX_BUILD/vyxweb/vyxweb}"
    RELAY_EXE="${VYX_RELAY_EXE:-$VYX_BUILD/tools/telegram-relay/telegramrelay}"
}

any_node_running() {
    local n
    for n in "${NODES[@]}"; do alive "$(node_dir "$n")/mariadbd.pid" && return 0; done
    return 1
}

cmd_up() {
    programs
    mkdir -p "$C"
    chmod 0755 "$C"
    vyx_db_make_certs "$C/ssl"
    [ -s "$C/relay.pass" ] || (umask 077 && openssl rand -hex 24 >"$C/relay.pass")
    if [ ! -d "$(node_dir 1)/data/mysql" ]; then
        node_init_first
    elif ! any_node_running; then
        node_start 1 1
    fi
    local n s
    # the joiners start together; their state transfers follow one another
    for n in "${NODES[@]}"; do node_launch "$n"; done
    for n in "${NODES[@]}"; do node_wait "$n"; done
    relay_start
    server_prepare a 1
    server_prepare b 2
    if [ ! -s "$C/admin.pw" ]; then
        (umask 077 && openssl rand -hex 12 >"$C/admin.pw")
        VYX_ADMIN_USER=admin VYX_ADMIN_PASSWORD="$(cat "$C/admin.pw")" \
            "$VYXWEB_EXE" --home "$C/web-a" --create-admin >/dev/null
    fi
    for s in "${SERVERS[@]}"; do server_start "$s"; done
    balancer_start
    write_env
    vyx_log "Cluster bereit: Balancer http://$(grep ^BALANCER= "$ENV_FILE" | cut -d= -f2)/ (Benutzer admin, Passwort in $C/admin.pw)."
}

cmd_down() {
    local n s
    stop_pid "$C/nginx/nginx.pid" 10
    for s in "${SERVERS[@]}"; do stop_pid "$C/web-$s/vyxweb.pid" 20; done
    stop_pid "$C/relay.pid" 5
    # the first node last: it is the one a later start bootstraps from
    for n in 3 2 1; do stop_pid "$(node_dir "$n")/mariadbd.pid" 60; done
    vyx_log "Cluster angehalten."
}

cmd_status() {
    local n s
    for n in "${NODES[@]}"; do
        if alive "$(node_dir "$n")/mariadbd.pid"; then
            echo "Knoten $n: 127.0.0.1:$(node_port "$n") $(node_state "$n")"
        else
            echo "Knoten $n: angehalten"
        fi
    done
    for s in "${SERVERS[@]}"; do
        alive "$C/web-$s/vyxweb.pid" && echo "Server $s: http://127.0.0.1:$(cat "$C/web-$s/http.port")/" ||
            echo "Server $s: angehalten"
    done
    alive "$C/relay.pid" && echo "Telegramm-Verteiler: 127.0.0.1:$(cat "$C/relay.port")" ||
        echo "Telegramm-Verteiler: angehalten"
    alive "$C/nginx/nginx.pid" && echo "Balancer: http://127.0.0.1:$(cat "$C/balancer.port")/" ||
        echo "Balancer: angehalten"
}

check_node() { case "${1:-}" in 1 | 2 | 3) ;; *) vyx_log "Knoten 1, 2 oder 3 angeben."; exit 2 ;; esac; }
check_server() { case "${1:-}" in a | b) ;; *) vyx_log "Server a oder b angeben."; exit 2 ;; esac; }

case "${1:-}" in
up) cmd_up ;;
down) cmd_down ;;
status) cmd_status ;;
kill-node) check_node "${2:-}"; kill_pid "$(node_dir "$2")/mariadbd.pid" ;;
start-node) check_node "${2:-}"; node_start "$2" ;;
isolate-node)
    check_node "${2:-}"
    node_client "$2" -e "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"
    for i in $(seq 1 300); do
        [ "$(node_client "$2" -N -e "SHOW STATUS LIKE 'wsrep_cluster_status'" | cut -f2)" = Primary ] || break
        sleep 0.1
    done
    ;;
join-node)
    check_node "${2:-}"
    node_client "$2" -e "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"
    for i in $(seq 1 1200); do
        [ "$(node_state "$2")" = Synced ] &&
            [ "$(node_client "$2" -N -e "SHOW STATUS LIKE 'wsrep_cluster_status'" | cut -f2)" = Primary ] && break
        sleep 0.1
    done
    ;;
kill-server) check_server "${2:-}"; kill_pid "$C/web-$2/vyxweb.pid" ;;
start-server) check_server "${2:-}"; programs; server_start "$2" ;;
*)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
