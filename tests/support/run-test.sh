#!/usr/bin/env bash
# Runs one test executable with a fresh temporary HOME and an offscreen Qt; with
# TESSIVANE_SCREEN_BACKEND=opengl on the X display it is given instead (Xvfb), with
# Qt Quick's default OpenGL renderer on Mesa's software rasteriser.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/tessivane-test-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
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
