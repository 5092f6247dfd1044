#!/bin/sh
# The focused control on the X11 backend, read through AT-SPI 2, in a session bus of the script's
# own (which starts the accessibility bus) and on an Xvfb server of its own: a GTK entry focused
# in the frontmost window is an "AXTextField" titled by its accessible name, at the rectangle GTK
# and xwininfo report, with a caret; the focus moved to the button is seen at the next reading.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../../.." && pwd)
for tool in Xvfb xdotool xwininfo dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
gtk_python=/usr/bin/python3  # the system's, which has python3-gi
"$gtk_python" -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
  { echo "python3-gi with GTK 3 is missing (scripts/install-deps)"; exit 1; }
if [ -z "${KESU_FOCUS_TEST_BUS:-}" ]; then
  KESU_FOCUS_TEST_BUS=1 exec dbus-run-session -- sh "$0" "$@"
fi
. "$(dirname "$0")/../lib/common.sh"
unset KESU_PLATFORM_SIM NO_AT_BRIDGE

start_xvfb 1280x720x24
pids="$pids $xvfb_pid"

mkfifo "$work/commands"
"$gtk_python" "$root/tools/peers/gtk-window/window.py" <"$work/commands" >"$work/window.out" \
  2>"$work/window.err" &
pids="$pids $!"
exec 4>"$work/commands"
wait_grep "$work/window.out" '^ready ' 60 || exit 1
xid=$(sed -n 's/^ready \([0-9]*\) .*/\1/p' "$work/window.out")
xdotool mousemove 200 130 windowfocus --sync "$xid"

# reading FILTER: the first `devlink focus` line that jq's FILTER accepts within 20 s (the
# application registers on the bus a moment after it shows), else the last one read.
reading() {
  n=0
  while :; do
    line=$("$devlink" focus 2>>"$work/focus.err")
    [ -n "$(printf '%s' "$line" | jq -c "select($1)" 2>/dev/null)" ] && break
    n=$((n + 1)); [ $n -ge 100 ] && break; sleep 0.2
  done
  printf '%s' "$line"
}

echo "geometry entry" >&4
wait_grep "$work/window.out" '^geometry entry ' || exit 1
gtk=$(sed -n 's/^geometry entry \(.*\)/\1/p' "$work/window.out" | tail -n1 | tr ' ' ',')
entry=$(reading '.focus == "focused" and .role == "AXTextField"')
echo "entry focused: $entry (GTK: $gtk)"
check "entry role and title" '"AXTextField" "Search"' "$(printf '%s' "$entry" | jq -r '"\"\(.role)\" \"\(.title)\""')"
check "entry rectangle, as GTK gives it" "$gtk" "$(printf '%s' "$entry" | jq -r '.rect | join(",")')"
# xwininfo: the window holds the entry.
set -- $(xwininfo -id "$xid" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
check "entry inside the window xwininfo reports" yes "$(printf '%s' "$entry" | jq -r --argjson x "$1" --argjson y "$2" --argjson w "$3" --argjson h "$4" \
  'if .rect[0] >= $x and .rect[1] >= $y and .rect[0] + .rect[2] <= $x + $w and .rect[1] + .rect[3] <= $y + $h then "yes" else "no: \(.rect) in \([$x, $y, $w, $h])" end')"
check "caret inside the entry" yes "$(printf '%s' "$entry" | jq -r \
  'if .caret != null and .caret[2] >= 1 and .caret[0] >= .rect[0] and .caret[1] >= .rect[1] and .caret[1] + .caret[3] <= .rect[1] + .rect[3] then "yes" else "no: \(.caret)" end')"

echo "focus button" >&4
wait_grep "$work/window.out" '^focused button' || exit 1
button=$(reading '.role == "AXButton"')
echo "button focused: $button"
check "button role and title" '"AXButton" "Send" null' "$(printf '%s' "$button" | jq -r '"\"\(.role)\" \"\(.title)\" \(.caret)"')"

echo quit >&4
exit $status
