#!/usr/bin/env bash
# Runs a benchmark against the private database: bench/run.sh bench_db [benchmark options]
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$VYX_ROOT/scripts/setup.sh"
vyx_db_start
vyx_build
vyx_export_test_env
name="$1"
shift
exec "$VYX_BUILD/bench/$name" "$@"
