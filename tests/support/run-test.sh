#!/usr/bin/env bash
# Runs one test executable with a fresh temporary HOME and an offscreen Qt.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/tessivane-test-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
export TESSIVANE_TEST_ARTIFACTS="${TESSIVANE_TEST_ARTIFACTS:-$PWD/artifacts}"
mkdir -p "$TESSIVANE_TEST_ARTIFACTS"
"$@"
