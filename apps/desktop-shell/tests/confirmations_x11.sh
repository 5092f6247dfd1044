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
. "$(dirname "$0")/../../../tools/devlink/tests/lib/x11_screen.sh"
start_xvfb 1280x800x24
pids="${pids:-} $xvfb_pid"
"$bin/shell_confirmations_gtk" >"$work/answers" 2>"$work/err" &
program=$!
pids="$pids $program"
wait_logs=$work/err

shot() {  # shot NAME: the whole screen as a PNG, when asked for
  [ -n "${KESU_SHOT_DIR:-}" ] || return 0
  mkdir -p "$KESU_SHOT_DIR"
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$KESU_SHOT_DIR/$1.png"
}
answer() {  # answer TITLE-PATTERN NAME KEY
  until_true found "$1"
  window=$found
  shot "$2"
  # Given the keyboard until it has it (on a loaded machine it could still be without it after
  # windowfocus), so that the key goes to it through the server.
  until_true has_keyboard "$window"
  xdotool key "$3"
}
answer '^启用连接器 Files？$' connector-confirmation Escape
answer '^允许 Pixel 8 远程控制这台电脑？$' pairing-confirmation Return
until_true ended "$program"
wait "$program"
check "the program's status" 0 "$?"
check "the answers: closed without a button, then the default button" "-4
0" "$(cat "$work/answers")"
kill "$xvfb_pid" 2>/dev/null
exit $status
