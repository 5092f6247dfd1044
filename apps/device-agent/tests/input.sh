#!/bin/sh
# ctest: integration
# Actions from the loopback service peer (tools/peers/service, Node) through the agent's input
# worker on the platform stand-in: receipts and the events posted, the capture-source and
# client-window pre-flights, a far expiry, a process without accessibility, and the local
# emergency hotkeys (start lines, status file, the stop shortcut from the user and not from the
# kernel's own keys, stepping aside while the shell holds the capture lock).
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
command -v socat >/dev/null && command -v jq >/dev/null && command -v flock >/dev/null ||
  { echo "SKIP: socat, jq or flock missing"; exit 77; }
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
mkfifo "$work/hold"
exec 3<>"$work/hold"

# agent NAME WINDOWS EXTRA: starts the agent against peer NAME on one 1280 x 800 display with
# these windows, its own socket and event log; sets $agent_pid and $home.
agent() {
  printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1280,800],"mode":[1280,800]}],"pointer":[640,400],"frontmost":{"pid":501,"name":"Editor"},"windows":%s,"socket":"%s","event_log":"%s"%s}' \
    "$2" "$work/$1.sock" "$work/$1.events" "$3" >"$work/$1.display.json"
  printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"d1"}' "$port" >"$work/$1.dev.json"
  home=$(mktemp -d -p "$work")
  KESU_PLATFORM_SIM="$work/$1.display.json" KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" \
    --config "$work/$1.dev.json" --allow-loopback-development --start user \
    <&3 >"$work/$1.out" 2>"$work/$1.err" &
  agent_pid=$!
  pids="$pids $agent_pid"
}
receipts() { jq -c 'select(.event=="receipt") | .receipt | [.outcome, .code, .entered_input]' "$1"; }
send() { echo "$2" | socat - "UNIX-CONNECT:$work/$1.sock" >/dev/null; }
same() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }

# A process of the client's own folder owns the window under (700, 450).
"$(dirname "$agent")/devlink" input <"$work/hold" >/dev/null 2>&1 &
own=$!
pids="$pids $own"

# --- receipts, events, pre-flights, the kernel's own shortcut keys, the stop shortcut ---------
peer run '{"fence":7,"welcome":{"frames_held":false},"actions":[
 {"action":{"type":"click_at","x":100,"y":80}},
 {"action":{"type":"type_text","text":"hello"}},
 {"action":{"type":"click_at","x":100,"y":80},"expected_source_id":"device:0000000000000000000000000000000000000000000000000000000000000000"},
 {"action":{"type":"click_at","x":700,"y":450}},
 {"action":{"type":"press_modified_key","modifiers":["control","alt"],"key":"escape"}},
 {"action":{"type":"move_to","x":30,"y":40},"expires_at_100ns":"9223372036854775808"}]}'
agent run "[{\"pid\":$own,\"number\":5,\"name\":\"orb\",\"bounds\":[600,400,200,100]},{\"pid\":501,\"number\":77,\"name\":\"notes.txt\",\"bounds\":[0,0,1280,800]}]" ''
wait_grep "$work/run.err" '^device-agent connected'
n=0
until [ "$(receipts "$work/run.log" | wc -l)" -ge 6 ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n + 1)); done
same receipts "$(receipts "$work/run.log")" '["executed","os_call_completed",true]
["executed","os_call_completed",true]
["rejected","capture_source_changed",false]
["rejected","input:blocked_by_client_window",false]
["executed","os_call_completed",true]
["executed","os_call_completed",true]'
same first_events "$(head -5 "$work/run.events" | jq -c '[.type, .button // .keycode, .click_state // .unicode // .flags]')" \
  '[5,0,0]
[1,0,1]
[2,0,1]
[10,0,"hello"]
[11,0,"hello"]'
grep -qxF 'device-agent action failed: code=input:blocked_by_client_window entered_input=false requested=Some((700, 450))' "$work/run.err" ||
  fail "no blocked line: $(cat "$work/run.err")"
grep -qxF 'local emergency pause/resume: F8' "$work/run.err" || fail "no pause line"
grep -qxF 'local emergency stop: Ctrl+Option+Escape' "$work/run.err" || fail "no stop line"
profile="$home/.local/share/Vaxo2/d1"
same status "$(jq -c '[.pause, .stop]' "$profile/hotkeys-status.json")" '["registered","registered"]'
# The kernel typed Control+Option+Escape above and the agent still runs.
kill -0 "$agent_pid" 2>/dev/null || fail "the kernel's own keys stopped the agent"
grep -q 'stop shortcut pressed' "$work/run.err" && fail "the kernel's keys fired the stop shortcut"
# The shell records a new shortcut: the agent steps aside. The lock is taken as the shell takes
# it: the agent's probe may find the new file not yet locked and remove it as a leftover, so after
# locking, the path must still name the locked file, else try again. It is held until the agent
# has said so, however long a loaded machine takes to notice.
(
  lock="$profile/hotkeys-capture.lock"
  while :; do
    exec 4>>"$lock"
    flock 4
    [ "$(stat -L -c %d:%i /proc/self/fd/4)" = "$(stat -c %d:%i "$lock" 2>/dev/null)" ] && break
    exec 4>&-
  done
  touch "$work/held"
  until [ -e "$work/recorded" ]; do sleep 0.05; done
) &
locker=$!
until [ -e "$work/held" ] || ! kill -0 "$locker" 2>/dev/null; do sleep 0.02; done
touch "$profile/poke"
wait_grep "$work/run.err" '^local controls released while Settings records a new shortcut$'
touch "$work/recorded"
wait "$locker"
wait_grep "$work/run.err" '^local controls applied: pause F8 (Registered), stop Ctrl+Option+Escape (Registered)$'
send run '{"op":"key","code":53,"flags":786432}'
wait "$agent_pid"
same stop_exit "$?" 0
same stop_lines "$(grep -E 'stop shortcut|quit' "$work/run.err")" 'device-agent stop shortcut pressed: Ctrl+Option+Escape
device-agent quit: stop_hotkey'

# --- without accessibility the kernel posts nothing: input_rejected -----------------------------
peer untrusted '{"fence":7,"welcome":{"frames_held":false},"actions":[{"action":{"type":"click_at","x":10,"y":10}}]}'
agent untrusted '[]' ',"accessibility":false'
n=0
until [ "$(receipts "$work/untrusted.log" | wc -l)" -ge 1 ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n + 1)); done
same untrusted "$(receipts "$work/untrusted.log")" '["rejected","input_rejected",false]'
grep -qxF 'device-agent action failed: code=input_rejected entered_input=false requested=Some((10, 10))' "$work/untrusted.err" ||
  fail "no failed line: $(cat "$work/untrusted.err")"
[ -s "$work/untrusted.events" ] && fail "events posted without accessibility"
kill "$agent_pid"

exit $status
