#!/bin/sh
# ctest: integration
# The chat window of kesu-desktop-shell on an Xvfb screen with openbox and xcompmgr, its page the
# loopback stand-in (tools/peers/chat-page): an ambient surface (click-through, borderless,
# clear, window opacity 55) covers the visible frame above the others with the orb hidden, shows
# _NET_WM_WINDOW_OPACITY and lets a click through to the window below; Ctrl+Shift+G, through the
# real key grab, switches it back to an interactive, decorated window and brings the orb back.
# The hotkeys: a save writes revision 1, the agent's status for it (devlink, as the agent writes
# it) brings the view again; while the page records a shortcut, the agent's reading of the
# capture lock answers true, flock cannot take it, and Ctrl+Shift+G is not grabbed.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
devlink=$bin/devlink
root=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in Xvfb xdotool xwininfo xprop xev openbox xcompmgr node jq flock; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
. "$root/tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME"
profile=$HOME/.local/share/Vaxo2/dev-1

start_xvfb 1440x900x24
pids="$pids $xvfb_pid"
openbox >/dev/null 2>&1 &
pids="$pids $!"
xcompmgr >/dev/null 2>&1 &
pids="$pids $!"

geometry() {
  xwininfo -id "$1" |
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width/{w=$NF} /Height/{h=$NF} END{print x, y, w, h}'
}
# until COMMAND... succeeds (60 s at most).
until_true() {
  i=0
  while ! "$@" >/dev/null 2>&1 && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  "$@" >/dev/null 2>&1 || fail "never: $*"
}
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
received() {  # received JQ-FILTER: whether the page received a matching message
  grep '"report":"received"' "$work/page.log" | jq -e "select(.data | $1)" >/dev/null
}
command_page() { echo "$1" >&4; }

# The ambient surface, installed and chosen as the market does.
jq -cn '{id:"team.ambient",name:"Ambient",version:"1.0.0",author:"t",description:"d",
  surface:{material:"clear",chrome:"borderless",opacity:0,window_opacity:55,click_through:true,always_on_top:true}}' |
  "$devlink" plugins --device dev-1 market-install surface >/dev/null || fail "no surface installed"

# A window below the chat, reporting the clicks it gets.
stdbuf -oL xev -name witness -geometry 300x200+500+400 -event button >"$work/xev.out" 2>&1 &
pids="$pids $!"
timeout 30 xdotool search --sync --onlyvisible --name '^witness$' >/dev/null

mkfifo "$work/page.in"
node "$root/tools/peers/chat-page/server.mjs" --port 0 <"$work/page.in" >"$work/page.log" 2>&1 &
pids="$pids $!"
exec 4>"$work/page.in"
until_true test -s "$work/page.log"
port=$(head -n1 "$work/page.log")
printf '{"endpoint":"http://127.0.0.1:%s/","device_id":"dev-1"}' "$port" >"$work/shell.json"
mkdir -p "$work/bundle/Contents/MacOS" "$work/bundle/Contents/Frameworks"
cp -r "$bin/../Frameworks/WebExtensions" "$work/bundle/Contents/Frameworks/"
"$shell" --config "$work/shell.json" --allow-loopback-development --show-chat >"$work/shell.out" 2>&1 &
pids="$pids $!"

until_true received '.type == "surface" and .surface.id == "team.ambient"'
until_true test -n "$(visible '^Tavren · 和我聊聊$')"
chat=$(visible '^Tavren · 和我聊聊$')
until_true test "$(geometry "$chat")" = "0 0 1440 900"
check "ambient: the visible frame" "0 0 1440 900" "$(geometry "$chat")"
check "ambient: the orb hidden" "" "$(visible '^Tavren · 桌面伙伴$')"
case $(xprop -id "$chat" _NET_WM_STATE) in *_NET_WM_STATE_ABOVE*) ;; *) fail "ambient: not above" ;; esac
check "ambient: window opacity" "_NET_WM_WINDOW_OPACITY(CARDINAL) = 2358021260" \
  "$(xprop -id "$chat" _NET_WM_WINDOW_OPACITY)"
# The page's middle is no interactive part: the click reaches the witness below.
xdotool mousemove 600 500 click 1
wait_grep "$work/xev.out" "root:(600,500)" 20
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$work/ambient.png" 2>/dev/null || true

# Through the real grab: interactive again, decorated, at its saved frame, the orb back.
xdotool key ctrl+shift+g
until_true sh -c "xprop -id $chat _NET_WM_STATE | grep -vq ABOVE"
until_true test -n "$(visible '^Tavren · 桌面伙伴$')"
check "interactive: opaque, stored" '{"material":"none","opacity":100,"click_through":false}' \
  "$(jq -c '.override_spec | {material, opacity, click_through}' "$profile/surface-config.json")"
set -- $(geometry "$chat")
check "interactive: its own frame again" "1080 760" "$3 $4"

# The hotkeys: a save, then the agent's status for its revision.
command_page '{"do":"post","message":{"type":"hotkeys_save","pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Escape"},"orb_background":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"B"}}}'
until_true received '.type == "hotkeys_saved" and .revision == 1 and .ok'
check "hotkeys.json revision" "1" "$(jq .revision "$profile/hotkeys.json")"
"$devlink" hotkeys save-status "$profile" 1 registered registered >/dev/null || fail "no status written"
until_true received '.type == "hotkeys" and .status.revision == 1'

# Recording: the lock is held, the fixed shortcut is not grabbed.
command_page '{"do":"post","message":{"type":"hotkeys_capture","on":true}}'
until_true test "$("$devlink" hotkeys capture-held "$profile")" = true
flock -n "$profile/hotkeys-capture.lock" true && fail "flock took the held capture lock"
xdotool key ctrl+shift+g
command_page '{"do":"post","message":{"type":"hotkeys_read"}}'
until_true received '.type == "hotkeys" and .settings.revision == 1'
check "recording: no switch" '{"opacity":100}' \
  "$(jq -c '.override_spec | {opacity}' "$profile/surface-config.json")"
command_page '{"do":"post","message":{"type":"hotkeys_capture","on":false}}'
until_true test "$("$devlink" hotkeys capture-held "$profile")" = false
exit $status
