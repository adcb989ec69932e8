#!/usr/bin/env bash
# Runs a command inside a fresh session bus with gnome-keyring's Secret Service
# unlocked, under a temporary HOME, as the tests expect.
set -euo pipefail
if [[ -z "${TESSIVANE_IN_TEST_SESSION:-}" ]]; then
    export TESSIVANE_IN_TEST_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi

session_home=$(mktemp -d "${TMPDIR:-/tmp}/tessivane-session.XXXXXX")
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$session_home"' EXIT
export HOME="$session_home"
export XDG_DATA_HOME="$session_home/.local/share"
mkdir -p "$XDG_DATA_HOME/keyrings"
eval "$(printf 'pw' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
# Qt and fontconfig keep caches for the life of the process; leaks are not what we look for here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$@"
