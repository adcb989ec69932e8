#!/usr/bin/env bash
# Installs what is missing, builds Tessivane and starts it (through scripts/launch.sh,
# which brings the stand-in sign-in backend when no backend is configured).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-app" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVANE_BUILD_TESTS=OFF -DTESSIVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build-app"
# Links from the browser start a copy the same way this one starts.
"$root/scripts/install-desktop-entry.sh" "$root/scripts/launch.sh"
exec "$root/scripts/launch.sh" "$@"
