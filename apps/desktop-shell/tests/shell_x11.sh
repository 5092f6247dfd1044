#!/bin/sh
# ctest: integration
# kesu-desktop-shell on an Xvfb server of the script's own, and its headless driver: the
# arguments and endpoints by their alert codes, the start-up alert on screen (dismissed with the
# keyboard, exit 1), the chat window where start-up puts it, the orb showing the minimal halo
# that start-up installed, and SIGTERM ending the shell with 0.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
sim=$bin/kesu-shell-sim
for tool in Xvfb xdotool xwininfo xwd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME
export HOME="$work/home"
mkdir -p "$HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"
# until_true COMMAND...: until it succeeds, five minutes at most by the clock (a loaded machine
# runs the sanitized shell slowly); past that the script ends, naming what it waited for: each
# later step needs this one, and the run fails well inside ctest's time.
until_true() {
  deadline=$(($(date +%s) + 300))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || { fail "never within 300 s: $*"; exit 1; }
    sleep 0.1
  done
}
# ended PID: whether that child has ended (the shell reaps it; wait then gives its status).
ended() { ! kill -0 "$1" 2>/dev/null; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shown() { [ -n "$(visible "$1")" ]; }
# found NAME: whether a viewable window's name matches, its id in $found (taken in the same step:
# a search done again may find nothing while other windows come and go).
found() { found=$(visible "$1"); [ -n "$found" ]; }

# --- the driver: start-up's codes in its alert line.
code() {  # code SHELL-ARGUMENTS...: the code of the alert, or "ran" when start-up succeeded
  out=$("$sim" "$@" </dev/null 2>"$work/err")
  rc=$?
  c=$(printf '%s\n' "$out" | sed -n 's/.*诊断代码：\([a-z_]*\).*/\1/p')
  [ "$rc" = 0 ] && [ -z "$c" ] && { echo ran; return; }
  [ "$rc" = 1 ] || echo "exit $rc"
  echo "$c"
}
expect "--version" 0 "" "$shell" --version
expect "--version second" 0 invalid_arguments code --config "$work/shell.json" --version
expect "no config" 0 missing_config code
expect "missing config" 0 config_unavailable code --config "$work/none.json"
for case in "http://127.1:8080/x|--allow-loopback-development|ran" "http://127.1:8080/x||tls_required" \
  "http://localhost:8080/|--allow-loopback-development|tls_required" "https://:@h/||invalid_endpoint"; do
  endpoint=${case%%|*} rest=${case#*|}
  printf '{"endpoint":"%s","device_id":"d"}' "$endpoint" >"$work/e.json"
  expect "endpoint $endpoint ${rest%|*}" 0 "${rest#*|}" code --config "$work/e.json" ${rest%|*}
done
expect "no screen" 0 '[1346,553.3333333333334,70,70]
[80,80,1080,760]' sh -c "'$sim' --config '$work/shell.json' </dev/null | jq -c 'select(.effect==\"window\") | .frame'"
# A timer on the driver's test clock: the chat (its page loaded) shows only once the clock passed
# 1.5 s (after the screens change that follows the first 1499 ms).
printf '%s\n' '{"op":"load","page":"chat"}' '{"op":"event","event":"launcher_show_chat","after_ms":1500}' \
  '{"op":"advance_ms","ms":1499}' '{"op":"screens","screens":[]}' '{"op":"advance_ms","ms":1}' \
  '{"op":"echo","text":"end"}' >"$work/timer.in"
expect "show chat after 1.5 s" 0 'frame
frame
activation_policy
order_front' sh -c "'$sim' --config '$work/shell.json' <'$work/timer.in' | sed '/^end\$/,\$d' | grep '^{' |
  jq -r 'select(.effect != \"appearance\" and .effect != \"chat_window_state\" and (.effect | startswith(\"hotkey\") | not)) | .effect' | tail -n 4"

# --- no display: no alert, exit 1 at once.
expect "no display" 1 "" "$shell" --config "$work/none.json"

# has_keyboard WINDOW: gives it the keyboard and tells whether it has it. A key xdotool meant for a
# window without the keyboard goes as a synthetic event, which GTK ignores; once the window has it,
# a plain `xdotool key` goes through the server to it.
has_keyboard() { xdotool windowfocus "$1" && [ "$(xdotool getwindowfocus)" = "$1" ]; }

# --- a screen of our own.
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"

# The start-up alert: shown until the user answers, then exit 1.
"$shell" --config "$work/none.json" >"$work/alert.out" 2>&1 &
alert_pid=$!
pids="$pids $alert_pid"
until_true found '^Tavren · 启动诊断$'
dialog=$found
xwd -root -silent >"$work/alert.xwd" || fail "xwd"
until_true has_keyboard "$dialog"
xdotool key Return
until_true ended "$alert_pid"
wait "$alert_pid"
check "exit after the alert" 1 $?
check "nothing printed" "" "$(cat "$work/alert.out")"

# geometry WINDOW: its left, top, width and height on the screen.
geometry() {
  [ -n "$1" ] || return 1  # (xwininfo and xprop without an id wait for a click)
  xwininfo -id "$1" |
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width/{w=$NF} /Height/{h=$NF} END{print x, y, w, h}'
}

# The chat window at 80 points from the left and 60 above the bottom margin of 80.
# The runs above ended with the teardown, which saves the orb's position: start from the default.
find "$HOME" -name window-position.json -delete
"$shell" --config "$work/shell.json" --show-chat >"$work/shell.out" 2>&1 &
shell_pid=$!
pids="$pids $shell_pid"
until_true found '^Tavren · 和我聊聊$'
check "chat geometry" "80 60 1080 760" "$(geometry "$found")"
# The orb: 24 points inside the right edge, two thirds of the way up.
until_true found '^Tavren · 桌面伙伴$'
check "orb geometry" "1346 276 70 70" "$(geometry "$found")"
# SIGTERM ends the main loop: exit 0. Waited for (five minutes at most), not timed.
kill -TERM "$shell_pid"
until_true ended "$shell_pid"
wait "$shell_pid"
check "exit after SIGTERM" 0 $?
check "nothing printed" "" "$(cat "$work/shell.out")"
exit $status
