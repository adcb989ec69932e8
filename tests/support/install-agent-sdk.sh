#!/usr/bin/env bash
# Installs the agent SDK at the version Resources/package.json pins (with its
# native CLI) into one folder of the build, for every test that runs the real
# one. Does nothing when that version is already there.
#   install-agent-sdk.sh <source dir> <destination dir>
set -euo pipefail
source_dir=$1
dest=$2
pin=$(node -p 'require(process.argv[1]).dependencies["@anthropic-ai/claude-agent-sdk"]' "$source_dir/Resources/package.json")
installed=$(node -p 'try { require(process.argv[1]).version } catch { "" }' \
    "$dest/node_modules/@anthropic-ai/claude-agent-sdk/package.json" 2>/dev/null || true)
platform_cli="$dest/node_modules/@anthropic-ai/claude-agent-sdk-linux-$(node -p 'process.arch')/claude"
if [[ "$installed" == "$pin" && -x "$platform_cli" ]]; then
    echo "@anthropic-ai/claude-agent-sdk $pin is installed in $dest"
    exit 0
fi
mkdir -p "$dest"
cp "$source_dir/Resources/package.json" "$dest/package.json"
# Exactly the pinned version, nothing saved back, quiet; retried once for a flaky registry.
install() {
    npm install --prefix "$dest" --no-audit --no-fund --no-save --no-package-lock --loglevel=error
}
install || { sleep 5; install; }
echo "installed @anthropic-ai/claude-agent-sdk $pin into $dest"
