#!/usr/bin/env bash
# Screenshots of the rule editor as a person sees it, for a person to look at.
#
#   tests/gui/editor_screenshots.sh OUTDIR [build folder] [display number]
#
# Starts a memory-driver qbcore on a free loopback port, an X server (Xvfb)
# with a window manager (openbox), and qbgui at 100 % and 200 % scale. Real
# key presses (xdotool) connect, open the editor with Ctrl+N and walk its
# pages with Ctrl+Tab; each page and the main window with the new rule are
# taken from the screen (import -window root). Writes OUTDIR/*.png and stops
# only what it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
OUT=$(realpath -m "$1")
BUILD=${2:-build/default}
DISPLAY_NUMBER=${3:-97}
export DISPLAY=":$DISPLAY_NUMBER"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$OUT"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'CommandPort=%s\n' "$port" >"$WORK/qbcore.conf"
"$BUILD/apps/qbcore" run --driver memory --data-dir "$WORK/data" --config "$WORK/qbcore.conf" \
    >"$WORK/core.log" 2>&1 &
PIDS+=($!)
Xvfb "$DISPLAY" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
openbox >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

keys() { xdotool key --delay 120 "$@"; sleep 0.6; }
shot() { import -window root "$OUT/$1.png"; }

for scale in 1 2; do
    export XDG_CONFIG_HOME="$WORK/config-$scale"
    QT_SCALE_FACTOR=$scale "$BUILD/apps/qbgui" >"$WORK/gui-$scale.log" 2>&1 &
    gui=$!
    PIDS+=("$gui")
    sleep 3
    # The connect dialog has the focus: the host, Tab to the password (empty), Return.
    xdotool key --delay 50 ctrl+a
    xdotool type --delay 30 "127.0.0.1:$port"
    keys Return
    sleep 1
    keys ctrl+n
    shot "editor-general-${scale}x"
    for page in source destination advanced penalties-dpi userinfo; do
        keys ctrl+Tab
        if [ "$page" = penalties-dpi ]; then
            shot "editor-penalties-dpi-${scale}x"
            # The inner pages: Tab into them and switch with Ctrl+Tab there.
            continue
        fi
        shot "editor-$page-${scale}x"
    done
    keys ctrl+Tab
    xdotool type --delay 30 "Web traffic"
    keys Return
    sleep 1
    shot "main-after-add-${scale}x"
    kill "$gui"
    wait "$gui" 2>/dev/null || true
done
ls -l "$OUT"
