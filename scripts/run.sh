#!/usr/bin/env bash
# Installs what is missing, builds Tessivane and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-app" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVANE_BUILD_TESTS=OFF -DTESSIVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build-app"
exec "$root/build-app/tessivane" "$@"
