#!/usr/bin/env bash
# Installs what is missing, builds, starts the private MariaDB and runs every test through CTest.
set -euo pipefail
VYX_ROOT="$(cd "$(dirname "$0")" && pwd)"
source "$VYX_ROOT/scripts/setup.sh"

vyx_install_packages "${VYX_PACKAGES[@]}" "${VYX_TEST_PACKAGES[@]}"
vyx_db_start
vyx_db_durability 0
vyx_build
vyx_export_test_env

# The leak check leaves out the caches that fontconfig and D-Bus keep for the life of a process.
case "${VYX_SANITIZE:-}" in
*address*) export LSAN_OPTIONS="suppressions=$VYX_ROOT/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" ;;
esac

cd "$VYX_BUILD"
exec ctest --output-on-failure -j "$(nproc)" --timeout 1500 "$@"
