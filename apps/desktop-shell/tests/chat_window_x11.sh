#!/bin/sh
# ctest: integration
# The chat window of kesu-desktop-shell on an Xvfb screen with openbox and xcompmgr, its page the
# loopback stand-in (tools/peers/chat-page), restyled through the page's surface messages:
# - plain: decorated, not above, no window opacity, the page painted opaque;
# - floating at window opacity 55: undecorated, above the others (_NET_WM_STATE_ABOVE), and
#   _NET_WM_WINDOW_OPACITY 140/255 on the window and on the frame openbox wraps it in (where
#   the compositor reads it): the desktop shows through once, not twice;
# - ambient (click-through, borderless, clear, opacity 0): covers the work area with the orb
#   unmapped, and a click reaches the window below (xev); the pointer over the page's
#   interactive corner is taken by the window, and passes again once it leaves; hidden and shown
#   again (mapped anew as a click-through window), the click still passes;
# - Ctrl+Shift+G switches back through the real key grab, when the shell holds it (else the
#   step is skipped, saying so, and the page's own switch is used); interactive again: decorated,
#   its frame from before, not above, the orb back, and a click stays with the chat window;
# - the surface's own settings again: the window opacity property is gone;
# - started again with the ambient surface stored: the same look from the first map on.
# With $keep_work set (scripts/run), the screens are kept there as PNG files.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
devlink=$bin/devlink
root=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in Xvfb xdotool xwininfo xprop xev openbox xcompmgr node jq xwdtopnm pamcut pnmtoplainpnm \
  pnmtopng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/x11_screen.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME"
profile=$HOME/.local/share/Vaxo2/dev-1

# The frame buffer in a file: what the compositor painted.
wait_logs="$work/shell.out $work/page.log"
start_screen 1440x900x24
at() { [ "$(geometry "$1")" = "$2" ]; }
mapped() { [ -n "$1" ] && xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
unmapped() { [ -n "$1" ] && xwininfo -id "$1" | grep -q 'Map State: IsUnMapped'; }
# The window openbox wraps a client in: the client's parent; framed WINDOW puts it in $frame.
framed() { frame=$(frame_of "$1"); [ -n "$frame" ]; }
frame_of() { [ -n "$1" ] && xwininfo -id "$1" -children | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p'; }
# property WINDOW NAME: xprop's line for it.
property() { [ -n "$1" ] && xprop -id "$1" "$2"; }
has() { [ "$(property "$1" "$2")" = "$3" ]; }  # has WINDOW NAME LINE
decorated() { property "$1" _NET_FRAME_EXTENTS | awk -F', ' '{exit !($3 > 0)}'; }
above() { property "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
not_above() { ! above "$1"; }
# near "R G B" "R G B": each channel within 3 (the compositor rounds its blend).
near() {
  echo "$1 $2" | awk '{for (i = 1; i <= 3; i++) { d = $i - $(i + 3); if (d < -3 || d > 3) exit 1 }}'
}
shot() { xwdtopnm "$work/fb/Xvfb_screen0" 2>/dev/null | pnmtopng >"$work/$1.png"; }
received() {  # received JQ-FILTER: whether the page received a matching message
  grep '"report":"received"' "$work/page.log" | jq -n -e "any(inputs; .data | $1)" >/dev/null
}
post() { echo "{\"do\":\"post\",\"message\":$1}" >&4; }
# clicks: the points the witness below was clicked at, in order.
clicks() {
  awk '/^ButtonPress/ {p = 1; next}
    p && match($0, /root:\([0-9]+,[0-9]+\)/) {printf "%s ", substr($0, RSTART, RLENGTH); p = 0}' \
    "$work/xev.out"
}
# The page's background (#191817), as the screen shows it at window opacity 55 over COLOUR.
dimmed_over() {
  echo "$1" | awk '{printf "%d %d %d", (25 * 140 + $1 * 115) / 255 + 0.5,
    (24 * 140 + $2 * 115) / 255 + 0.5, (23 * 140 + $3 * 115) / 255 + 0.5}'
}

# A surface plugin, installed and chosen as the market does: an ordinary window until the page
# restyles it.
jq -cn '{id:"team.glass",name:"Glass",version:"1.0.0",author:"t",description:"d",
  surface:{material:"none",chrome:"standard",opacity:100,window_opacity:100}}' |
  "$devlink" plugins --device dev-1 market-install surface >/dev/null || fail "no surface installed"

# A window below the chat, reporting the clicks and keys it gets.
stdbuf -oL xev -name witness -geometry 300x200+500+400 -event button -event keyboard \
  >"$work/xev.out" 2>&1 &
pids="$pids $!"
until_true found '^witness$'
witness=$found
desktop=$(pixel 1400 880)

mkfifo "$work/page.in"
node "$root/tools/peers/chat-page/server.mjs" --port 0 <"$work/page.in" >"$work/page.log" 2>&1 &
pids="$pids $!"
exec 4>"$work/page.in"
until_true test -s "$work/page.log"
port=$(head -n1 "$work/page.log")
printf '{"endpoint":"http://127.0.0.1:%s/","device_id":"dev-1"}' "$port" >"$work/shell.json"
start_shell() {
  "$shell" --config "$work/shell.json" --allow-loopback-development --show-chat \
    >>"$work/shell.out" 2>&1 &
  shell_pid=$!
  pids="$pids $shell_pid"
}
start_shell

# --- Plain: the page's own look in a decorated window.
until_true found '^Tavren · 和我聊聊$'
chat=$found
until_true found '^Tavren · 桌面伙伴$'
orb=$found
until_true grep -q '"report":"painted"' "$work/page.log"
set -- $(geometry "$chat")
left=$1 top=$2 width=$3 height=$4
check "plain: its size" "1080 760" "$width $height"
decorated "$chat" || fail "plain: undecorated"
not_above "$chat" || fail "plain: above the others"
check "plain: no window opacity" "_NET_WM_WINDOW_OPACITY:  not found." \
  "$(property "$chat" _NET_WM_WINDOW_OPACITY)"
check "plain: the page's background" "25 24 23" "$(pixel $((left + 10)) $((top + height - 10)))"
shot plain

# --- Floating at window opacity 55, above the others.
post '{"type":"surface_update","material":"clear","chrome":"floating","opacity":50,"window_opacity":55,"always_on_top":true}'
until_true above "$chat"
until_true framed "$chat"
opacity="_NET_WM_WINDOW_OPACITY(CARDINAL) = 2358021260"
until_true has "$chat" _NET_WM_WINDOW_OPACITY "$opacity"
check "floating: the window's opacity" "$opacity" "$(property "$chat" _NET_WM_WINDOW_OPACITY)"
# The compositor reads it from the top-level window, the frame.
until_true has "$frame" _NET_WM_WINDOW_OPACITY "$opacity"
check "floating: the frame's opacity" "$opacity" "$(property "$frame" _NET_WM_WINDOW_OPACITY)"
check "floating: undecorated" "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" \
  "$(property "$chat" _NET_FRAME_EXTENTS)"
set -- $(geometry "$chat")
left=$1 top=$2 width=$3 height=$4
# Once the compositor has painted it (its page seen through, dimmed once: GTK's own dimming as
# well would show a lighter grey).
want=$(dimmed_over "$desktop")
shows() { near "$(pixel "$1" "$2")" "$3"; }  # shows X Y "R G B"
until_true shows $((left + 10)) $((top + height - 10)) "$want"
check "floating: the desktop through the page (about $want)" "ok" \
  "$(shows $((left + 10)) $((top + height - 10)) "$want" && echo ok)"
shot floating

# --- Ambient: over the work area, the orb gone, clicks through to the witness.
post '{"type":"surface_update","material":"clear","chrome":"borderless","opacity":0,"window_opacity":55,"always_on_top":true,"click_through":true}'
workarea=$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | cut -d' ' -f1-4)
until_true at "$chat" "$workarea"
check "ambient: the work area" "$workarea" "$(geometry "$chat")"
until_true unmapped "$orb"
above "$chat" || fail "ambient: not above"
check "ambient: the window's opacity" "$opacity" "$(property "$chat" _NET_WM_WINDOW_OPACITY)"
check "ambient: the orb unmapped" "" "$(visible '^Tavren · 桌面伙伴$')"
until_true received '.type == "surface" and .surface.runtime.click_through_active'
# The page's middle is no interactive part (no rectangles: only its top-right corner is).
xdotool mousemove 600 500 click 1
wait_for "$work/xev.out" "root:(600,500)"
shot ambient
# Over the page's interactive part (the top-right corner) the pointer watch lets the window take
# the pointer; back over the middle, clicks pass again. (X answers which top-level window the
# pointer is in by the input shapes.)
pointer_in() { [ "$(xdotool getmouselocation | sed 's/.*window://')" = "$(($1))" ]; }
pointer_not_in() { ! pointer_in "$1"; }
until_true framed "$chat"
xdotool mousemove 1400 50
until_true pointer_in "$frame"
xdotool mousemove 640 540
until_true pointer_not_in "$frame"
xdotool click 1
wait_for "$work/xev.out" "root:(640,540)"

# Hidden (the orb comes back) and shown again: mapped anew as a click-through window.
post '{"type":"hide_chat"}'
until_true unmapped "$chat"
until_true mapped "$orb"
post '{"type":"show_chat"}'
until_true mapped "$chat"
until_true at "$chat" "$workarea"
until_true unmapped "$orb"
xdotool mousemove 610 510 click 1
wait_for "$work/xev.out" "root:(610,510)"

# --- Interactive again: through the real key grab when the shell holds it. The witness has the
# keyboard (it was clicked); a shortcut the shell grabbed never reaches it and turns the window
# interactive, one it did not grab reaches the witness. (A key typed after the shortcut is no
# witness: it goes to the chat window once the shell has made it interactive and focused.)
last_surface_interactive() {
  [ "$(grep '"report":"received"' "$work/page.log" |
    jq -c 'select(.data.surface) | .data.surface.runtime.click_through_active' | tail -n1)" = false ]
}
witness_got_shortcut() { grep -Eq "keysym 0x(47|67), [gG]\)" "$work/xev.out"; }
shortcut_landed() { last_surface_interactive || witness_got_shortcut; }
timeout 60 xdotool windowactivate --sync "$witness" 2>/dev/null
xdotool key ctrl+shift+g
until_true shortcut_landed
if witness_got_shortcut; then
  echo "skipped: Ctrl+Shift+G is not grabbed by the shell (its X11 key grabs are off); the page switches"
  post '{"type":"surface_click_through","active":false}'
fi
until_true not_above "$chat"
until_true mapped "$orb"
until_true decorated "$chat"
# Its frame from before: openbox's frame where the undecorated window was, the same size inside.
outer() { set -- $(geometry "$(frame_of "$1")") && echo "$1 $2"; }
size() { set -- $(geometry "$1") && echo "$3 $4"; }
framed_at() { [ "$(outer "$1") $(size "$1")" = "$2" ]; }
until_true framed_at "$chat" "$left $top $width $height"
check "interactive: its frame from before" "$left $top $width $height" "$(outer "$chat") $(size "$chat")"
check "interactive: stored" '{"material":"none","chrome":"standard","opacity":100,"click_through":false}' \
  "$(jq -c '.override_spec | {material, chrome, opacity, click_through: (.click_through // false)}' \
    "$profile/surface-config.json")"
# A click on it stays with it (brought front first: the witness took the keyboard above); the
# witness, uncovered once the window is hidden, shows which clicks it got.
post '{"type":"show_chat"}'
active() { [ "$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')" = "$(printf '0x%x' "$1")" ]; }
until_true active "$chat"
shot interactive
xdotool mousemove 620 520 click 1
post '{"type":"hide_chat"}'
until_true unmapped "$chat"
xdotool mousemove 630 530 click 1
wait_for "$work/xev.out" "root:(630,530)"
check "the clicks the witness got" "root:(600,500) root:(640,540) root:(610,510) root:(630,530) " \
  "$(clicks)"

# --- The surface's own settings again: no window opacity.
post '{"type":"surface_reset"}'
until_true received '.type == "plugin_result" and .action == "surface_reset" and .ok'
check "reset: no window opacity" "_NET_WM_WINDOW_OPACITY:  not found." \
  "$(property "$chat" _NET_WM_WINDOW_OPACITY)"

# --- Started again with the ambient surface stored: its look is given before the window exists
# and is mapped.
post '{"type":"surface_update","material":"clear","chrome":"borderless","opacity":0,"window_opacity":55,"always_on_top":true,"click_through":true}'
stored_ambient() {
  jq -e '.override_spec | .click_through and .opacity == 0' "$profile/surface-config.json"
}
until_true stored_ambient
kill "$shell_pid"
until_true ended "$shell_pid"
# Its window is gone before the next shell starts: the X server gives a new client the numbers of
# one that left, so the new chat window may well have the old one's number.
gone() { [ -n "$1" ] && ! xwininfo -id "$1" >/dev/null 2>&1; }
until_true gone "$chat"
start_shell
until_true found '^Tavren · 和我聊聊$'
chat=$found
until_true at "$chat" "$workarea"
check "started in ambient mode: the window's opacity" "$opacity" \
  "$(property "$chat" _NET_WM_WINDOW_OPACITY)"
above "$chat" || fail "started in ambient mode: not above"
no_orb() { [ -z "$(visible '^Tavren · 桌面伙伴$')" ]; }
until_true no_orb
xdotool mousemove 650 560 click 1
wait_for "$work/xev.out" "root:(650,560)"
shot started-ambient
exit $status
