#!/bin/sh
# The focused control on the X11 backend, read through AT-SPI 2, in a session bus of the script's
# own (which starts the accessibility bus) and on an Xvfb server of its own: a GTK entry focused
# in the frontmost window is an "AXTextField" titled by its accessible name, at the rectangle GTK
# and xwininfo report, with a caret; the focus moved to the button is seen at the next reading.
# Around a readback (two samplings with a change between them): the focus moved to another
# control of the window is kept, a focus lost or found makes the destination unknown, and a
# window moved by one pixel makes the window facts untrusted.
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

# reading FILTER: the first `devlink focus` line that jq's FILTER accepts within 60 s (the
# application registers on the bus a moment after it shows; a loaded machine starts the
# accessibility bus slowly), else the last one read.
reading() {
  until_ms=$(($(now_ms) + 60000))
  while :; do
    line=$("$devlink" focus 2>>"$work/focus.err")
    [ -n "$(printf '%s' "$line" | jq -c "select($1)" 2>/dev/null)" ] && break
    [ "$(now_ms)" -ge $until_ms ] && break
    sleep 0.2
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

# around NAME CHANGE SETTLED [FROM]: `devlink focus --around` with the shell command CHANGE run
# between its two samplings, the second taken once a plain reading shows SETTLED (a jq filter).
# Prints the first sampling's line, then the combined one. With FROM (a shell command that sets
# the starting state again), a first sampling that could not read the focus (the accessibility
# bus answering slower than the program waits, on a loaded machine) is tried again, up to five
# times.
around() {
  tries=0
  while :; do
    rm -f "$work/$1.in"
    mkfifo "$work/$1.in"
    "$devlink" focus --around <"$work/$1.in" >"$work/$1.out" 2>>"$work/focus.err" &
    sampler=$!
    exec 5>"$work/$1.in"
    wait_grep "$work/$1.out" '^{' 60 || { exec 5>&-; return 1; }
    tries=$((tries + 1))
    if [ -n "${4:-}" ] && [ $tries -lt 5 ] && grep -q '"focus":"unknown"' "$work/$1.out"; then
      echo go >&5
      exec 5>&-
      wait "$sampler"
      eval "$4"
      continue
    fi
    eval "$2"
    reading "$3" >/dev/null
    echo go >&5
    exec 5>&-
    wait "$sampler"
    cat "$work/$1.out"
    return
  done
}
changed='["unknown","native input destination changed during RGBA readback"]'
echo "focus entry" >&4
wait_grep "$work/window.out" '^focused entry' || exit 1
reading '.role == "AXTextField"' >/dev/null
# The focus moved within the window while a frame was read: not reported, the control focused
# after it is kept.
out=$(around within 'echo "focus button" >&4; wait_grep "$work/window.out" "^focused button"' '.role == "AXButton"' \
  'echo "focus entry" >&4; reading ".role == \"AXTextField\"" >/dev/null')
echo "entry to button around a readback: $out"
check "focus moved within the window: before" '"AXTextField"' "$(printf '%s\n' "$out" | sed -n 1p | jq -c .role)"
check "focus moved within the window: kept, after" '["focused","AXButton","Send"]' \
  "$(printf '%s\n' "$out" | sed -n 2p | jq -c '[.focus, .role, .title]')"
# The focus lost, then found again, while a frame was read: the destination is unknown.
out=$(around lost 'echo unfocus >&4; wait_grep "$work/window.out" "^focused none"' '.focus == "none"' \
  'echo "focus button" >&4; reading ".role == \"AXButton\"" >/dev/null')
echo "button to nothing around a readback: $out"
check "focus lost" "$changed" "$(printf '%s\n' "$out" | sed -n 2p | jq -c '[.focus, .reason]')"
out=$(around found 'echo "focus entry" >&4; wait_grep "$work/window.out" "^focused entry"' '.role == "AXTextField"' \
  'echo unfocus >&4; reading ".focus == \"none\"" >/dev/null')
echo "nothing to entry around a readback: $out"
check "focus found: before" '"none"' "$(printf '%s\n' "$out" | sed -n 1p | jq -c .focus)"
check "focus found" "$changed" "$(printf '%s\n' "$out" | sed -n 2p | jq -c '[.focus, .reason]')"
# The window moved by one pixel while a frame was read: the window facts are not trusted.
set -- $(xwininfo -id "$xid" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
out=$(around moved "xdotool windowmove --sync $xid $(($1 + 1)) $2" '.focus == "focused"' \
  'reading ".focus == \"focused\"" >/dev/null')
echo "window moved around a readback: $out"
check "window moved" '"foreground identity or physical layout changed during RGBA readback"' \
  "$(printf '%s\n' "$out" | sed -n 2p | jq -c .reason)"

echo quit >&4
exit $status
