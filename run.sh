#!/usr/bin/env bash
# Installs what is missing, builds, starts the private MariaDB, prepares the program folder under
# var/vyxweb and runs vyxweb in the foreground.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$VYX_ROOT/scripts/setup.sh"

vyx_install_packages "${VYX_PACKAGES[@]}"
vyx_db_start
vyx_db_durability 1
vyx_build
vyx_db_schema VYXdb

HOME_DIR="$VYX_VAR/vyxweb"
mkdir -p "$HOME_DIR"
INI="$HOME_DIR/vyxweb.ini"
DB_PORT=$(cat "$VYX_DB_DIR/port")
if [ ! -f "$INI" ]; then
    # The password is written plain once; the first start protects it as Passwort_enc.
    cat >"$INI" <<INI
[Database]
Database=VYXdb
Hostname=127.0.0.1
Port=$DB_PORT
User=vyxweb
Passwort=$(cat "$VYX_DB_DIR/vyxweb.pw")
CACertificate=$VYX_DB_DIR/ssl/ca.pem

[HTTP-Server]
Port=${VYX_HTTP_PORT:-8080}
SSL=0

[VYX-Server]
Host=127.0.0.1
Port=2200

[Logging]
Debug=0
INI
    chmod 640 "$INI"
else
    # The private server gets a new port at every start: keep [Database] Port in step.
    sed -i "/^\[Database\]/,/^\[/ s/^Port=.*/Port=$DB_PORT/" "$INI"
fi
vyx_copy_pages "$HOME_DIR"

"$VYX_BUILD/vyxweb/vyxweb" --home "$HOME_DIR" --create-admin
exec "$VYX_BUILD/vyxweb/vyxweb" --home "$HOME_DIR"
