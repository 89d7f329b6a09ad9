#!/usr/bin/env bash
# Requests per second of /tiles against nginx on the same tile file, with keep-alive. vyxweb answers
# through the worker pool (a session is checked, the source comes from its cache, the file from disk);
# nginx serves the folder as static files.
# Usage: bench/http/tiles_vs_nginx.sh [seconds] [connections] [wrk threads] [rounds]
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"
SECONDS_RUN="${1:-10}"
CONNS="${2:-128}"
THREADS="${3:-4}"
ROUNDS="${4:-3}"

vyx_install_packages wrk nginx
vyx_db_start
vyx_build
vyx_export_test_env
db=vyxbench_tiles
vyx_db_client -e "DROP DATABASE IF EXISTS \`$db\`"
vyx_db_schema "$db"

work=$(mktemp -d /tmp/vyxbench-tiles.XXXXXX)
chmod 755 "$work" # nginx workers read the tiles as another user
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export VYX_MACHINE_KEY="$work/machine.key"

port_vyx=$(vyx_free_port)
port_ngx=$(vyx_free_port)
home="$work/home"
tiles="$work/kacheln"
mkdir -p "$home" "$tiles/12/2150" "$work/nginx/logs"
cp -r "$VYX_ROOT/templates" "$home/templates"
cp -r "$VYX_ROOT/public" "$home/public"
# A tile of typical size (about 12 KB).
head -c 12288 /dev/urandom >"$tiles/12/2150/1400.png"
chmod -R a+rX "$tiles"
vyx_db_client "$db" -e "INSERT INTO map_src_maps (ID, CACHE_WEB, ENABLED_WEB) VALUES (1, '$tiles', 1)"
cat >"$home/vyxweb.ini" <<INI
[Database]
Database=$db
Hostname=$VYX_TEST_DB_HOST
Port=$VYX_TEST_DB_PORT
User=$VYX_TEST_DB_USER
Passwort=$VYX_TEST_DB_PASSWORD
CACertificate=$VYX_TEST_DB_CA
[HTTP-Server]
Port=$port_vyx
SSL=0
Workers=${VYX_BENCH_WORKERS:-64}
[Session]
Expire=120
[VYX-Server]
Host=127.0.0.1
Port=1
INI
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    types { image/png png; }
    server {
        listen 127.0.0.1:$port_ngx reuseport;
        location /tiles/map/1/ { alias $tiles/; add_header Cache-Control "max-age=86400, private"; }
    }
}
CONF

VYX_ADMIN_USER=bench VYX_ADMIN_PASSWORD=bench-kennwort-1 "$VYX_BUILD/vyxweb/vyxweb" --home "$home" \
    --create-admin >/dev/null 2>&1 || true
"$VYX_BUILD/vyxweb/vyxweb" --home "$home" >"$work/vyxweb.out" 2>&1 &
pids+=($!)
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
base="http://127.0.0.1:$port_vyx"
for i in $(seq 1 300); do
    curl -s -o /dev/null "$base/public/css/global/vyx.css" && curl -s -o /dev/null "http://127.0.0.1:$port_ngx/" && break
    sleep 0.1
done
cookie=$(curl -s -D - -o /dev/null --data-urlencode benutzer=bench --data-urlencode passwort=bench-kennwort-1 \
    --data-urlencode funktion=Einsatzleitung "$base/action/anmelden" |
    sed -n 's/^[Ss]et-[Cc]ookie: vyxweb-Session=\([^;]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || { echo "Anmeldung fehlgeschlagen" >&2; cat "$work/vyxweb.out" >&2; exit 1; }
path=/tiles/map/1/12/2150/1400.png
for url in "$base$path" "http://127.0.0.1:$port_ngx$path"; do
    got=$(curl -s -H "Cookie: vyxweb-Session=$cookie" "$url" | cmp - "$tiles/12/2150/1400.png" && echo gleich)
    [ "$got" = gleich ] || { echo "$url liefert nicht die Kachel" >&2; exit 1; }
done

rps() { wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" ${2:+-H "Cookie: vyxweb-Session=$2"} "$1" |
    awk '/Requests\/sec/ {print $2}'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
vs="" ns=""
for round in $(seq 1 "$ROUNDS"); do
    vs+="$(rps "$base$path" "$cookie") "
    ns+="$(rps "http://127.0.0.1:$port_ngx$path") "
done
v=$(echo "$vs" | median)
n=$(echo "$ns" | median)
printf '%-36s %14s %14s %8s\n' "Anfrage" "vyxweb req/s" "nginx req/s" "Anteil"
printf '%-36s %14s %14s %8s\n' "Kachel $path" "$v" "$n" "$(awk -v v="$v" -v n="$n" 'BEGIN { printf "%.0f%%", 100 * v / n }')"
