# Shared set-up of run.sh and test.sh: packages, build, private MariaDB under var/.
# Sourced, not run. Expects VYX_ROOT to be the repository folder.

VYX_VAR="$VYX_ROOT/var"
VYX_DB_DIR="$VYX_VAR/mariadb"
# VYX_SANITIZE=thread or VYX_SANITIZE=address,undefined builds with sanitizers in a build folder of its own.
if [ -n "${VYX_SANITIZE:-}" ]; then
    VYX_BUILD="${VYX_BUILD:-$VYX_ROOT/build-${VYX_SANITIZE//,/-}}"
else
    VYX_BUILD="${VYX_BUILD:-$VYX_ROOT/build}"
fi

VYX_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
    libssl-dev openssl libmariadb-dev mariadb-server mariadb-client
    nlohmann-json3-dev libpcre2-dev zlib1g-dev libcurl4-openssl-dev libpugixml-dev
    libnghttp2-dev
    liblitehtml-dev libcairo2-dev libpango1.0-dev librsvg2-dev librsvg2-bin libgdk-pixbuf-2.0-dev
    fonts-dejavu-core fonts-liberation fonts-symbola libexif-dev libturbojpeg0-dev
    qt6-base-dev qt6-translations-l10n
    oathtool curl libjs-leaflet
)
# the benchmarks' peers and the load of their "loaded" runs
VYX_BENCH_PACKAGES=(nodejs stress-ng)
# A cluster on one machine (scripts/cluster.sh and its test): Galera, its state transfer, the balancer.
VYX_CLUSTER_PACKAGES=(galera-4 rsync nginx)
VYX_TEST_PACKAGES=(galera-4 rsync chromium chromium-driver wrk nginx nghttp2-client poppler-utils clang clang-format clang-tidy libclang-rt-14-dev python3-jwt python3-cryptography xvfb xauth)

vyx_log() { printf '\033[1m[vyx]\033[0m %s\n' "$*" >&2; }

vyx_install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        vyx_log "Installiere Pakete: ${missing[*]}"
        if [ "$(id -u)" -ne 0 ]; then
            vyx_log "Pakete fehlen und das Skript läuft nicht als root."
            return 1
        fi
        export DEBIAN_FRONTEND=noninteractive
        # Package scripts must not start system services (the MariaDB we use is private).
        local policy=/usr/sbin/policy-rc.d created_policy=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && created_policy=1
        fi
        apt-get update -qq || apt-get update
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || apt-get install -y --no-install-recommends "${missing[@]}"
        [ "$created_policy" = 1 ] && rm -f "$policy"
    fi
    if [ "$(id -u)" -eq 0 ] && ! getent group vyxweb >/dev/null; then
        groupadd --system vyxweb
    fi
    # the service user of the unit written by vyxweb --install
    if [ "$(id -u)" -eq 0 ] && ! getent passwd vyxweb >/dev/null; then
        useradd --system --gid vyxweb --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vyxweb
    fi
}

vyx_build() {
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
    export CCACHE_BASEDIR="$VYX_ROOT"
    export CCACHE_COMPILERCHECK=content
    export CCACHE_NOHASHDIR=1
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
    ccache --max-size=10G >/dev/null 2>&1 || true
    if [ ! -f "$VYX_BUILD/build.ninja" ]; then
        cmake -S "$VYX_ROOT" -B "$VYX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${VYX_BUILD_TYPE:-RelWithDebInfo}" \
            -DVYX_SANITIZE="${VYX_SANITIZE:-}" "$@"
    fi
    local jobs
    jobs=${VYX_JOBS:-$(nproc)}
    cmake --build "$VYX_BUILD" -j "$jobs"
}

# --- private MariaDB --------------------------------------------------------

vyx_db_socket() {
    # Unix socket paths longer than 107 bytes make mariadbd abort: keep it short.
    local h
    h=$(printf '%s' "$VYX_DB_DIR" | sha1sum | cut -c1-12)
    echo "/tmp/vyxdb-$h.sock"
}

vyx_db_client() {
    mariadb --no-defaults --protocol=socket --socket="$(vyx_db_socket)" -uroot -p"$(cat "$VYX_DB_DIR/root.pw")" "$@"
}

vyx_db_running() {
    [ -f "$VYX_DB_DIR/mariadbd.pid" ] || return 1
    local pid
    pid=$(cat "$VYX_DB_DIR/mariadbd.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    [ -f "$VYX_DB_DIR/root.pw" ] || return 1
    vyx_db_client -e "SELECT 1" >/dev/null 2>&1
}

# A CA and a server certificate for 127.0.0.1 in the folder given (default: the private server's).
vyx_db_make_certs() {
    local d="${1:-$VYX_DB_DIR/ssl}"
    [ -f "$d/server-cert.pem" ] && return 0
    mkdir -p "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=vyxweb private CA" \
        -keyout "$d/ca-key.pem" -out "$d/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$d/server-key.pem" -out "$d/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$d/ext.cnf"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
        -days 3650 -extfile "$d/ext.cnf" -out "$d/server-cert.pem" 2>/dev/null
    rm -f "$d/server.csr" "$d/ext.cnf"
    chmod 600 "$d"/*-key.pem
}

vyx_free_port() {
    python3 - <<'EOF' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
EOF
}

vyx_db_start() {
    mkdir -p "$VYX_DB_DIR"
    if vyx_db_running; then
        vyx_log "Private MariaDB läuft bereits (Port $(cat "$VYX_DB_DIR/port"))."
        vyx_db_restricted_user
        return 0
    fi
    vyx_db_make_certs
    local fresh=0
    if [ ! -d "$VYX_DB_DIR/data/mysql" ]; then
        rm -rf "$VYX_DB_DIR/data"
        mariadb-install-db --no-defaults --datadir="$VYX_DB_DIR/data" --auth-root-authentication-method=normal \
            --lower-case-table-names=1 --skip-test-db $( [ "$(id -u)" -eq 0 ] && echo --user=root ) \
            >"$VYX_DB_DIR/install.log" 2>&1 || { cat "$VYX_DB_DIR/install.log"; return 1; }
        fresh=1
    fi
    local sock try port pid
    sock=$(vyx_db_socket)
    for try in 1 2 3 4 5; do
        port=$(vyx_free_port)
        rm -f "$sock"
        # temporary tables in a folder of its own: nothing else on the machine clears them away
        mkdir -p "$VYX_DB_DIR/tmp"
        mariadbd --no-defaults $( [ "$(id -u)" -eq 0 ] && echo --user=root ) \
            --datadir="$VYX_DB_DIR/data" --tmpdir="$VYX_DB_DIR/tmp" --pid-file="$VYX_DB_DIR/mariadbd.pid" \
            --socket="$sock" --port="$port" --bind-address=127.0.0.1 \
            --lower-case-table-names=1 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
            --ssl-cert="$VYX_DB_DIR/ssl/server-cert.pem" --ssl-key="$VYX_DB_DIR/ssl/server-key.pem" \
            --ssl-ca="$VYX_DB_DIR/ssl/ca.pem" \
            --max-connections=2000 --skip-log-bin --skip-name-resolve \
            --innodb-buffer-pool-size=256M --innodb-log-file-size=64M --skip-innodb-adaptive-hash-index \
            --log-error="$VYX_DB_DIR/error.log" >/dev/null 2>&1 &
        pid=$!
        local i
        for i in $(seq 1 100); do
            [ -S "$sock" ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -S "$sock" ] && kill -0 "$pid" 2>/dev/null; then
            echo "$port" >"$VYX_DB_DIR/port"
            echo "$pid" >"$VYX_DB_DIR/mariadbd.pid"
            break
        fi
        vyx_log "MariaDB-Start an Port $port fehlgeschlagen, neuer Versuch."
        port=""
    done
    [ -n "$port" ] || { tail -20 "$VYX_DB_DIR/error.log" >&2; return 1; }

    if [ "$fresh" = 1 ] || [ ! -f "$VYX_DB_DIR/root.pw" ]; then
        local rootpw vyxpw
        rootpw=$(openssl rand -hex 24)
        vyxpw=$(openssl rand -hex 24)
        mariadb --no-defaults --protocol=socket --socket="$sock" -uroot -e \
            "ALTER USER 'root'@'localhost' IDENTIFIED BY '$rootpw'; FLUSH PRIVILEGES;"
        umask 077
        echo "$rootpw" >"$VYX_DB_DIR/root.pw"
        echo "$vyxpw" >"$VYX_DB_DIR/vyxweb.pw"
        vyx_db_client -e "CREATE USER IF NOT EXISTS 'vyxweb'@'127.0.0.1' IDENTIFIED BY '$vyxpw' REQUIRE SSL;
            GRANT ALL PRIVILEGES ON \`VYXdb\`.* TO 'vyxweb'@'127.0.0.1';
            GRANT ALL PRIVILEGES ON \`vyxtest\\_%\`.* TO 'vyxweb'@'127.0.0.1';
            GRANT ALL PRIVILEGES ON \`vyxbench\\_%\`.* TO 'vyxweb'@'127.0.0.1';
            FLUSH PRIVILEGES;"
    fi
    # The probe database of a restore (vyxkonfig loads a dump there before it replaces the live data).
    vyx_db_client -e "GRANT ALL PRIVILEGES ON \`VYXdb\\_restore\`.* TO 'vyxweb'@'127.0.0.1'"
    vyx_db_restricted_user
    vyx_log "Private MariaDB gestartet (127.0.0.1:$port)."
}

# Durable commits (1, MariaDB's default, for the server and the benchmarks) or commits flushed about once a
# second (0, for the tests, which need no durability). The private server may be shared by all three.
vyx_db_durability() {
    vyx_db_client -e "SET GLOBAL innodb_flush_log_at_trx_commit=$1"
}

# Says whether the database named by VYX_TEST_DB_* commits durably: a benchmark's write figures depend on it.
vyx_db_say_durability() {
    local cnf flush
    cnf=$(mktemp)
    (umask 077 && printf '[client]\npassword=%s\n' "$VYX_TEST_DB_PASSWORD" >"$cnf")
    flush=$(mariadb --defaults-file="$cnf" -h "$VYX_TEST_DB_HOST" -P "$VYX_TEST_DB_PORT" -u "$VYX_TEST_DB_USER" \
        --ssl-ca="$VYX_TEST_DB_CA" --ssl-verify-server-cert -N -e "SELECT @@innodb_flush_log_at_trx_commit" \
        2>/dev/null || echo "?")
    rm -f "$cnf"
    case "$flush" in
    1) vyx_log "Datenbank schreibt dauerhaft (innodb_flush_log_at_trx_commit=1)." ;;
    *) vyx_log "Datenbank schreibt nicht dauerhaft (innodb_flush_log_at_trx_commit=$flush): Schreibzahlen fallen zu günstig aus." ;;
    esac
}

# A test user that may only read the test databases (the failure texts of missing rights).
vyx_db_restricted_user() {
    [ -f "$VYX_DB_DIR/vyxro.pw" ] && return 0
    local pw
    pw=$(openssl rand -hex 24)
    vyx_db_client -e "CREATE OR REPLACE USER 'vyxweb_ro'@'127.0.0.1' IDENTIFIED BY '$pw' REQUIRE SSL;
        GRANT SELECT ON \`vyxtest\\_%\`.* TO 'vyxweb_ro'@'127.0.0.1';
        FLUSH PRIVILEGES;" && (umask 077 && echo "$pw" >"$VYX_DB_DIR/vyxro.pw")
}

vyx_db_stop() {
    vyx_db_running || return 0
    mariadb-admin --no-defaults --protocol=socket --socket="$(vyx_db_socket)" -uroot \
        -p"$(cat "$VYX_DB_DIR/root.pw")" shutdown >/dev/null 2>&1 || true
}

# Creates the database if missing and applies db/schema.sql (idempotent).
vyx_db_schema() {
    local db="$1"
    vyx_db_client -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
    vyx_db_client "$db" <"$VYX_ROOT/db/schema.sql"
}

# A program folder gets the shipped templates and public files.
vyx_copy_pages() {
    local home="$1"
    rm -rf "$home/templates" "$home/public"
    cp -r "$VYX_ROOT/templates" "$home/templates"
    cp -r "$VYX_ROOT/public" "$home/public"
    # The map page's Leaflet from Debian's libjs-leaflet (copied: links out of the program folder are refused).
    mkdir -p "$home/public/leaflet"
    cp -rL /usr/share/javascript/leaflet/leaflet.js /usr/share/javascript/leaflet/leaflet.css \
        /usr/share/javascript/leaflet/images "$home/public/leaflet/" 2>/dev/null || true
}

vyx_export_test_env() {
    export VYX_TEST_DB_HOST=127.0.0.1
    export VYX_TEST_DB_PORT
    VYX_TEST_DB_PORT=$(cat "$VYX_DB_DIR/port")
    export VYX_TEST_DB_USER=vyxweb
    export VYX_TEST_DB_PASSWORD
    VYX_TEST_DB_PASSWORD=$(cat "$VYX_DB_DIR/vyxweb.pw")
    export VYX_TEST_DB_CA="$VYX_DB_DIR/ssl/ca.pem"
    if [ -f "$VYX_DB_DIR/vyxro.pw" ]; then
        export VYX_TEST_DB_RO_USER=vyxweb_ro
        export VYX_TEST_DB_RO_PASSWORD
        VYX_TEST_DB_RO_PASSWORD=$(cat "$VYX_DB_DIR/vyxro.pw")
    fi
    export VYX_SCHEMA_SQL="$VYX_ROOT/db/schema.sql"
}
