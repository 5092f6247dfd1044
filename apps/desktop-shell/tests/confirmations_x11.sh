#!/bin/sh
# ctest: integration
# The plugin messages' two native confirmations as GTK message dialogs on a virtual screen: a
# connector that would run a local command ("启用"/"取消") and a pairing code ("允许"/"拒绝").
# Each is found by its title, photographed (into $KESU_SHOT_DIR when set) and answered: the first
# with Escape (closed without a button: only "启用" goes on), the second by clicking its default button with Return.
set -u
bin=$1
for tool in Xvfb xdotool; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps)"; exit 77; }
done
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
start_xvfb 1280x800x24
pids="${pids:-} $xvfb_pid"
"$bin/shell_confirmations_gtk" >"$work/answers" 2>"$work/err" &
program=$!
pids="$pids $program"
# until_true COMMAND...: until it succeeds, five minutes at most by the clock (a loaded machine
# runs the sanitized program slowly); past that the script ends, naming what it waited for.
until_true() {
  deadline=$(($(date +%s) + 300))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || { fail "never within 300 s: $*: $(cat "$work/err")"; exit 1; }
    sleep 0.1
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }  # ended PID: whether that child has ended
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shown() { [ -n "$(visible "$1")" ]; }
# found NAME: whether a viewable window's name matches, its id in $found (taken in the same step:
# a search done again may find nothing while other windows come and go).
found() { found=$(visible "$1"); [ -n "$found" ]; }

shot() {  # shot NAME: the whole screen as a PNG, when asked for
  [ -n "${KESU_SHOT_DIR:-}" ] || return 0
  mkdir -p "$KESU_SHOT_DIR"
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$KESU_SHOT_DIR/$1.png"
}
answer() {  # answer TITLE-PATTERN NAME KEY
  until_true found "$1"
  window=$found
  shot "$2"
  # The key goes through the server to the window with the keyboard: xdotool sends one meant for
  # a window without the keyboard as a synthetic event, which GTK ignores, and on a loaded machine
  # the dialog could still be without it after windowfocus. So the dialog is given the keyboard
  # until it has it, and the key follows.
  until_true has_keyboard "$window"
  xdotool key "$3"
}
has_keyboard() { xdotool windowfocus "$1" && [ "$(xdotool getwindowfocus)" = "$1" ]; }
answer '^启用连接器 Files？$' connector-confirmation Escape
answer '^允许 Pixel 8 远程控制这台电脑？$' pairing-confirmation Return
until_true ended "$program"
wait "$program"
check "the program's status" 0 "$?"
check "the answers: closed without a button, then the default button" "-4
0" "$(cat "$work/answers")"
kill "$xvfb_pid" 2>/dev/null
exit $status
