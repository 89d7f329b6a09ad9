#!/usr/bin/env bash
# Installs what is missing, builds, starts the private MariaDB, runs the style checks and every test through
# CTest.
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

# The style checks (docs/tests.md): clang-format first, clang-tidy beside the tests at the lowest priority,
# so that it takes what the tests leave of the processors. A finding fails the run; all are printed after
# the tests.
checks=(python3 "$VYX_ROOT/scripts/checks.py" --jobs "${VYX_JOBS:-$(nproc)}" --build "$VYX_BUILD")
# VYX_CHECKS names the checks to run: "format tidy" (the default), one of them, or "none".
check_wanted() { [[ " ${VYX_CHECKS:-format tidy} " == *" $1 "* ]]; }
checks_rc=0
format_log="$VYX_BUILD/checks-format.log"
tidy_log="$VYX_BUILD/checks-tidy.log"
rm -f "$format_log" "$tidy_log"
if check_wanted format; then
    "${checks[@]}" format 2>&1 | tee "$format_log" || checks_rc=1
fi
tidy_pid=""
if check_wanted tidy; then
    vyx_log "clang-tidy läuft neben den Tests (Ausgabe danach, $tidy_log)."
    # a process group of its own, so that an interrupted run ends its clang-tidy processes too
    setsid nice -n 19 "${checks[@]}" tidy >"$tidy_log" 2>&1 &
    tidy_pid=$!
    trap '[ -z "$tidy_pid" ] || kill -- "-$tidy_pid" 2>/dev/null || true' EXIT
fi

tests_rc=0
(cd "$VYX_BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 1500 "$@") || tests_rc=$?

if [ -n "$tidy_pid" ]; then
    wait "$tidy_pid" || checks_rc=1
    tidy_pid=""
    cat "$tidy_log"
fi
if [ "$checks_rc" -ne 0 ]; then
    [ ! -s "$format_log" ] || grep -A1 'weichen vom Format ab' "$format_log" || true
    vyx_log "Die Stilprüfungen haben Befunde (oben): der Lauf schlägt fehl."
    [ "$tests_rc" -ne 0 ] || tests_rc=1
fi
exit "$tests_rc"
