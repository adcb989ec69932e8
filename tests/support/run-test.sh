#!/usr/bin/env bash
# Runs one test executable with a fresh temporary HOME and an offscreen Qt; with
# TESSIVANE_SCREEN_BACKEND=opengl on the X display it is given instead (Xvfb), with
# Qt Quick's default OpenGL renderer on Mesa's software rasteriser.
set -u
# Each test its own session bus and Secret Service: tests running side by side
# use the same bot ids, and one's delete must not take another's token.
if [[ -z "${TESSIVANE_TEST_OWN_SESSION:-}" ]]; then
    export TESSIVANE_TEST_OWN_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi
unset TESSIVANE_TEST_OWN_SESSION
home=$(mktemp -d "${TMPDIR:-/tmp}/tessivane-test-home.XXXXXX")
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
mkdir -p "$XDG_DATA_HOME/keyrings"
eval "$(printf 'pw' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
if [[ "${TESSIVANE_SCREEN_BACKEND:-}" == opengl ]]; then
    # Asked for by name: without it the app would take the software scene graph
    # here, as it does on any machine without a GPU.
    export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 QSG_RENDER_LOOP=basic QSG_RHI_BACKEND=opengl
    unset QT_QUICK_BACKEND
else
    export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
fi
# Qt 6.4's watchdog does not always start its clock again between test functions,
# so its default five minutes can end up bounding a whole executable that runs
# longer on a loaded machine. CTest's limit (600 s) ends a hang; the watchdog, just
# before it, prints where.
export QTEST_FUNCTION_TIMEOUT="${QTEST_FUNCTION_TIMEOUT:-570000}"
export TESSIVANE_TEST_ARTIFACTS="${TESSIVANE_TEST_ARTIFACTS:-$PWD/artifacts}"
mkdir -p "$TESSIVANE_TEST_ARTIFACTS"
"$@"
