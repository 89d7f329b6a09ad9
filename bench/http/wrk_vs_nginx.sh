#!/usr/bin/env bash
# Requests per second of vyxweb against nginx on this machine, with keep-alive: a 2 KB public file over
# HTTP/1.1, over TLS and over HTTP/2 (h2load), and the 404 error page.
# Usage: bench/http/wrk_vs_nginx.sh [seconds] [connections] [wrk threads] [rounds]
# The two servers are measured in turn, their order swapped every round; each row gives the medians,
# the median of the rounds' ratios and the load average. VYX_BENCH_EXISTING=1: see common.sh.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_RUN="${1:-10}" CONNS="${2:-128}" THREADS="${3:-4}" ROUNDS="${4:-3}"
source "$VYX_ROOT/bench/http/common.sh"

vyx_bench_prepare wrk nginx nghttp2-client
db=vyxbench_http
vyx_bench_new_db "$db"

port_vyx=$(vyx_free_port)
port_tls=$(vyx_free_port)
port_ngx=$(vyx_free_port)
port_ngx_tls=$(vyx_free_port)
binary="${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}"
for kind in plain tls; do
    home="$work/home-$kind"
    if [ $kind = plain ]; then vyx_bench_home "$home" "$db" "$port_vyx" 0; else vyx_bench_home "$home" "$db" "$port_tls" 1; fi
    head -c 2048 /dev/zero | tr '\0' 'a' >"$home/public/bench2k.html"
done
vyx_bench_start "$binary" "$work/home-plain" "http://127.0.0.1:$port_vyx/public/bench2k.html"
vyx_bench_start "$binary" "$work/home-tls" "https://127.0.0.1:$port_tls/public/bench2k.html"

# The same file and the same 404 page for nginx, with the certificate vyxweb made for itself.
mkdir -p "$work/nginx/root/public"
cp "$work/home-plain/public/bench2k.html" "$work/nginx/root/public/"
curl -s -o "$work/nginx/root/error.htm" "http://127.0.0.1:$port_vyx/public/fehlt.html" || true
cp "$work/home-tls/ssl.cer" "$work/home-tls/ssl.key" "$work/nginx/"
vyx_bench_nginx "
    server {
        listen 127.0.0.1:$port_ngx reuseport;
        listen 127.0.0.1:$port_ngx_tls ssl http2 reuseport;
        ssl_certificate $work/nginx/ssl.cer;
        ssl_certificate_key $work/nginx/ssl.key;
        root $work/nginx/root;
        error_page 404 /error.htm;
        location = /error.htm { internal; }
    }"
vyx_bench_wait "http://127.0.0.1:$port_ngx/public/bench2k.html"

for base in "http://127.0.0.1:$port_vyx" "http://127.0.0.1:$port_ngx" "https://127.0.0.1:$port_tls" \
    "https://127.0.0.1:$port_ngx_tls"; do
    vyx_bench_check "$base/public/bench2k.html" 200 "" aaaa
    vyx_bench_check "$base/public/bench2k.html" 200 "" aaaa h2
done
vyx_bench_check "http://127.0.0.1:$port_vyx/public/fehlt.html" 404 "" "Seite nicht gefunden"
vyx_bench_check "http://127.0.0.1:$port_ngx/public/fehlt.html" 404 "" "Seite nicht gefunden"

f=/public/bench2k.html
vyx_bench_row "Datei 2 KB, HTTP/1.1" h1 "http://127.0.0.1:$port_vyx$f" "http://127.0.0.1:$port_ngx$f"
vyx_bench_row "404-Seite, HTTP/1.1" h1-any "http://127.0.0.1:$port_vyx/public/fehlt.html" \
    "http://127.0.0.1:$port_ngx/public/fehlt.html"
vyx_bench_row "Datei 2 KB, TLS (HTTP/1.1)" h1 "https://127.0.0.1:$port_tls$f" "https://127.0.0.1:$port_ngx_tls$f"
vyx_bench_row "Datei 2 KB, HTTP/2 (TLS)" h2 "https://127.0.0.1:$port_tls$f" "https://127.0.0.1:$port_ngx_tls$f"
# CPU time per request: both vyxweb servers, nginx with its workers
CPU_PIDS_A="${pids[0]} ${pids[1]}" CPU_PIDS_B="${pids[2]}"
vyx_bench_run
