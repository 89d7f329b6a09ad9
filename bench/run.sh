#!/usr/bin/env bash
# Runs a benchmark against the private database: bench/run.sh bench_db [benchmark options]
# The database commits durably (MariaDB's defaults) unless VYX_BENCH_DURABLE=0.
# VYX_BENCH_EXISTING=1 uses the build in VYX_BUILD and the database named by VYX_TEST_DB_* as they are:
# nothing is built or started. Either way the script says whether the database commits durably.
# VYX_BENCH_LOAD=1 loads the machine meanwhile (stress-ng, one CPU worker per core, installed when missing).
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"
if [ "${VYX_BENCH_EXISTING:-0}" != 1 ]; then
    vyx_db_start
    vyx_db_durability "${VYX_BENCH_DURABLE:-1}"
    vyx_build
    vyx_export_test_env
fi
vyx_db_say_durability
name="$1"
shift
if [ "${VYX_BENCH_LOAD:-0}" = 1 ]; then
    command -v stress-ng >/dev/null || vyx_install_packages stress-ng
    stress-ng --cpu "$(nproc)" --timeout 7200 --quiet &
    load_pid=$!
    trap 'kill $load_pid 2>/dev/null || true' EXIT
    vyx_log "Last: stress-ng --cpu $(nproc) (pid $load_pid)"
    sleep 5
    "$VYX_BUILD/bench/$name" "$@"
else
    exec "$VYX_BUILD/bench/$name" "$@"
fi
