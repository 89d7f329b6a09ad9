#!/usr/bin/env bash
# Requests per second of vyxweb against nginx on this machine, with keep-alive: a 2 KB public file and
# the 404 error page. Usage: bench/http/wrk_vs_nginx.sh [seconds] [connections] [wrk threads]
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"
SECONDS_RUN="${1:-10}"
CONNS="${2:-128}"
THREADS="${3:-4}"

vyx_install_packages wrk nginx
vyx_db_start
vyx_build
vyx_export_test_env
vyx_db_schema vyxbench_http

work=$(mktemp -d /tmp/vyxbench-http.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port_vyx=$(vyx_free_port)
port_ngx=$(vyx_free_port)
home="$work/home"
mkdir -p "$home/public/css/global" "$home/templates" "$work/nginx/logs"
head -c 2048 /dev/zero | tr '\0' 'a' >"$home/public/bench2k.html"
cat >"$home/templates/error.htm" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>%ERROR_TITEL%</title></head>
<body><h1>%ERROR_TITEL%</h1><p>%ERROR_BESCHREIBUNG%</p></body></html>
HTML
cat >"$home/vyxweb.ini" <<INI
[Database]
Database=vyxbench_http
Hostname=$VYX_TEST_DB_HOST
Port=$VYX_TEST_DB_PORT
User=$VYX_TEST_DB_USER
Passwort=$VYX_TEST_DB_PASSWORD
CACertificate=$VYX_TEST_DB_CA
[HTTP-Server]
Port=$port_vyx
SSL=0
Workers=${VYX_BENCH_WORKERS:-64}
[VYX-Server]
Host=127.0.0.1
Port=1
INI
# The same files for nginx; its 404 answer is the same page.
cp "$home/public/bench2k.html" "$work/nginx/"
sed -e 's/%ERROR_TITEL%/404 - Seite nicht gefunden/g' -e 's/%ERROR_BESCHREIBUNG%/Die angeforderte Seite konnte nicht gefunden werden. Bitte überprüfen Sie die URL auf Fehler./' \
    "$home/templates/error.htm" >"$work/nginx/error.htm"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port_ngx reuseport;
        root $work/nginx;
        location /public/ { alias $work/nginx/; }
        error_page 404 /error.htm;
        location = /error.htm { internal; }
    }
}
CONF

VYX_MACHINE_KEY="$work/machine.key" "$VYX_BUILD/vyxweb/vyxweb" --home "$home" >"$work/vyxweb.out" 2>&1 &
pids+=($!)
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for i in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$port_vyx/public/bench2k.html" && curl -s -o /dev/null "http://127.0.0.1:$port_ngx/public/bench2k.html" && break
    sleep 0.1
done

rps() { wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
printf '%-22s %14s %14s %8s\n' "Anfrage" "vyxweb req/s" "nginx req/s" "Anteil"
for kind in file 404; do
    if [ "$kind" = file ]; then path=/public/bench2k.html; else path=/public/fehlt.html; fi
    v=$(rps "http://127.0.0.1:$port_vyx$path")
    n=$(rps "http://127.0.0.1:$port_ngx$path")
    ratio=$(awk -v v="$v" -v n="$n" 'BEGIN { printf "%.0f%%", 100 * v / n }')
    printf '%-22s %14s %14s %8s\n' "$kind $path" "$v" "$n" "$ratio"
done
