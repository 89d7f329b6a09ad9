#!/usr/bin/env bash
# Heap allocations per request of the server (malloc and kin, operator new among them) for a 2 KB public
# file and a 12 KB tile of a logged-in user, over HTTP/1.1, TLS and HTTP/2, with keep-alive. The
# allocations are counted by bench/http/alloc_count.c, loaded into the server with LD_PRELOAD; the
# count over a measurement is divided by the requests answered in it (background work of the server
# counts too, and is small against them).
# Usage: bench/http/allocs_per_request.sh [seconds] [connections]. VYX_BENCH_EXISTING=1: see common.sh.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_RUN="${1:-3}" CONNS="${2:-8}" THREADS=2
source "$VYX_ROOT/bench/http/common.sh"

vyx_bench_prepare wrk nghttp2-client
cc -O2 -shared -fPIC -o "$work/alloc_count.so" "$VYX_ROOT/bench/http/alloc_count.c" -lpthread
db=vyxbench_allocs
vyx_bench_new_db "$db"
tiles="$work/kacheln"
mkdir -p "$tiles/12/2150"
head -c 12288 /dev/urandom >"$tiles/12/2150/1400.png"
vyx_bench_sql "$db" -e "INSERT INTO map_src_maps (ID, CACHE_WEB, ENABLED_WEB) VALUES (1, '$tiles', 1)"

binary="${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}"
cat >"$work/counted" <<SH
#!/bin/sh
home="\$2"
LD_PRELOAD="$work/alloc_count.so" VYX_ALLOC_COUNT_FILE="\$home/allocs" exec "$binary" "\$@"
SH
chmod +x "$work/counted"
port=$(vyx_free_port)
port_tls=$(vyx_free_port)
vyx_bench_home "$work/home-plain" "$db" "$port" 0
vyx_bench_home "$work/home-tls" "$db" "$port_tls" 1
for home in "$work/home-plain" "$work/home-tls"; do
    head -c 2048 /dev/zero | tr '\0' 'a' >"$home/public/bench2k.html"
done
vyx_bench_admin "$binary" "$work/home-plain"
vyx_bench_start "$work/counted" "$work/home-plain" "http://127.0.0.1:$port/public/bench2k.html"
vyx_bench_start "$work/counted" "$work/home-tls" "https://127.0.0.1:$port_tls/public/bench2k.html"
cookie=$(vyx_bench_login "http://127.0.0.1:$port")
cookie_tls=$(vyx_bench_login "https://127.0.0.1:$port_tls")
tile=/tiles/map/1/12/2150/1400.png
vyx_bench_check "http://127.0.0.1:$port$tile" 200 "$cookie"
vyx_bench_check "https://127.0.0.1:$port_tls$tile" 200 "$cookie_tls" "" h2

allocs() { sleep 0.2; tr -d ' \n' <"$1/allocs"; }
# Requests answered by one run: protocol (h1 or h2), URL, cookie.
requests() {
    local out
    if [ "$1" = h2 ]; then
        out=$(h2load -D "$SECONDS_RUN" -c "$CONNS" -t "$THREADS" -m 10 ${3:+-H "Cookie: vyxweb-Session=$3"} "$2")
        grep -q 'status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out" || { vyx_log "h2load $2: $out"; exit 1; }
        awk '/^requests:/ { print $8 }' <<<"$out"
    else
        out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" ${3:+-H "Cookie: vyxweb-Session=$3"} "$2")
        ! grep -q 'Non-2xx' <<<"$out" || { vyx_log "wrk $2: $out"; exit 1; }
        awk '/requests in/ { print $1 }' <<<"$out"
    fi
}
printf '%-28s %12s %12s %10s\n' "Anfrage" "Anfragen" "Allokationen" "je Anfrage"
row() { # label protocol home URL cookie
    requests "$2" "$4" "$5" >/dev/null # warm-up: connections, caches, the TLS session
    local before after n
    before=$(allocs "$3")
    n=$(requests "$2" "$4" "$5")
    after=$(allocs "$3")
    awk -v l="$1" -v n="$n" -v a="$((after - before))" 'BEGIN { printf "%-28s %12d %12d %10.2f\n", l, n, a, a / n }'
}
row "Datei 2 KB, HTTP/1.1" h1 "$work/home-plain" "http://127.0.0.1:$port/public/bench2k.html" ""
row "Datei 2 KB, TLS (HTTP/1.1)" h1 "$work/home-tls" "https://127.0.0.1:$port_tls/public/bench2k.html" ""
row "Datei 2 KB, HTTP/2 (TLS)" h2 "$work/home-tls" "https://127.0.0.1:$port_tls/public/bench2k.html" ""
row "Kachel 12 KB, HTTP/1.1" h1 "$work/home-plain" "http://127.0.0.1:$port$tile" "$cookie"
row "Kachel 12 KB, TLS (HTTP/1.1)" h1 "$work/home-tls" "https://127.0.0.1:$port_tls$tile" "$cookie_tls"
row "Kachel 12 KB, HTTP/2 (TLS)" h2 "$work/home-tls" "https://127.0.0.1:$port_tls$tile" "$cookie_tls"
