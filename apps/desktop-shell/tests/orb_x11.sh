#!/bin/sh
# ctest: integration
# The orb panel on an Xvfb screen with openbox and xcompmgr: the minimal halo that start-up
# installs shows at its place above other windows, on every desktop and out of the task bar,
# round on the composited screen (its clear corners show the desktop);
# a click in its clear corner reaches the window below (xev) from the start; hovering widens it
# to 282 points keeping its right edge; a click in its clear corner reaches the window below
# again, one on its body does not; an xdotool drag moves it, saves its rounded
# origin in "window-position.json" and, with KESU_SHELL_WINDOW_TRACE set, writes three records.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
for tool in Xvfb xdotool xwininfo xprop xev openbox xcompmgr xwdtopnm pamcut pnmtoplainpnm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
. "$(dirname "$0")/../../../tools/devlink/tests/lib/x11_screen.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

# The window manager and the compositor run before the shell starts, the desktop painted.
start_screen 1440x900x24

KESU_SHELL_WINDOW_TRACE=$work/trace.jsonl "$shell" --config "$work/shell.json" >"$work/shell.out" 2>&1 &
pids="$pids $!"
# (Polled: a search with --sync gives up when a window it looks at goes away meanwhile.)
until_true found '^Tavren · 桌面伙伴$'
orb=$found
check "orb geometry" "1346 276 70 70" "$(geometry "$orb")"
state=$(xprop -id "$orb" _NET_WM_STATE)
for s in ABOVE SKIP_TASKBAR SKIP_PAGER; do
  case $state in *_NET_WM_STATE_$s*) ;; *) fail "no $s in $state" ;; esac
done
check "on every desktop" "_NET_WM_DESKTOP(CARDINAL) = 4294967295" "$(xprop -id "$orb" _NET_WM_DESKTOP)"
check "never focused" "Client accepts input or input focus: False" \
  "$(xprop -id "$orb" WM_HINTS | sed -n 's/^[[:space:]]*//; /input focus/p')"

# Round on the screen: once the page has painted the halo in the middle, the clear corners show
# the desktop (xcompmgr paints it grey; a window without an alpha channel, or a screen without
# the compositor, shows black there).
desktop=$(pixel 700 800)
halo_painted() { [ "$(pixel 1381 311)" != "$desktop" ]; }
until_true halo_painted
for corner in "1346 276" "1415 276" "1346 345" "1415 345"; do
  check "the orb's corner at $corner" "$desktop" "$(pixel $corner)"
done

# A window below the orb, reporting the clicks it gets.
stdbuf -oL xev -name witness -geometry 400x200+1050+230 -event button >"$work/xev.out" 2>&1 &
pids="$pids $!"
until_true shown '^witness$'

# Before any resize, its clear corner lets a click through as well: the shape the orb had when
# it was mapped is the one openbox's frame takes.
xdotool mousemove 1346 276 click 1
wait_for "$work/xev.out" "root:(1346,276)"

# Hovering: the page asks for 282 points; the right edge stays. A pointer coming to rest on the
# orb moves more than once inside it; one warp alone is a single crossing, which a loaded
# machine's web process has been seen to take without a hover: while the orb stays narrow, the
# pointer moves a point every twenty looks.
xdotool mousemove 1381 311
at() { [ "$(geometry "$1")" = "$2" ]; }
looks=0
hovered() {
  at "$orb" "1134 276 282 70" && return 0
  looks=$((looks + 1))
  [ $((looks % 20)) -ne 0 ] || xdotool mousemove 1381 $((311 + looks / 20 % 2))
  return 1
}
until_true hovered

# The top-left corner lies outside the 6-point corner circle: the click falls through.
xdotool mousemove 1135 277 click 1
wait_for "$work/xev.out" "root:(1135,277)"
# One on its body stays with the orb (looked at again once the drag below is over). The pointer
# left the orb for the corner, and the page narrows it a fifth of a second later: the pointer
# comes back over the narrow orb's middle first and reaches the body from inside once it is wide.
xdotool mousemove 1381 311
until_true hovered
xdotool mousemove 1300 310 click 1

# A drag on the emblem: the page reports it after 5 pixels, the shell's loop takes it over.
xdotool mousemove 1390 311 mousedown 1
for step in 1 2 3 4 5; do xdotool mousemove_relative -- -3 2; done
wait_for "$work/trace.jsonl" move_loop_entered
for step in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove_relative -- -20 10; done
xdotool mouseup 1
wait_for "$work/trace.jsonl" move_loop_exited
check "trace events" "drag_bridge_received
move_loop_entered
move_loop_exited" "$(sed 's/.*"event":"\([a-z_]*\)".*/\1/' "$work/trace.jsonl")"
exited=$(grep move_loop_exited "$work/trace.jsonl")
left=$(echo "$exited" | sed 's/.*"left":\(-*[0-9]*\).*/\1/')
top=$(echo "$exited" | sed 's/.*"top":\(-*[0-9]*\).*/\1/')
position=$HOME/.local/share/Vaxo2/dev-1/window-position.json
wait_for "$position" "\"x\":$left"
check "saved position" "{\"x\":$left,\"y\":$top}" "$(cat "$position")"
set -- $(geometry "$orb")
check "moved left and down" "1 1" "$([ "$1" -lt 1134 ] && echo 1) $([ "$2" -gt 276 ] && echo 1)"
check "clicks the witness got" "root:(1346,276),
root:(1135,277)," \
  "$(grep -o 'root:([0-9]*,[0-9]*),' "$work/xev.out" | awk 'NR % 2 == 1')"
exit $status
