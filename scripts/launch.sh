#!/usr/bin/env bash
# Starts the built app: what scripts/run.sh ends with, and what the desktop entry
# runs for a "tessivane:" link, so a copy the browser starts is set up the same way.
#
# Without a sign-in backend configured (SUPABASE_URL and SUPABASE_ANON_KEY in the
# environment or in tessivane.ini), it starts the repository's stand-in backend on
# loopback for as long as the app runs and points the app at it.
#
#   scripts/launch.sh [arguments for the app]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app="${TESSIVANE_APP:-$root/build-app/tessivane}"

configured() {
    [[ -n ${!1:-} ]] && return 0
    local ini
    ini="$(dirname "$app")/Resources/tessivane.ini"
    [[ -f $ini ]] && grep -q "^$1=" "$ini"
}

if configured SUPABASE_URL && configured SUPABASE_ANON_KEY; then
    exec "$app" "$@"
fi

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
status=0
"$app" "$@" || status=$?
exit "$status"
