#!/usr/bin/env bash
# Requests per second of the routes whose handlers run on the worker pool, with keep-alive, beside a
# 2 KB public file (answered by the network loops) and beside nginx serving the same bytes as static
# files (the login page, a symbol, a 302 answer and the start page of a logged-in user with one SQL
# tag, each as vyxweb answered it). The column "Anteil" is each row's share of vyxweb's own file rate.
# Usage: bench/http/handler_routes.sh [seconds] [connections] [wrk threads] [rounds]
# The servers are measured in turn, their order swapped every round; each row gives the medians, the
# median of the rounds' ratios and the load average. VYX_BENCH_WORKERS sets [HTTP-Server] Workers
# (64); VYX_BENCH_BINARY runs another vyxweb executable, and VYX_BENCH_COMPARE a second one beside it
# in the same rounds (a column of its own and the ratio of the two). VYX_BENCH_EXISTING=1: see
# common.sh.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_RUN="${1:-10}" CONNS="${2:-128}" THREADS="${3:-4}" ROUNDS="${4:-3}"
source "$VYX_ROOT/bench/http/common.sh"

vyx_bench_prepare wrk nginx
db=vyxbench_routes
vyx_bench_new_db "$db"
symbol="/vyxtz_$(printf '<einheit text="Zug 1" einheitstyp="zug"/>' | base64 -w0).svg"

# Starts a server from the executable $1 in the program folder $work/home$2; sets base and cookie.
start_server() {
    local binary="$1" home="$work/home$2" port
    port=$(vyx_free_port)
    vyx_bench_home "$home" "$db" "$port" 0
    head -c 2048 /dev/zero | tr '\0' 'a' >"$home/public/bench2k.html"
    # The user's start page with one SQL tag: the shipped page and the list of the functions.
    mkdir -p "$home/custom/default"
    {
        cat "$VYX_ROOT/templates/default/start.html"
        printf '%s\n' '<section class="karte"><h2>Funktionen</h2><ul><SQL query="SELECT FUNKTION FROM lf_funktionen ORDER BY FUNKTION"><li>%FUNKTION%</li></SQL></ul></section>'
    } >"$home/custom/default/start.html"
    vyx_bench_admin "$binary" "$home"
    base="http://127.0.0.1:$port"
    vyx_bench_start "$binary" "$home" "$base/public/bench2k.html"
    cookie=$(vyx_bench_login "$base")
    # Every route must answer as expected before it is measured.
    vyx_bench_check "$base/public/bench2k.html" 200
    vyx_bench_check "$base/" 200 "" 'id="anmeldung"'
    vyx_bench_check "$base$symbol" 200 "" '<svg'
    vyx_bench_check "$base/html/start" 302
    vyx_bench_check "$base/" 200 "$cookie" 'Einsatzleitung</li>'
}

start_server "${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}" a
base_a=$base cookie_a=$cookie
base_c="" cookie_c=""
if [ -n "${VYX_BENCH_COMPARE:-}" ]; then
    start_server "$VYX_BENCH_COMPARE" c
    base_c=$base cookie_c=$cookie
fi

# nginx serves what vyxweb answered, byte for byte, as static files.
root="$work/nginx/root"
mkdir -p "$root/public"
cp "$work/homea/public/bench2k.html" "$root/public/"
curl -s -o "$root/anmelden.html" "$base_a/"
curl -s -o "$root/symbol.svg" "$base_a$symbol"
curl -s -H "Cookie: vyxweb-Session=$cookie_a" -o "$root/start.html" "$base_a/"
port_ngx=$(vyx_free_port)
vyx_bench_nginx "
    types { text/html html; image/svg+xml svg; }
    server {
        listen 127.0.0.1:$port_ngx reuseport;
        root $root;
        location = / { try_files /anmelden.html =404; }
        location = $symbol { try_files /symbol.svg =404; }
        location = /html/start { return 302 /; }
        location = /start-angemeldet { try_files /start.html =404; }
    }"
base_n="http://127.0.0.1:$port_ngx"
vyx_bench_wait "$base_n/public/bench2k.html"
vyx_bench_check "$base_n/" 200 "" 'id="anmeldung"'
vyx_bench_check "$base_n$symbol" 200 "" '<svg'
vyx_bench_check "$base_n/html/start" 302
vyx_bench_check "$base_n/start-angemeldet" 200 "" 'Einsatzleitung</li>'

# Each row: label, vyxweb path, nginx path, logged in.
row() {
    local c="" cc=""
    [ "$4" = 1 ] && c=$cookie_a cc=$cookie_c
    vyx_bench_row "$1" h1 "$base_a$2" "$base_n$3" "$c" "${base_c:+$base_c$2}" "$cc"
}
row "Datei /public/bench2k.html" /public/bench2k.html /public/bench2k.html 0
row "Anmeldeseite /" / / 0
row "Symbol /vyxtz_...svg" "$symbol" "$symbol" 0
row "302 /html/start ohne Sitzung" /html/start /html/start 0
row "Startseite angemeldet (1 SQL-Tag)" / /start-angemeldet 1
NAME_C=vergleich SHARE_OF=0 vyx_bench_run
