#!/bin/sh
# ctest: integration
# The whole launcher against real peers: VaxoLauncher of a copy of the build's VAXO.app, as
# user 65534 with a fresh HOME, on the platform's stand-in, in a network and mount namespace of
# its own where the OpenID provider, the control-plane peer with the device link's service peer
# and the update origin answer on their test names (tools/devlink/tests/lib/local_system.sh).
# Its shell is the session probe, its browser the curl script, its agent the real one.
#
# First run: the fresh start (sealed record, children's configurations, the probe and no agent,
# the item removed), the sign-in and the device's authorization through the session socket
# starting the agent, a second instance (82, show_chat), the menu-bar item once the probe has
# ended (tooltip from the background check), an outdated notice deleted, and the quit from the
# menu during a task (the question answered "继续"). Second run: the cold start of the agent, the
# diagnostic check against a 0.4.33 release, then "--check-updates": the worker's install with
# the running launcher quitting and the new bundle's VaxoLauncher started. Skipped (exit 77)
# where the namespaces cannot be made, not as root, or without the build's test CA and release
# keys.
set -u
launcher_path=$1
app_source=$(cd "$(dirname "$launcher_path")/../.." && pwd)
anchors=$(cd "$app_source/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ] || [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test CA and release keys"
  exit 77
fi
lib=$(cd "$(dirname "$0")/../../../tools/devlink/tests/lib" && pwd)
. "$lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
[ "$(id -u)" = 0 ] || { echo "skipped: the launcher runs as another user, which needs root"; exit 77; }
python=/usr/bin/python3
"$python" -c 'import cryptography' 2>/dev/null ||
  { echo "python3-cryptography is missing (scripts/install-deps)"; exit 1; }
peers=$(cd "$lib/../../../peers" && pwd)
. "$lib/common.sh"
. "$lib/local_system.sh"
system_up

probe() {  # probe LINES...: the script the next start of the shell plays
  printf '%s\n' "$@" >"$shell.script"
  chmod 644 "$shell.script"
}
request() {  # request OPERATION CONSENT [MEMBERS]: a request line of a probe script
  printf 'send {"consent":%s,"generation":0,"nonce":"$NONCE","operation":"%s"%s}' "$2" "$1" "${3:-}"
}
count() { cat "$1" 2>/dev/null | grep -c -- "$2"; }  # count FILE PATTERN: its lines that match
wait_count() {  # wait_count FILE N PATTERN [SECONDS]: until N lines of FILE match (60 s unless told)
  n=0
  limit=$(( ${4:-60} * 20 ))
  until [ "$(count "$1" "$3")" -ge "$2" ]; do
    n=$((n + 1)); [ $n -ge $limit ] && { fail "never $2 of '$3' in $1: $(cat "$1" 2>/dev/null)"; return 1; }; sleep 0.05
  done
}
wait_exit() {  # wait_exit PID: its exit status in $exit_status, or "running" (killed) after 60 s
  n=0
  until case $(ps -o stat= -p "$1") in Z* | "") true ;; *) false ;; esac || [ $n -ge 1200 ]; do
    sleep 0.05
    n=$((n + 1))
  done
  if [ $n -ge 1200 ]; then
    kill "$1"
    exit_status=running
  else
    wait "$1"
    exit_status=$?
  fi
}
ops() { jq -r .operation "$lifetime" 2>/dev/null; }
last_status() { tail -n 1 "$status_log" | jq -cS .; }
replies() { grep '"reply"' "$shell_out" | jq -c .reply; }
shell_pid() {  # the running shell, a child of the launcher $1
  for p in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$p/exe")" = "$shell" ] && echo "$p"
  done
}
notice() {  # notice VERSION: an update notice offering VERSION, as the worker writes it
  as_user sh -c "umask 077 && mkdir -p '$cache' && printf '%s' '{\"schema\":\"vaxo.client-update-notice.v1\",\"status\":\"ready\",\"reason\":null,\"version\":\"$1\",\"update_text\":\"当前 0.4.32，可更新到 $1\",\"checked_utc\":\"2026-01-01T00:00:00Z\"}' >'$cache/update-status.json'"
}
menu_state() {  # menu_state TOOLTIP: the menu-bar item as a rebuild with the device running shows it
  jq -cnS --arg tooltip "$1" '{items: [
      {enabled: true, tag: 1, title: "检查更新"}, {enabled: false, tag: 2, title: "取消更新"},
      {enabled: true, tag: 3, title: "修复上次更新"}, {enabled: true, tag: 4, title: "打开或重新打开聊天"},
      {enabled: true, tag: 5, title: "停止设备连接（保留聊天窗口）"}, {separator: true},
      {enabled: true, tag: 6, title: "退出Tavren（停止设备和聊天窗口）"}],
    menu: "Tavren", title: "Tavren", tooltip: $tooltip}'
}
removed='{"removed":true}'

# --- first run, fresh HOME: the probe subscribes, waits, signs in and authorizes the device.
probe subscribe "sleep 4000" "$(request register false)" "$(request authorize_device true)"
start_launcher "$work/first.out"
first=$launcher_pid
wait_count "$shell_out" 1 '"reply":{"status":"ready"}' || { cat "$work/first.out"; exit 1; }
check "the shell's arguments" "{\"arguments\":[\"--config\",\"$data/shell.json\"]}" "$(head -n 1 "$shell_out")"
record=$("$python" "$peers/enrollment_envelope.py" open "$home/.local/share/kesu-keychain" "$data/enrollment.enc")
check "enrollment.enc sealed, a pending registration" "true true" \
  "$(printf '%s' "$record" | jq -r '"\(.registration_pending) \(.device_id | startswith("pending-"))"')"
jq -e . "$data/enrollment.enc" >/dev/null 2>&1 && fail "enrollment.enc is plain JSON"
check "device.json" "$(printf '%s' "$record" | jq -cS '{device_id, endpoint: "https://api.kesu.test", tenant_id}')" \
  "$(jq -cS . "$data/device.json")"
check "shell.json" "true https://api.kesu.test $(printf '%s' "$record" | jq -r .device_id)" \
  "$(jq -r '"\(.first_enrollment) \(.endpoint) \(.device_id)"' "$data/shell.json")"
check "no agent while the registration is pending" 0 "$(ops | grep -c device_started)"
wait_grep "$status_log" removed
check "the item removed while the probe runs" "$removed" "$(last_status)"

# The sign-in (the curl browser through the provider) and the authorization start the agent.
wait_count "$shell_out" 3 '"reply"' 90
check "register" "ready <redacted> true" \
  "$(replies | sed -n 2p | jq -r '"\(.status) \(.token) \(.device_authorization_required)"')"
check "authorize_device" "ready true" "$(replies | sed -n 3p | jq -r '"\(.status) \(.device_id | startswith("dev-"))"')"
wait_grep "$lifetime" '"operation":"device_connected"' 60
check "the agent started and connected" "device_started device_connected" \
  "$(ops | grep '^device_' | tr '\n' ' ' | sed 's/ $//')"
device_id=$(jq -r .device_id "$data/device.json")

# A second instance: 82 (1618), and the running shell is asked to show its chat.
launcher >"$work/second.out" 2>"$work/second.err"
check "second instance" 82 $?
check "second instance's standard output" "" "$(cat "$work/second.out")"
wait_grep "$shell_out" '"event":{"event":"show_chat"}'

# The probe ends: the item comes back with the background check's notice (the origin offers
# the installed 0.4.32; the check is a worker process of its own, slow on a loaded machine).
wait_grep "$cache/update-status.json" '"status":"current"' 120
lines=$(count "$status_log" '')
kill "$(shell_pid "$first")"
wait_count "$status_log" $((lines + 1)) ''
check "the menu after the shell's end" "$(menu_state "当前 0.4.32：已是最新")" "$(last_status)"

# A notice of the installed version goes at the next refresh (the shell's start by the menu, a
# probe that ends at once): the tooltip falls back to the device's state.
notice 0.4.32
probe "# ends at once"
check "menu tag 4" ok "$(sim_op '{"op":"menu","tag":4}')"
wait_grep "$status_log" 'Tavren设备已连接'
check "the outdated notice deleted" "" "$(ls "$cache" | grep update-status)"
check "the menu's fallback tooltip" "$(menu_state "Tavren设备已连接")" "$(last_status)"

# Quit during a task: the question, answered "继续"; the agent stops, then the shell.
probe subscribe "$(request task_running_state false ',"task_running":true')"
rm -f "$shell_out"
check "menu tag 4 again" ok "$(sim_op '{"op":"menu","tag":4}')"
wait_count "$shell_out" 2 '"reply"'
check "menu tag 6" ok "$(sim_op '{"op":"menu","tag":6}')"
wait_exit "$first"
check "the first run's status" 0 "$exit_status"
check "the task question" '{"answer":0,"buttons":["继续","取消"],"style":"warning","text":"AI 正在执行任务，退出Tavren会中断它。要继续吗？","title":"Tavren"}' \
  "$(jq -cS . "$alerts")"
check "the agent's stop, then the shell's" "device_stop_settled 0 false shell_stop_settled 0 false" \
  "$(tail -n 2 "$lifetime" | jq -r '"\(.operation) \(.exit_code) \(.forced)"' | tr '\n' ' ' | sed 's/ $//')"
check "graceful_quit reached the probe" 1 "$(count "$shell_out" '"event":{"event":"graceful_quit"}')"
check "both sockets gone" "" "$(ls -A "$runtime" 2>/dev/null)"
[ $status = 0 ] || { echo "--- first run"; cat "$work/first.out"; }

# --- second run: the registered device's agent starts with the launcher.
probe subscribe
rm -f "$shell_out"
rm -f "$cache/update-status.json"
jq --arg id "$device_id" '.routes["GET /v1/app/status/" + $id] =
  {body: {device_id: $id, projection: {run_state: "idle"}}}' "$work/control.json" >"$work/control.new"
mv "$work/control.new" "$work/control.json"
connected=$(count "$lifetime" device_connected)
start_launcher "$work/run2.out"
run2=$launcher_pid
wait_count "$lifetime" $((connected + 1)) device_connected
wait_count "$shell_out" 1 '"reply":{"status":"ready"}'
# Its background check has found 0.4.32 current before 0.4.33 is published.
wait_grep "$cache/update-status.json" '"status":"current"' 120

release 0.4.33
expect "the diagnostic check" 0 '{"reason":"","schema":"vaxo.client-update-result.v1","status":"available","version":"0.4.33"}' \
  launcher --update-diagnostic-check
rm -f "$alerts"
expect "--check-updates" 0 "" launcher --check-updates
wait_exit "$run2"
check "the running launcher's status" 0 "$exit_status"
check "graceful_quit reached the probe" 1 "$(count "$shell_out" '"event":{"event":"graceful_quit"}')"
check "its children stopped" "device_stop_settled 0 true shell_stop_settled 0 true" \
  "$(tail -n 2 "$lifetime" | jq -r '"\(.operation) \(.exit_code) \(.normal)"' | tr '\n' ' ' | sed 's/ $//')"
wait_grep "$relaunched" . 30
check "the new bundle's VaxoLauncher started" "0.4.33 0" "$(cat "$relaunched")"
check "the installed bundle" 0.4.33 "$(jq -r .version "$app/Contents/Resources/payload-manifest.json")"
check "the install question" 'Tavren更新|["现在安装","稍后"]|0|当前 0.4.32，可更新到 0.4.33' \
  "$(jq -r '"\(.title)|\(.buttons | tojson)|\(.answer)|\(.text | split("，")[0:2] | join("，"))"' "$alerts")"
check "the task gate asked the control plane" 1 "$(count "$work/control.jsonl" "/v1/app/status/$device_id")"
check "the notice after the install" "current null" "$(jq -r '"\(.status) \(.version)"' "$cache/update-status.json")"
[ $status = 0 ] || { echo "--- second run"; cat "$work/run2.out"; }
exit $status
