#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tessivane needs.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config ccache
    qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qcoro-qt6-dev qtkeychain-qt6-dev
    nlohmann-json3-dev libbenchmark-dev libgl-dev
    # run: QML modules, the platform plugins, audio tools
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
    qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qtquick-shapes
    qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtqml qt6-qpa-plugins libqt6svg6
    # run: the desktop entry that takes "tessivane:" links
    xdg-utils desktop-file-utils
    # fonts: the screens' own (DejaVu) and emoji in bot names and texts
    fonts-dejavu-core fonts-noto-color-emoji
    # tests: the fonts a desktop usually carries, which the screen tests must survive
    fonts-noto-mono fonts-droid-fallback fonts-urw-base35 gsfonts
    ffmpeg
    # tests: a session bus with a Secret Service; screens rendered with OpenGL on Mesa under Xvfb
    dbus dbus-bin gnome-keyring libsecret-tools
    # tests: the desktop entry started as the desktop starts it (gio launch)
    libglib2.0-bin
    xvfb xauth libgl1-mesa-dri
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# The agent bridge runs under Node.js; any recent node on PATH will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
