#!/usr/bin/env bash
# Requests per second of one vyxweb server, in one run, with keep-alive: a 2 KB public file (answered by
# the network loops) against routes whose handlers run on the worker pool: the login page, a symbol, a
# 302 answer and the start page of a logged-in user with one SQL tag. Each row gives its share of the
# public-file rate.
# Usage: bench/http/handler_routes.sh [seconds] [connections] [wrk threads] [rounds]
# The rows are measured in turn, round after round, and each figure is the median of its rounds, so
# that a machine whose load drifts weighs on every row alike. VYX_BENCH_WORKERS sets [HTTP-Server]
# Workers (64); VYX_BENCH_BINARY runs another vyxweb executable, and VYX_BENCH_COMPARE a second one
# beside it in the same rounds (a column of its own and the ratio of the two).
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"
SECONDS_RUN="${1:-10}"
CONNS="${2:-128}"
THREADS="${3:-4}"
ROUNDS="${4:-3}"

vyx_install_packages wrk
vyx_db_start
vyx_build
vyx_export_test_env
db=vyxbench_routes
vyx_db_client -e "DROP DATABASE IF EXISTS \`$db\`"
vyx_db_schema "$db"

work=$(mktemp -d /tmp/vyxbench-routes.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export VYX_MACHINE_KEY="$work/machine.key"
symbol="/vyxtz_$(printf '<einheit text="Zug 1" einheitstyp="zug"/>' | base64 -w0).svg"

# Starts a server from the executable $1 in its own program folder; sets base and cookie.
start_server() {
    local binary="$1" home="$work/home$2" port
    port=$(vyx_free_port)
    mkdir -p "$home"
    cp -r "$VYX_ROOT/templates" "$home/templates"
    cp -r "$VYX_ROOT/public" "$home/public"
    head -c 2048 /dev/zero | tr '\0' 'a' >"$home/public/bench2k.html"
    # The user's start page with one SQL tag: the shipped page and the list of the functions.
    mkdir -p "$home/custom/default"
    {
        cat "$VYX_ROOT/templates/default/start.html"
        printf '%s\n' '<section class="karte"><h2>Funktionen</h2><ul><SQL query="SELECT FUNKTION FROM lf_funktionen ORDER BY FUNKTION"><li>%FUNKTION%</li></SQL></ul></section>'
    } >"$home/custom/default/start.html"
    cat >"$home/vyxweb.ini" <<INI
[Database]
Database=$db
Hostname=$VYX_TEST_DB_HOST
Port=$VYX_TEST_DB_PORT
User=$VYX_TEST_DB_USER
Passwort=$VYX_TEST_DB_PASSWORD
CACertificate=$VYX_TEST_DB_CA
[HTTP-Server]
Port=$port
SSL=0
Workers=${VYX_BENCH_WORKERS:-64}
[Session]
Expire=120
[VYX-Server]
Host=127.0.0.1
Port=1
INI
    VYX_ADMIN_USER=bench VYX_ADMIN_PASSWORD=bench-kennwort-1 "$binary" --home "$home" --create-admin \
        >/dev/null 2>&1 || true
    "$binary" --home "$home" >"$work/vyxweb$2.out" 2>&1 &
    pids+=($!)
    base="http://127.0.0.1:$port"
    local i
    for i in $(seq 1 300); do
        curl -s -o /dev/null "$base/public/bench2k.html" && break
        sleep 0.1
    done
    cookie=$(curl -s -D - -o /dev/null --data-urlencode benutzer=bench --data-urlencode passwort=bench-kennwort-1 \
        --data-urlencode funktion=Einsatzleitung "$base/action/anmelden" |
        sed -n 's/^[Ss]et-[Cc]ookie: vyxweb-Session=\([^;]*\).*/\1/p' | tr -d '\r')
    [ -n "$cookie" ] || { echo "Anmeldung fehlgeschlagen" >&2; cat "$work/vyxweb$2.out" >&2; exit 1; }
    # Every route must answer as expected before it is measured.
    check /public/bench2k.html 200
    check / 200 "" 'id="anmeldung"'
    check "$symbol" 200 "" '<svg'
    check /html/start 302
    check / 200 "$cookie" 'Einsatzleitung</li>'
}

check() { # path status [cookie] [text in the body]
    local out status
    out=$(curl -s -w '\n%{http_code}' ${3:+-H "Cookie: vyxweb-Session=$3"} "$base$1")
    status=${out##*$'\n'}
    if [ "$status" != "$2" ] || { [ -n "${4:-}" ] && [[ "$out" != *"$4"* ]]; }; then
        echo "$1: Status $status statt $2" >&2
        exit 1
    fi
}

start_server "${VYX_BENCH_BINARY:-$VYX_BUILD/vyxweb/vyxweb}" a
bases=("$base")
cookies=("$cookie")
if [ -n "${VYX_BENCH_COMPARE:-}" ]; then
    start_server "$VYX_BENCH_COMPARE" b
    bases+=("$base")
    cookies+=("$cookie")
fi

labels=("Datei /public/bench2k.html" "Anmeldeseite /" "Symbol /vyxtz_….svg" "302 /html/start ohne Sitzung"
    "Startseite angemeldet (1 SQL-Tag)")
paths=(/public/bench2k.html / "$symbol" /html/start /)
logged=(0 0 0 0 1)

rps() { # base path [cookie]
    wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" ${3:+-H "Cookie: vyxweb-Session=$3"} "$1$2" |
        awk '/Requests\/sec/ {print $2}'
}
declare -A figures
for round in $(seq 1 "$ROUNDS"); do
    for r in "${!paths[@]}"; do
        for s in "${!bases[@]}"; do
            c=""
            [ "${logged[$r]}" = 1 ] && c=${cookies[$s]}
            figures[$s,$r]+="$(rps "${bases[$s]}" "${paths[$r]}" "$c") "
        done
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ ${#bases[@]} = 1 ]; then
    printf '%-36s %12s %8s\n' "Anfrage" "req/s" "Anteil"
else
    printf '%-36s %12s %8s %12s %8s %8s\n' "Anfrage" "req/s" "Anteil" "B req/s" "Anteil" "A/B"
fi
for r in "${!paths[@]}"; do
    line=$(printf '%-36s' "${labels[$r]}")
    for s in "${!bases[@]}"; do
        v=$(echo "${figures[$s,$r]}" | median)
        f=$(echo "${figures[$s,0]}" | median)
        line+=$(printf ' %12s %8s' "$v" "$(awk -v v="$v" -v f="$f" 'BEGIN { printf "%.0f%%", 100 * v / f }')")
        eval "v$s=$v"
    done
    [ ${#bases[@]} = 2 ] && line+=$(printf ' %8s' "$(awk -v a="$v0" -v b="$v1" 'BEGIN { printf "%.2f", a / b }')")
    echo "$line"
done
