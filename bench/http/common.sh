# Shared part of the HTTP benchmarks: set-up, program folders, nginx, and rounds in which the servers
# are measured in turn, their order swapped every round. Sourced, not run; expects VYX_ROOT.
#
# VYX_BENCH_EXISTING=1 builds and starts nothing: the executable comes from VYX_BUILD, the database
# server from VYX_TEST_DB_HOST, _PORT, _USER, _PASSWORD and _CA (the user needs the rights of the
# private server's vyxweb user on the databases vyxbench_*). Otherwise the private database is started
# with durable commits (VYX_BENCH_DURABLE=0: flushed about once a second) and the tree is built.
source "$VYX_ROOT/scripts/setup.sh"

vyx_bench_prepare() { # packages the benchmark needs
    if [ "${VYX_BENCH_EXISTING:-0}" = 1 ]; then
        local p missing=()
        for p in "$@"; do
            case "$p" in
            nghttp2-client) command -v h2load >/dev/null || missing+=("$p") ;;
            *) dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p") ;;
            esac
        done
        [ ${#missing[@]} = 0 ] || { vyx_log "Es fehlen Pakete: ${missing[*]}"; exit 1; }
        [ -x "$VYX_BUILD/vyxweb/vyxweb" ] || { vyx_log "Kein vyxweb in $VYX_BUILD"; exit 1; }
        local v
        for v in VYX_TEST_DB_HOST VYX_TEST_DB_PORT VYX_TEST_DB_USER VYX_TEST_DB_PASSWORD VYX_TEST_DB_CA; do
            [ -n "${!v:-}" ] || { vyx_log "$v fehlt"; exit 1; }
        done
        export VYX_SCHEMA_SQL="${VYX_SCHEMA_SQL:-$VYX_ROOT/db/schema.sql}"
    else
        vyx_install_packages "$@"
        vyx_db_start
        vyx_db_durability "${VYX_BENCH_DURABLE:-1}"
        vyx_build
        vyx_export_test_env
    fi
    vyx_db_say_durability
    vyx_bench_load
    work=$(mktemp -d /tmp/vyxbench-http.XXXXXX)
    chmod 755 "$work" # nginx workers read their files as another user
    pids=()
    trap vyx_bench_cleanup EXIT
    export VYX_MACHINE_KEY="$work/machine.key"
    # the client's password stays out of the process list
    (umask 077 && printf '[client]\npassword=%s\n' "$VYX_TEST_DB_PASSWORD" >"$work/client.cnf")
}

# VYX_BENCH_LOAD=1: the machine is loaded by another process while the benchmark runs (stress-ng,
# one CPU worker per core, installed here when missing).
vyx_bench_load() {
    [ "${VYX_BENCH_LOAD:-0}" = 1 ] || return 0
    command -v stress-ng >/dev/null || vyx_install_packages stress-ng
    stress-ng --cpu "$(nproc)" --timeout 7200 --quiet &
    bench_load_pid=$!
    vyx_log "Last: stress-ng --cpu $(nproc) (pid $bench_load_pid)"
    sleep 5
}

vyx_bench_cleanup() {
    local rc=$? p kept
    [ -n "${bench_load_pid:-}" ] && kill "$bench_load_pid" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # after a failure the servers' folders stay for a look at their logs (without the shipped files,
    # the tiles and the keys)
    if [ "$rc" != 0 ] && [ -d "$work" ]; then
        kept=$(mktemp -d /tmp/vyxbench-fehler.XXXXXX)
        (cd "$work" && tar --exclude='./*/templates' --exclude='./*/public' --exclude='./kacheln' \
            --exclude='*.key' --exclude='client.cnf' -cf - .) | tar -C "$kept" -xf - 2>/dev/null || true
        vyx_log "Abbruch ($rc): die Ordner der Server mit ihren Protokollen bleiben in $kept"
    fi
    rm -rf "$work"
}

# The benchmark's database user over TCP with TLS, as the server connects.
vyx_bench_sql() {
    mariadb --defaults-file="$work/client.cnf" -h "$VYX_TEST_DB_HOST" -P "$VYX_TEST_DB_PORT" \
        -u "$VYX_TEST_DB_USER" --ssl-ca="$VYX_TEST_DB_CA" --ssl-verify-server-cert "$@"
}

# A fresh database from the schema.
vyx_bench_new_db() {
    vyx_bench_sql -e "DROP DATABASE IF EXISTS \`$1\`; CREATE DATABASE \`$1\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
    vyx_bench_sql "$1" <"$VYX_SCHEMA_SQL"
}

# A program folder with the shipped templates and public files and a vyxweb.ini.
# Usage: vyx_bench_home folder database port ssl(0|1) [extra ini lines]
vyx_bench_home() {
    local home="$1"
    mkdir -p "$home"
    cp -r "$VYX_ROOT/templates" "$home/templates"
    cp -r "$VYX_ROOT/public" "$home/public"
    cat >"$home/vyxweb.ini" <<INI
[Database]
Database=$2
Hostname=$VYX_TEST_DB_HOST
Port=$VYX_TEST_DB_PORT
User=$VYX_TEST_DB_USER
Passwort=$VYX_TEST_DB_PASSWORD
CACertificate=$VYX_TEST_DB_CA
[HTTP-Server]
Port=$3
SSL=$4
HTTP2=1
Workers=${VYX_BENCH_WORKERS:-64}
[Session]
Expire=120
[VYX-Server]
Host=127.0.0.1
Port=1
${5:-}
INI
}

# Starts the executable $1 on the program folder $2 and waits until $3 (a URL) answers.
vyx_bench_start() {
    "$1" --home "$2" >"$2/vyxweb.out" 2>&1 &
    pids+=($!)
    local i
    for i in $(seq 1 300); do
        curl -sk -o /dev/null "$3" && return 0
        sleep 0.1
    done
    vyx_log "vyxweb antwortet nicht unter $3"
    cat "$2/vyxweb.out" >&2
    exit 1
}

# The session cookie of the administrator, created before the start by vyx_bench_admin.
vyx_bench_admin() { # executable home
    VYX_ADMIN_USER=bench VYX_ADMIN_PASSWORD=bench-kennwort-1 "$1" --home "$2" --create-admin >/dev/null 2>&1 || true
}
vyx_bench_login() { # base URL
    local cookie
    cookie=$(curl -sk -D - -o /dev/null --data-urlencode benutzer=bench --data-urlencode passwort=bench-kennwort-1 \
        --data-urlencode funktion=Einsatzleitung "$1/action/anmelden" |
        sed -n 's/^[Ss]et-[Cc]ookie: vyxweb-Session=\([^;]*\).*/\1/p' | tr -d '\r')
    [ -n "$cookie" ] || { vyx_log "Anmeldung an $1 fehlgeschlagen"; exit 1; }
    echo "$cookie"
}

# Starts nginx on the configuration $work/nginx/nginx.conf (its http block's servers in $1).
vyx_bench_nginx() {
    mkdir -p "$work/nginx/logs"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;
    $1
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    pids+=($!)
}

# Waits until a URL answers.
vyx_bench_wait() {
    local i
    for i in $(seq 1 300); do
        curl -sk -o /dev/null "$1" && return 0
        sleep 0.1
    done
    vyx_log "$1 antwortet nicht"
    exit 1
}

# Fails unless URL $1 (with the cookie $3) answers status $2 and, when given, holds the text $4.
vyx_bench_check() {
    local out status proto=()
    [ "${5:-}" = h2 ] && proto=(--http2)
    out=$(curl -sk "${proto[@]}" -w '\n%{http_code}' ${3:+-H "Cookie: vyxweb-Session=$3"} "$1")
    status=${out##*$'\n'}
    if [ "$status" != "$2" ] || { [ -n "${4:-}" ] && [[ "$out" != *"$4"* ]]; }; then
        vyx_log "$1: Status $status statt $2${4:+ oder ohne \"$4\"}"
        exit 1
    fi
}

SECONDS_RUN="${SECONDS_RUN:-10}"
CONNS="${CONNS:-128}"
THREADS="${THREADS:-4}"
ROUNDS="${ROUNDS:-3}"
STREAMS="${VYX_BENCH_STREAMS:-10}"

# Requests per second of one measurement: protocol (h1: wrk, over TLS too; h2: h2load with STREAMS
# streams per connection), URL and an optional cookie. An answer outside 2xx and 3xx fails, except
# for the protocol h1-any (an error page is measured).
vyx_bench_rps() {
    local proto="$1" url="$2" cookie="${3:-}" out
    if [ "$proto" = h2 ]; then
        out=$(h2load -D "$SECONDS_RUN" -c "$CONNS" -t "$THREADS" -m "$STREAMS" \
            ${cookie:+-H "Cookie: vyxweb-Session=$cookie"} "$url")
        if ! grep -q '^status codes: [0-9]* 2xx, [0-9]* 3xx, 0 4xx, 0 5xx' <<<"$out" ||
            grep -q 'status codes: 0 2xx, 0 3xx' <<<"$out"; then
            vyx_log "h2load $url: $(grep -E 'status codes|requests:' <<<"$out" | tr '\n' ' ')"
            exit 1
        fi
        awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { gsub(",", "", $i); print $i } }' <<<"$out"
    else
        out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" ${cookie:+-H "Cookie: vyxweb-Session=$cookie"} "$url")
        if [ "$proto" != h1-any ] && grep -q 'Non-2xx or 3xx' <<<"$out"; then
            vyx_log "wrk $url: $(grep 'Non-2xx' <<<"$out")"
            exit 1
        fi
        awk '/Requests\/sec/ { print $2 }' <<<"$out"
    fi
}

vyx_bench_median() {
    tr ' ' '\n' | grep . | sort -g |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6g", m }'
}

# The rows to measure: vyx_bench_row label protocol vyxweb-URL peer-URL [cookie] [third URL] [its
# cookie]: the third (a second vyxweb, VYX_BENCH_COMPARE) is measured in the same rounds.
ROW_LABELS=()
ROW_PROTOS=()
ROW_A=()
ROW_B=()
ROW_COOKIE=()
ROW_C=()
ROW_COOKIE_C=()
vyx_bench_row() {
    ROW_LABELS+=("$1")
    ROW_PROTOS+=("$2")
    ROW_A+=("$3")
    ROW_B+=("$4")
    ROW_COOKIE+=("${5:-}")
    ROW_C+=("${6:-}")
    ROW_COOKIE_C+=("${7:-}")
}

# Measures every row ROUNDS times, the servers of a row one after another, the first of a round
# swapped each round (and the rows' order reversed every other round), so that a load that drifts
# weighs on both alike. Prints per row the medians, the median of the rounds' ratios A/B and the
# load average (1 minute) over the row's measurements. NAME_A and NAME_B name the columns.
# With a "share" row index SHARE_OF (default: none) a column gives each row's share of that row's A.
declare -A BENCH_FIG
# CPU_PIDS_A, _B, _C: the processes of each server (their children count too); when given, a column
# gives each server's CPU time per request (user and system, in µs).
vyx_bench_ticks() { # pids: the clock ticks of these processes and their descendants
    local p all=() more
    for p in "$@"; do
        all+=("$p")
        more=$(pgrep -P "$p" 2>/dev/null | tr '\n' ' ')
        [ -n "$more" ] && all+=($more)
    done
    for p in "${all[@]}"; do cat "/proc/$p/stat" 2>/dev/null; done |
        awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%d", t }'
}
vyx_bench_run() {
    local round r s order load
    local nrows=${#ROW_LABELS[@]}
    for round in $(seq 1 "$ROUNDS"); do
        local rows=()
        for ((r = 0; r < nrows; r++)); do rows+=("$r"); done
        if ((round % 2 == 0)); then
            local rev=()
            for ((r = nrows - 1; r >= 0; r--)); do rev+=("$r"); done
            rows=("${rev[@]}")
        fi
        for r in "${rows[@]}"; do
            if ((round % 2 == 1)); then order="A B C"; else order="C B A"; fi
            for s in $order; do
                local url cookie=${ROW_COOKIE[$r]}
                case $s in A) url=${ROW_A[$r]} ;; B) url=${ROW_B[$r]} ;; C) url=${ROW_C[$r]} cookie=${ROW_COOKIE_C[$r]} ;; esac
                [ -n "$url" ] || continue
                read -r load _ </proc/loadavg
                BENCH_FIG[load,$r]+="$load "
                local cpu_var="CPU_PIDS_$s" t0=0
                [ -n "${!cpu_var:-}" ] && t0=$(vyx_bench_ticks ${!cpu_var})
                BENCH_FIG[$s,$r,$round]=$(vyx_bench_rps "${ROW_PROTOS[$r]}" "$url" "$cookie")
                BENCH_FIG[$s,$r]+="${BENCH_FIG[$s,$r,$round]} "
                if [ -n "${!cpu_var:-}" ]; then
                    BENCH_FIG[cpu$s,$r]+="$(awk -v t="$(($(vyx_bench_ticks ${!cpu_var}) - t0))" \
                        -v hz="$(getconf CLK_TCK)" -v rps="${BENCH_FIG[$s,$r,$round]}" -v sec="$SECONDS_RUN" \
                        'BEGIN { printf "%.1f", t / hz * 1e6 / (rps * sec) }') "
                fi
            done
            BENCH_FIG[ratio,$r]+="$(awk -v a="${BENCH_FIG[A,$r,$round]}" -v b="${BENCH_FIG[B,$r,$round]}" \
                'BEGIN { printf "%.4f", a / b }') "
            if [ -n "${ROW_C[$r]}" ]; then
                BENCH_FIG[ratioC,$r]+="$(awk -v a="${BENCH_FIG[A,$r,$round]}" -v c="${BENCH_FIG[C,$r,$round]}" \
                    'BEGIN { printf "%.4f", a / c }') "
            fi
        done
    done
    local head
    head=$(printf '%-40s %12s %12s %8s' "Anfrage" "${NAME_A:-vyxweb} req/s" "${NAME_B:-nginx} req/s" "A/B")
    [ -n "${SHARE_OF:-}" ] && head+=$(printf ' %8s' "Anteil")
    [ -n "${ROW_C[0]:-}" ] && head+=$(printf ' %12s %8s' "${NAME_C:-vergleich} req/s" "A/C")
    [ -n "${CPU_PIDS_A:-}" ] && head+=$(printf ' %22s' "CPU µs/Anfrage A B C")
    head+=$(printf ' %14s' "Last (1 min)")
    echo "$head"
    for ((r = 0; r < nrows; r++)); do
        local a b line loads
        a=$(echo "${BENCH_FIG[A,$r]}" | vyx_bench_median)
        b=$(echo "${BENCH_FIG[B,$r]:-}" | vyx_bench_median)
        line=$(printf '%-40s %12.0f %12.0f %8.2f' "${ROW_LABELS[$r]}" "$a" "${b:-0}" \
            "$(echo "${BENCH_FIG[ratio,$r]}" | vyx_bench_median)")
        if [ -n "${SHARE_OF:-}" ]; then
            local f
            f=$(echo "${BENCH_FIG[A,$SHARE_OF]}" | vyx_bench_median)
            line+=$(printf ' %7.0f%%' "$(awk -v a="$a" -v f="$f" 'BEGIN { print 100 * a / f }')")
        fi
        if [ -n "${ROW_C[$r]}" ]; then
            line+=$(printf ' %12.0f %8.2f' "$(echo "${BENCH_FIG[C,$r]}" | vyx_bench_median)" \
                "$(echo "${BENCH_FIG[ratioC,$r]}" | vyx_bench_median)")
        fi
        if [ -n "${CPU_PIDS_A:-}" ]; then
            local cs=""
            for s in A B C; do
                [ -n "${BENCH_FIG[cpu$s,$r]:-}" ] && cs+="$(echo "${BENCH_FIG[cpu$s,$r]}" | vyx_bench_median) " || cs+="- "
            done
            line+=$(printf ' %22s' "$cs")
        fi
        loads=$(echo "${BENCH_FIG[load,$r]}" | tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s–%s", v[1], v[NR] }')
        line+=$(printf ' %14s' "$loads")
        echo "$line"
    done
    echo "Runden: $ROUNDS, je ${SECONDS_RUN} s, $CONNS Verbindungen, $THREADS Threads${STREAMS:+, h2: $STREAMS Streams je Verbindung}; Last am Ende: $(cut -d' ' -f1-3 /proc/loadavg)"
}
