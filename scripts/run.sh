#!/usr/bin/env bash
# Installs what is missing, builds Tessivane and starts it.
#
# Without a sign-in backend configured (SUPABASE_URL and SUPABASE_ANON_KEY in the
# environment or in tessivane.ini), it starts the repository's stand-in backend on
# loopback and points the app at it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-app" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVANE_BUILD_TESTS=OFF -DTESSIVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build-app"
"$root/scripts/install-desktop-entry.sh" "$root/build-app/tessivane"

configured() {
    [[ -n ${!1:-} ]] && return 0
    local ini="$root/build-app/Resources/tessivane.ini"
    [[ -f $ini ]] && grep -q "^$1=" "$ini"
}

if ! configured SUPABASE_URL || ! configured SUPABASE_ANON_KEY; then
    log=$(mktemp)
    node "$root/tools/stand-in-backend.mjs" --port 0 >"$log" 2>&1 &
    backend=$!
    trap 'kill $backend 2>/dev/null || true; rm -f "$log"' EXIT
    for _ in $(seq 50); do
        grep -q "listening on" "$log" && break
        sleep 0.1
    done
    url=$(grep -o "http://127.0.0.1:[0-9]*" "$log" | head -1)
    if [[ -z $url ]]; then
        echo "The stand-in sign-in backend did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    echo "No sign-in backend configured: using the local stand-in at $url (see README, \"Sign-in\")."
    export SUPABASE_URL=$url SUPABASE_ANON_KEY=stand-in-anon-key
    "$root/build-app/tessivane" "$@"
    exit
fi
exec "$root/build-app/tessivane" "$@"
