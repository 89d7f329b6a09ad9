#!/usr/bin/env bash
# Requests per second of /tiles against nginx on the same 12 KB tile file, with keep-alive, over
# HTTP/1.1, TLS and HTTP/2. vyxweb answers through the worker pool (a session is checked, the source
# comes from its cache, the file from disk); nginx serves the folder as static files.
# Usage: bench/http/tiles_vs_nginx.sh [seconds] [connections] [wrk threads] [rounds]
# The two servers are measured in turn, their order swapped every round; each row gives the medians,
# the median of the rounds' ratios and the load average. VYX_BENCH_EXISTING=1: see common.sh.
# VYX_BENCH_COMPARE=<vyxweb> measures a second executable (the build before) in the same rounds.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_RUN="${1:-10}" CONNS="${2:-128}" THREADS="${3:-4}" ROUNDS="${4:-3}"
source "$VYX_ROOT/bench/http/common.sh"

vyx_bench_prepare wrk nginx nghttp2-client
db=vyxbench_tiles
vyx_bench_new_db "$db"
tiles="$work/kacheln"
mkdir -p "$tiles/12/2150"
# A tile of typical size (about 12 KB).
head -c 12288 /dev/urandom >"$tiles/12/2150/1400.png"
chmod -R a+rX "$tiles"
vyx_bench_sql "$db" -e "INSERT INTO map_src_maps (ID, CACHE_WEB, ENABLED_WEB) VALUES (1, '$tiles', 1)"

port_vyx=$(vyx_free_port)
port_tls=$(vyx_free_port)
port_ngx=$(vyx_free_port)
port_ngx_tls=$(vyx_free_port)
binary="${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}"
vyx_bench_home "$work/home-plain" "$db" "$port_vyx" 0
vyx_bench_home "$work/home-tls" "$db" "$port_tls" 1
vyx_bench_admin "$binary" "$work/home-plain"
vyx_bench_start "$binary" "$work/home-plain" "http://127.0.0.1:$port_vyx/public/css/global/vyx.css"
vyx_bench_start "$binary" "$work/home-tls" "https://127.0.0.1:$port_tls/public/css/global/vyx.css"
cookie=$(vyx_bench_login "http://127.0.0.1:$port_vyx")
cookie_tls=$(vyx_bench_login "https://127.0.0.1:$port_tls")
cmp_plain="" cmp_tls="" cookie_cmp="" cookie_cmp_tls=""
if [ -n "${VYX_BENCH_COMPARE:-}" ]; then
    port_cmp=$(vyx_free_port)
    port_cmp_tls=$(vyx_free_port)
    vyx_bench_home "$work/home-cmp" "$db" "$port_cmp" 0
    vyx_bench_home "$work/home-cmp-tls" "$db" "$port_cmp_tls" 1
    vyx_bench_start "$VYX_BENCH_COMPARE" "$work/home-cmp" "http://127.0.0.1:$port_cmp/public/css/global/vyx.css"
    vyx_bench_start "$VYX_BENCH_COMPARE" "$work/home-cmp-tls" \
        "https://127.0.0.1:$port_cmp_tls/public/css/global/vyx.css"
    cookie_cmp=$(vyx_bench_login "http://127.0.0.1:$port_cmp")
    cookie_cmp_tls=$(vyx_bench_login "https://127.0.0.1:$port_cmp_tls")
    cmp_plain="http://127.0.0.1:$port_cmp"
    cmp_tls="https://127.0.0.1:$port_cmp_tls"
fi

mkdir -p "$work/nginx"
cp "$work/home-tls/ssl.cer" "$work/home-tls/ssl.key" "$work/nginx/"
vyx_bench_nginx "
    types { image/png png; }
    server {
        listen 127.0.0.1:$port_ngx reuseport;
        listen 127.0.0.1:$port_ngx_tls ssl http2 reuseport;
        ssl_certificate $work/nginx/ssl.cer;
        ssl_certificate_key $work/nginx/ssl.key;
        location /tiles/map/1/ { alias $tiles/; add_header Cache-Control \"max-age=86400, private\"; }
    }"
vyx_bench_wait "http://127.0.0.1:$port_ngx/"

path=/tiles/map/1/12/2150/1400.png
for pair in "http://127.0.0.1:$port_vyx $cookie" "https://127.0.0.1:$port_tls $cookie_tls" \
    "http://127.0.0.1:$port_ngx -" "https://127.0.0.1:$port_ngx_tls -"; do
    read -r base c <<<"$pair"
    [ "$c" = - ] && c=""
    for proto in h1 h2; do
        [[ "$base" = http:* && $proto = h2 ]] && continue
        got=$(curl -sk $([ $proto = h2 ] && echo --http2) ${c:+-H "Cookie: vyxweb-Session=$c"} "$base$path" |
            cmp - "$tiles/12/2150/1400.png" && echo gleich)
        [ "$got" = gleich ] || { vyx_log "$base$path liefert nicht die Kachel"; exit 1; }
    done
done

compare_url() { [ -n "$1" ] && echo "$1$path"; }
vyx_bench_row "Kachel 12 KB, HTTP/1.1" h1 "http://127.0.0.1:$port_vyx$path" "http://127.0.0.1:$port_ngx$path" "$cookie" \
    "$(compare_url "$cmp_plain")" "$cookie_cmp"
vyx_bench_row "Kachel 12 KB, TLS (HTTP/1.1)" h1 "https://127.0.0.1:$port_tls$path" \
    "https://127.0.0.1:$port_ngx_tls$path" "$cookie_tls" "$(compare_url "$cmp_tls")" "$cookie_cmp_tls"
vyx_bench_row "Kachel 12 KB, HTTP/2 (TLS)" h2 "https://127.0.0.1:$port_tls$path" \
    "https://127.0.0.1:$port_ngx_tls$path" "$cookie_tls" "$(compare_url "$cmp_tls")" "$cookie_cmp_tls"
# CPU time per request: both vyxweb servers, nginx with its workers (and the executable compared)
CPU_PIDS_A="${pids[0]} ${pids[1]}" CPU_PIDS_B="${pids[2]}"
[ -n "${VYX_BENCH_COMPARE:-}" ] && CPU_PIDS_B="${pids[4]}" CPU_PIDS_C="${pids[2]} ${pids[3]}"
vyx_bench_run
