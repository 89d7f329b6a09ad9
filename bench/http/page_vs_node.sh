#!/usr/bin/env bash
# The start page of a logged-in user with one SQL tag: vyxweb beside a node `http` server that builds
# the same bytes with the same statement through a pooled npm `mariadb` connection over TLS (one
# process), and beside the same node server as a cluster of one process per core. Requests per second
# with keep-alive and the CPU time each server spends per request.
# Usage: bench/http/page_vs_node.sh [seconds] [connections] [wrk threads] [rounds]
# The servers are measured in turn, their order swapped every round; each row gives the medians, the
# median of the rounds' ratios and the load average. VYX_BENCH_LOAD=1 loads the machine meanwhile
# (stress-ng); VYX_BENCH_EXISTING=1: see common.sh. npm installs the peer's package in bench/page-peer.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_RUN="${1:-10}" CONNS="${2:-128}" THREADS="${3:-4}" ROUNDS="${4:-3}"
source "$VYX_ROOT/bench/http/common.sh"

vyx_bench_prepare wrk nodejs npm
peer="$VYX_ROOT/bench/page-peer"
[ -f "$peer/node_modules/mariadb/package.json" ] ||
    npm install --no-audit --no-fund --silent --prefix "$peer" >&2
db=vyxbench_page
vyx_bench_new_db "$db"

port=$(vyx_free_port)
home="$work/home"
vyx_bench_home "$home" "$db" "$port" 0
mkdir -p "$home/custom/default"
{
    cat "$VYX_ROOT/templates/default/start.html"
    printf '%s\n' '<section class="karte"><h2>Funktionen</h2><ul><SQL query="SELECT FUNKTION FROM lf_funktionen ORDER BY FUNKTION"><li>%FUNKTION%</li></SQL></ul></section>'
} >"$home/custom/default/start.html"
binary="${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}"
vyx_bench_admin "$binary" "$home"
base="http://127.0.0.1:$port"
vyx_bench_start "$binary" "$home" "$base/public/css/global/vyx.css"
vyx_pid=${pids[-1]}
cookie=$(vyx_bench_login "$base")
vyx_bench_check "$base/" 200 "$cookie" 'Einsatzleitung</li>'

# The page as vyxweb answers it, cut around the rows of the SQL tag.
curl -s -H "Cookie: vyxweb-Session=$cookie" -o "$work/page.html" "$base/"
python3 - "$work/page.html" "$work/head.html" "$work/tail.html" <<'PY'
import sys
page = open(sys.argv[1], 'rb').read()
start = page.index(b'<h2>Funktionen</h2><ul>') + len(b'<h2>Funktionen</h2><ul>')
end = page.index(b'</ul></section>', start)
open(sys.argv[2], 'wb').write(page[:start])
open(sys.argv[3], 'wb').write(page[end:])
PY
start_node() { # port processes
    VYX_BENCH_DB="$db" node "$peer/server.js" "$1" "$2" "$work/head.html" "$work/tail.html" &
    pids+=($!)
    vyx_bench_wait "http://127.0.0.1:$1/"
}
port_one=$(vyx_free_port)
start_node "$port_one" 1
one_pid=${pids[-1]}
port_cluster=$(vyx_free_port)
start_node "$port_cluster" "$(nproc)"
cluster_pid=${pids[-1]}
for p in "$port_one" "$port_cluster"; do
    curl -s -o "$work/node.html" "http://127.0.0.1:$p/"
    cmp -s "$work/node.html" "$work/page.html" || { vyx_log "node auf $p liefert nicht vyxwebs Seite"; exit 1; }
done

CPU_PIDS_A="$vyx_pid" CPU_PIDS_B="$one_pid" CPU_PIDS_C="$cluster_pid"
vyx_bench_row "Startseite angemeldet (1 SQL-Tag)" h1 "$base/" "http://127.0.0.1:$port_one/" "$cookie" \
    "http://127.0.0.1:$port_cluster/" "$cookie"
NAME_B="node 1" NAME_C="node-Cluster" vyx_bench_run
