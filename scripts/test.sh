#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test inside a private session bus
# with an unlocked gnome-keyring.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TESSIVANE_TEST_BUILD_DIR:-$root/build-test}"
"$root/scripts/install-deps.sh"
# A shared core keeps the eighty sanitized test programs from each carrying
# a copy of it: several gigabytes less on disk and much shorter links.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSIVANE_SANITIZE=ON -DTESSIVANE_SHARED_CORE=ON >/dev/null
cmake --build "$build"
exec "$root/scripts/test-session.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
