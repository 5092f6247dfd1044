#!/bin/sh
# Text beyond ASCII typed through the X11 backend reaches a GTK entry as those characters, in
# order: Latin-1, CJK and an emoji need spare keycodes bound to their keysyms, and the entry looks
# each keysym up only when it handles the key event. Two chunks in a row reuse the bindings. On
# an Xvfb server of the script's own, without an accessibility bus.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../../.." && pwd)
for tool in Xvfb xdotool python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
# The system's Python, which has python3-gi (another python3 may come first on the PATH).
gtk_python=/usr/bin/python3
"$gtk_python" -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
  { echo "python3-gi with GTK 3 is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../lib/common.sh"
unset KESU_PLATFORM_SIM

start_xvfb 1280x720x24
pids="$pids $xvfb_pid"

# The window, its commands on a pipe this script holds open.
mkfifo "$work/commands"
NO_AT_BRIDGE=1 "$gtk_python" "$root/tools/peers/gtk-window/window.py" <"$work/commands" \
  >"$work/window.out" 2>"$work/window.err" &
pids="$pids $!"
exec 4>"$work/commands"
wait_grep "$work/window.out" '^ready ' 60 || exit 1
xid=$(sed -n 's/^ready \([0-9]*\) .*/\1/p' "$work/window.out")
xdotool mousemove 200 130 windowfocus --sync "$xid"

# typed TEXT: the entry's last text once it equals TEXT (within 20 s), else what it was.
typed() {
  want=$(python3 -c 'import json, sys; print("text " + json.dumps(sys.argv[1], ensure_ascii=False))' "$1")
  n=0
  until [ "$(tail -n1 "$work/window.out")" = "$want" ]; do
    n=$((n + 1)); [ $n -ge 400 ] && break; sleep 0.05
  done
  tail -n1 "$work/window.out"
}

printf '%s\n' '{"type":"type_text","text":"aZ é 你好 😀!"}' | "$devlink" input >"$work/input" 2>&1
check "input answer" ok "$(cat "$work/input")"
check "entry text" 'text "aZ é 你好 😀!"' "$(typed 'aZ é 你好 😀!')"
# A second text at once: the same characters on their bindings, new ones on free codes.
printf '%s\n' '{"type":"type_text","text":" 你€ß"}' | "$devlink" input >"$work/input" 2>&1
check "second input answer" ok "$(cat "$work/input")"
check "entry text after the second" 'text "aZ é 你好 😀! 你€ß"' "$(typed 'aZ é 你好 😀! 你€ß')"

echo quit >&4
exit $status
