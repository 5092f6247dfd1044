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
. "$(dirname "$0")/../../../tools/devlink/tests/lib/x11_screen.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME
export HOME="$work/home"
mkdir -p "$HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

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
