#!/usr/bin/env bash
# Registers the built app with the desktop for this user, so "tessivane:" links
# (the sign-in's return from the browser) open it: a .desktop file in
# ~/.local/share/applications that handles the scheme.
#
#   scripts/install-desktop-entry.sh <path-to-the-tessivane-executable>
set -euo pipefail
executable=$(realpath "$1")
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
applications="$data_home/applications"
mkdir -p "$applications"

# A line break would end the entry's line and start a key of its own.
if [[ $executable == *$'\n'* || $executable == *$'\r'* ]]; then
    echo "Refusing to register a path with a line break: $executable" >&2
    exit 1
fi
# Exec holds the path quoted for the command line (\ " ` $ escaped by a backslash,
# % doubled), and that whole value is a string whose backslashes are doubled again.
quoted=${executable//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//%/%%}
quoted=${quoted//\\/\\\\}
quoted=${quoted//$'\t'/\\t}
cat >"$applications/tessivane.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tessivane
Comment=Run Telegram bots on your own computer
Exec="$quoted" %u
Terminal=false
Categories=Development;
MimeType=x-scheme-handler/tessivane;
ENTRY

if command -v xdg-mime >/dev/null; then
    xdg-mime default tessivane.desktop x-scheme-handler/tessivane || true
fi
if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$applications" || true
fi
