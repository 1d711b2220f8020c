#!/usr/bin/env bash
# Takes the README's picture of the demo from a real run: starts build/bin/quillfane
# in a copy of game/ on a virtual X display (Xvfb), where a real window takes
# synthetic key presses (the X test extension through Python's ctypes), and records
# the run; then replays the record headless to its last tick and saves that frame
# with quillfane's own --screenshot (converted to PNG by ImageMagick).
#
#   tools/demo_screenshot.sh [OUT.png] [BUILD_DIR]   (default: game/screenshot.png, build)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-game/screenshot.png}")
bin=$(realpath "${2:-build}/bin/quillfane")
. tools/ensure_packages.sh
ensure_packages xvfb xauth imagemagick python3 libxtst6

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cp -r game/Config.lua game/data "$tree/"
mkdir -p "$tree/base"

cat > "$tree/play.py" <<'PY'
import ctypes, subprocess, sys, time
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
RETURN, ESCAPE, UP, DOWN, RIGHT, Z, X = 0xFF0D, 0xFF1B, 0xFF52, 0xFF54, 0xFF53, 0x7A, 0x78

display = None
for attempt in range(50):  # the virtual display may take a moment to accept clients
    display = x11.XOpenDisplay(None)
    if display:
        break
    time.sleep(0.1)
game = subprocess.Popen([sys.argv[1], "--record", sys.argv[2]])
time.sleep(3)

def key(sym, down):
    xtst.XTestFakeKeyEvent(display, x11.XKeysymToKeycode(display, sym), 1 if down else 0, 0)
    x11.XFlush(display)

def tap(sym):
    key(sym, True); time.sleep(0.06); key(sym, False)

tap(RETURN)
time.sleep(0.5)
key(Z, True)
for step in range(14):  # weave up and down, firing, with a bomb now and then
    key(UP if step % 2 else DOWN, True)
    time.sleep(0.35)
    key(UP if step % 2 else DOWN, False)
    if step % 3 == 0:
        tap(X)
    if step == 2:
        key(RIGHT, True)
    if step == 5:
        key(RIGHT, False)
key(Z, False)
tap(ESCAPE)
game.wait()
PY

cd "$tree"
cp -r base base.start # the run may write its save file: the replay starts from the same files
SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} xvfb-run -a -s "-screen 0 640x480x24" python3 play.py "$bin" "$tree/play.rec"
# The last tick that drew a frame: the one before Escape ended the run.
last=$(awk '$1 == "tick" && !/ quit/ { n = $2 } END { print n }' play.rec)
rm -rf base && mv base.start base
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "$bin" --replay play.rec --ticks "$last" --screenshot "$last:$tree/shot.bmp"
convert shot.bmp "$out"
echo "screenshot of tick $last written to $out"
