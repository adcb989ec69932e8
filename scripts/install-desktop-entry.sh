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

# Exec takes the path quoted as the desktop entry format wants it.
quoted=${executable//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//%/%%}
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
