#!/bin/sh
# devlink's display commands on the X11 backend, on an Xvfb server of the script's own: the
# monitor list, streams that deliver on change only, a capture checked pixel for pixel against
# xwd, clicks and text that xev receives, a RandR mode switch that restarts the stream, and the
# window list and frontmost application under openbox and without a window manager.
set -u
devlink=$1
for tool in Xvfb xclock xev xdotool xwd xwdtopnm xrandr xprop openbox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/../lib/common.sh"
unset KESU_PLATFORM_SIM DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS  # no accessibility bus

# A server of our own (-displayfd picks a free display); -noreset keeps the pointer where tests
# leave it when the last client goes.
start_xvfb 1920x1080x24
pids="$pids $xvfb_pid"

# --- the monitor: the RandR output's XID names it.
expect "monitors" 0 \
  '{"dpi_scale":1.0,"height":1080,"id":"60","is_primary":true,"left":0,"name":"Display 60 (Primary)","top":0,"width":1920}' \
  "$devlink" monitors

# --- a stream: a frame at start, then one per change (xclock ticks once a second).
xclock -update 1 -geometry 200x200+100+100 2>/dev/null &
clock=$!
pids="$pids $clock"
sleep 0.5
"$devlink" stream 3 >"$work/stream" 2>&1
check "stream source" "sck:1:display=60:origin=0,0:size=1920x1080" "$(head -n1 "$work/stream")"
# At least one tick besides the first frame (a loaded machine may merge or miss the others), and
# no more than one per change.
ticks=$(grep -c '^frame ' "$work/stream")
[ "$ticks" -ge 2 ] && [ "$ticks" -le 6 ] || fail "stream over xclock: $ticks frames in 3 s"
kill "$clock"
wait "$clock" 2>/dev/null
sleep 0.3
# A still screen adds nothing after the first frame; moving the pointer adds one.
"$devlink" stream 2 >"$work/still" 2>&1
check "still screen frames" 1 "$(grep -c '^frame ' "$work/still")"
# The move comes once the stream's first frame is in, and the stream is ended a moment after the
# second, however long a loaded machine took to get there.
frames() { counted=$(grep -c '^frame ' "$1" 2>/dev/null); echo "${counted:-0}"; }
"$devlink" stream 60 >"$work/moved" 2>&1 &
streamer=$!
n=0; until [ "$(frames "$work/moved")" -ge 1 ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
xdotool mousemove 700 400
n=0; until [ "$(frames "$work/moved")" -ge 2 ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
sleep 0.5  # room for a frame that should not come
kill "$streamer"
wait "$streamer" 2>/dev/null
check "frames with one pointer move" 2 "$(frames "$work/moved")"

# --- a capture equals xwd's root image outside the cursor's corner; alpha is opaque.
xclock -geometry 300x300+400+300 2>/dev/null &
pids="$pids $!"
sleep 0.5
xdotool mousemove 1919 1079
sleep 0.3
(cd "$work" && "$devlink" capture --seconds 3 --save f.rgba >capture.out 2>&1) ||
  fail "capture: $(cat "$work/capture.out")"
xwd -root -silent | xwdtopnm >"$work/root.ppm" 2>/dev/null
check "capture against xwd" "same outside the corner, alpha 255" "$(python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
raw = open(work + "/f.rgba", "rb").read()
magic, size, depth, pixels = open(work + "/root.ppm", "rb").read().split(b"\n", 3)
w, h = map(int, size.split())
if len(raw) != w * h * 4:
    print("size", len(raw)); sys.exit()
if any(raw[i] != 255 for i in range(3, len(raw), 4)):
    print("alpha not 255"); sys.exit()
for y in range(h):
    a = raw[y * w * 4:(y + 1) * w * 4]
    rgb = bytes(b for i, b in enumerate(a) if i % 4 != 3)
    ref = pixels[y * w * 3:(y + 1) * w * 3]
    limit = (w - 32) * 3 if y >= h - 32 else w * 3
    if rgb[:limit] != ref[:limit]:
        print("row", y, "differs"); sys.exit()
print("same outside the corner, alpha 255")
PY
)"

# --- input: a click and text reach xev at the pointer.
xev -geometry 400x300+0+0 >"$work/xev" 2>&1 &
typist=$!
pids="$pids $typist"
# Its window is up once xev reports it mapped.
wait_grep "$work/xev" '^MapNotify' 30
printf '%s\n%s\n' '{"type":"click_at","x":200,"y":150}' '{"type":"type_text","text":"hello"}' |
  "$devlink" input --capture >"$work/input" 2>&1
check "input answers" "ok ok" "$(grep -x ok "$work/input" | tr '\n' ' ' | sed 's/ $//')"
check "pointer after the click" "x:200 y:150" "$(xdotool getmouselocation | cut -d' ' -f1-2)"
n=0; until [ "$(grep -c '^KeyRelease' "$work/xev")" -ge 5 ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
check "button at root 200,150" "ButtonPress root:(200,150), ButtonRelease root:(200,150)," \
  "$(awk '/^Button(Press|Release)/ {t=$1; getline; sub(/.*root:/, ""); sub(/,$/, ""); printf "%s root:%s, ", t, $0}' "$work/xev" | sed 's/ $//')"
check "keys typed" "h e l l o" \
  "$(awk '/^KeyPress/ {getline; getline; sub(/.*keysym 0x[0-9a-f]*, /, ""); sub(/\).*/, ""); print}' "$work/xev" | tr '\n' ' ' | sed 's/ $//')"

# Without a window manager the frontmost application is the one under the pointer (the focus
# follows it), found in the top-levels by its X-Resource client.
"$devlink" capture --seconds 3 >"$work/observed" 2>&1
grep -q "\"observation\":{\"hwnd\":[0-9]*,\"process_id\":$typist," "$work/observed" ||
  fail "observation without a window manager, xev $typist: $(cat "$work/observed")"

# --- a mode switch during a capture restarts the stream at the new size.
xrandr --newmode 1280x720 0 1280 0 0 0 720 0 0 0
xrandr --addmode screen 1280x720
# The switch comes once the first stream's capture is in; the capture ends once the new stream's
# is.
"$devlink" capture --seconds 120 >"$work/switch" 2>&1 &
capturer=$!
wait_grep "$work/switch" '"source":"sck:1:display=60:origin=0,0:size=1920x1080"' 60
xrandr --output screen --mode 1280x720
wait_grep "$work/switch" '"source":"sck:\([2-9]\|[1-9][0-9]\+\):display=60:origin=0,0:size=1280x720"' 60 ||
  fail "mode switch: $(grep -o '"source":"[^"]*"' "$work/switch" | uniq | tr '\n' ' ')"
kill "$capturer"
wait "$capturer" 2>/dev/null
xrandr --output screen --mode 1920x1080

# --- under openbox: the active window and its process (xev sets no _NET_WM_PID).
openbox >/dev/null 2>&1 &
wm=$!
pids="$pids $wm"
# openbox has taken over once it names itself on the root window.
n=0; until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
xev -geometry 300x200+600+100 >"$work/viewer" 2>&1 &
viewer=$!
pids="$pids $viewer"
# The new window has the focus once xev sees it come.
wait_grep "$work/viewer" '^FocusIn' 30
active=$(xdotool getactivewindow)
"$devlink" capture --seconds 3 >"$work/observed" 2>&1
# Without an accessibility bus the focus is unknown (trust missing).
grep -q "\"observation\":{\"hwnd\":$active,\"process_id\":$viewer,\"focus\":\"unknown\"}" \
  "$work/observed" || fail "observation under openbox: active $active, xev $viewer: $(cat "$work/observed")"

exit $status
