#!/usr/bin/env bash
# The browser tests on a machine without Chromium: in a mount namespace of its own the driver is replaced
# by /dev/null (not executable), and each browser test of the binaries must end as skipped (exit 77), not
# as passed. Usage: ohne_chromium.sh BINARY... ; skipped itself (77) where no mount namespace can be made.
set -u
driver=/usr/bin/chromedriver
if [ "$#" -eq 0 ]; then
    echo "Aufruf: $0 TESTPROGRAMM..." >&2
    exit 2
fi
if [ ! -e "$driver" ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "Kein eigener Mount-Namensraum möglich (oder kein $driver): Test übersprungen"
    exit 77
fi
failed=0
for binary in "$@"; do
    unshare -m --propagation private bash -c '
        mount --bind /dev/null "$1" || exit 3
        exec "$2" --gtest_filter="*Browser*" --gtest_brief=1' _ "$driver" "$binary"
    rc=$?
    if [ "$rc" -eq 77 ]; then
        echo "$(basename "$binary"): ohne Chromium übersprungen"
    else
        echo "$(basename "$binary"): ohne Chromium Rückgabe $rc statt 77" >&2
        failed=1
    fi
done
exit "$failed"
