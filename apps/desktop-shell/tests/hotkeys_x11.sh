#!/bin/sh
# ctest: integration
# The global shortcuts of kesu-desktop-shell through its real key grabs on an Xvfb server of the
# script's own, its page the loopback stand-in (tools/peers/chat-page). A second X client is the
# witness: the server refuses its grab of a key another client holds. Control+Shift+G is held
# while a surface is in effect and given up when the surface choice is cleared; a press of it
# (xdotool, through the server) switches ambient mode; the user's orb shortcut is held from the
# start. While the page records a shortcut, neither is held, the agent's reading of the capture
# lock answers true and flock cannot take it; afterwards both are held again. A save writes the
# next revision, answers hotkeys_saved with it and moves the grab to the new shortcut, and the
# agent's status for that revision (devlink, as the agent writes it) brings the hotkeys view
# again. The shell ends with 0 on SIGTERM, the sanitizers silent.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
devlink=$bin/devlink
root=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in Xvfb xdotool node jq flock python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/x11_screen.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME"
profile=$HOME/.local/share/Vaxo2/dev-1

received() {  # received JQ-FILTER: whether the page received a matching message
  grep '"report":"received"' "$work/page.log" | jq -s -e "any(.[]; .data | ($1))" >/dev/null
}
views() { grep '"report":"received"' "$work/page.log" | grep -c '"type":"hotkeys"'; }
more_views_than() { test "$(views)" -gt "$1"; }
capture_held() { test "$("$devlink" hotkeys capture-held "$profile")" = "$1"; }
command_page() { echo "$1" >&4; }
# The page asks for the hotkeys view and waits for it: the shell has handled every message the
# page sent before (page messages are handled in order), the grabs they change included.
read_view() {
  seen=$(views)
  command_page '{"do":"post","message":{"type":"hotkeys_read"}}'
  until_true more_views_than "$seen"
}
# grab KEYSYM MODIFIERS ("ctrl+shift"): "held" when another client holds that key with exactly
# those modifiers on the root window (the server refuses the witness's own grab), else "free".
grab() {
  python3 - "$1" "$2" <<'EOF'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                       ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
Handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
refused = []
handler = Handler(lambda display, error: refused.append(1) or 0)
x.XSetErrorHandler.argtypes = [Handler]
x.XSetErrorHandler(handler)
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")
code = x.XKeysymToKeycode(display, x.XStringToKeysym(sys.argv[1].encode()))
mask = sum({"shift": 1, "ctrl": 4, "alt": 8}[m] for m in sys.argv[2].split("+"))
x.XGrabKey(display, code, mask, x.XDefaultRootWindow(display), 1, 1, 1)
x.XSync(display, 0)
print("held" if refused else "free")
x.XCloseDisplay(display)
EOF
}
# Both shortcuts as the witness finds them: Control+Shift+G, then the orb's.
grabs() { echo "$(grab g ctrl+shift) $(grab "$1" "$2")"; }
override() { jq -c '.override_spec | {material, opacity}' "$profile/surface-config.json" 2>/dev/null; }
override_is() { test "$(override)" = "$1"; }

wait_logs="$work/shell.out $work/page.log"
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"

# An interactive surface, installed and chosen as the market does; the shortcuts at revision 41.
jq -cn '{id:"team.glass",name:"Glass",version:"1.0.0",author:"t",description:"d",
  surface:{material:"none",chrome:"standard",opacity:90,window_opacity:100}}' |
  "$devlink" plugins --device dev-1 market-install surface >/dev/null || fail "no surface installed"
mkdir -p "$profile"
"$devlink" hotkeys load "$profile" | jq -c '.revision = 41' | "$devlink" hotkeys save "$profile" >/dev/null ||
  fail "no hotkeys.json written"
check "nobody holds the shortcuts before the shell" "free free" "$(grabs b ctrl+alt)"

mkfifo "$work/page.in"
node "$root/tools/peers/chat-page/server.mjs" --port 0 <"$work/page.in" >"$work/page.log" 2>&1 &
pids="$pids $!"
exec 4>"$work/page.in"
until_true test -s "$work/page.log"
port=$(head -n1 "$work/page.log")
printf '{"endpoint":"http://127.0.0.1:%s/","device_id":"dev-1"}' "$port" >"$work/shell.json"
"$shell" --config "$work/shell.json" --allow-loopback-development --show-chat >"$work/shell.out" 2>&1 &
shell_pid=$!
pids="$pids $shell_pid"
# The page's messages are handled once start-up, the grabs included, is over.
read_view
check "the orb shortcut registered" "registered" \
  "$(grep '"report":"received"' "$work/page.log" | jq -r 'select(.data.type == "hotkeys") | .data.status.orb_background' | tail -n1)"
check "a surface in effect: both held" "held held" "$(grabs b ctrl+alt)"

# A press through the server reaches the shell: ambient mode, stored; a second one switches back.
xdotool key ctrl+shift+g
until_true override_is '{"material":"clear","opacity":0}'
xdotool key ctrl+shift+g
until_true override_is '{"material":"none","opacity":100}'

# Recording: both given up, the capture lock held; a press of Control+Shift+G reaches nobody.
command_page '{"do":"post","message":{"type":"hotkeys_capture","on":true}}'
until_true capture_held true
check "recording: none held" "free free" "$(grabs b ctrl+alt)"
flock -n "$profile/hotkeys-capture.lock" true && fail "flock took the held capture lock"
xdotool key ctrl+shift+g
command_page '{"do":"post","message":{"type":"hotkeys_capture","on":false}}'
until_true capture_held false
read_view
check "recording over: both held again" "held held" "$(grabs b ctrl+alt)"
check "the press while recording switched nothing" '{"material":"none","opacity":100}' "$(override)"

# A save: revision 42, the grab moves to the new orb shortcut; the agent's status brings the view.
# The shell waits a bounded time for that status, from the save on, so it must come within that
# time on a loaded machine as well: devlink writes it ahead into a folder of the script's own (as
# the agent would, a whole file), and it is moved into the profile as soon as the shell watches
# the profile for it (its inotify watch on the folder, seen in /proc), before any check.
mkdir -m 700 "$work/agent"
"$devlink" hotkeys save-status "$work/agent" 42 registered registered >/dev/null || fail "no status written"
watching_profile() {
  grep -qs "^inotify wd:[0-9]* ino:$(printf '%x' "$(stat -c %i "$profile")") " "/proc/$shell_pid/fdinfo/"*
}
command_page '{"do":"post","message":{"type":"hotkeys_save","pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Escape"},"orb_background":{"enabled":true,"ctrl":true,"alt":false,"shift":true,"win":false,"key":"B"}}}'
until_true watching_profile
mv "$work/agent/hotkeys-status.json" "$profile/" || fail "the status not moved in"
until_true received '.type == "hotkeys_saved"'
check "hotkeys_saved" '{"agent_running":true,"ok":true,"revision":42,"type":"hotkeys_saved"}' \
  "$(grep '"report":"received"' "$work/page.log" | jq -c 'select(.data.type == "hotkeys_saved") | .data' | tail -n1)"
check "hotkeys.json" "42 true false true" \
  "$(jq -r '[.revision, .orb_background.ctrl, .orb_background.alt, .orb_background.shift] | map(tostring) | join(" ")' "$profile/hotkeys.json")"
check "the new orb shortcut held, the old one free" "held free" "$(grab b ctrl+shift) $(grab b ctrl+alt)"
until_true received '.type == "hotkeys" and .status.revision == 42'
check "the agent's status in the view" '{"orb_background":"registered","pause":"registered","revision":42,"stop":"registered"}' \
  "$(grep '"report":"received"' "$work/page.log" | jq -c 'select(.data.type == "hotkeys" and .data.status.revision == 42) | .data.status' | tail -n1)"

# No surface: Control+Shift+G goes back to the other programs; the orb's stays.
command_page '{"do":"post","message":{"type":"plugin_choose","kind":"surface","id":null}}'
until_true received '.type == "surface" and .surface.id == null'
check "no surface: only the orb's held" "free held" "$(grabs b ctrl+shift)"

kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended early: $(cat "$work/shell.out")"
kill -TERM "$shell_pid"
until_true ended "$shell_pid"
wait "$shell_pid"
check "exit after SIGTERM" 0 $?
grep -E "runtime error|Sanitizer" "$work/shell.out" && fail "the sanitizers spoke"
exit $status
