#!/bin/sh
# ctest: integration
# kesu-device-agent against the loopback service peer (tools/peers/service, Node): connecting,
# console pause and stop, waiting for the service and re-attaching with the resume fence, the
# service's refusals and ends, signals, the token's removal from the environment, the escaped
# profile folder and the transport probe. The stand-in display of libs/platform/sim serves the
# capture.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
# The local emergency hotkeys announce themselves before anything else.
hotkey_lines="local emergency pause/resume: F8
local emergency stop: Ctrl+Option+Escape"
# A standard input that is not a terminal and never ends while this script holds it open.
mkfifo "$work/hold"
exec 3<>"$work/hold"

# An agent started in the background opens its standard error a moment later: each such run
# writes a file of its own, so that a wait never reads an earlier run's lines.
# wait_line FILE TEXT: until the file holds the line, at most 20 s.
wait_line() {
  n=0
  until grep -qxF "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 400 ] && { fail "never saw '$2' in $1: $(cat "$1")"; return 1; }; sleep 0.05
  done
}
# messages LOG CHANNEL: the texts the agent sent on a channel, one per line.
messages() { jq -r "select(.event==\"message\" and .channel==\"$2\") | .text" "$1"; }
same() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }

# --- connected, console pause, console stop ---------------------------------------------------
peer connect '{"fence":7}'
config "$work/dev.json" "$port" d1
home=$(mktemp -d -p "$work")
mkfifo "$work/console"
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/dev.json" \
  --allow-loopback-development --start user <"$work/console" >"$work/out" 2>"$work/err" 3>&- &
agent_pid=$!
exec 4>"$work/console"
wait_line "$work/err" "device-agent connected; local commands: pause, resume, stop"
# The agent sends the current state only: the pause waits until the first state has gone.
wait_grep "$work/connect.log" '"paused\\":false'
echo pause >&4
wait_grep "$work/connect.log" '"paused\\":true'
printf '\nstop\n' >&4
exec 4>&-
wait "$agent_pid"
same "console stop: exit" $? 0
same "console stop: lines" "$(cat "$work/err")" "$hotkey_lines
device-agent connected; local commands: pause, resume, stop
device-agent quit: launcher_stop"
same "console stop: standard output" "$(cat "$work/out")" ""
log=$work/connect.log
same "authorization" "$(jq -r 'select(.event=="connection") | .channel + " " + .authorization' "$log" | sort)" \
  "control Bearer tok
frames Bearer tok
relay Bearer tok"
hello_re='^\{"protocol_version":4,"capabilities":\{"platform":"macos","architecture":"x86_64","client_version":"0\.4\.32","rgba_frames":true,"mechanical_input":true,"native_temporal_capture":true\},"tenant_id":"t1","device_id":"d1","session_id":"[0-9a-f]{32}","client_clock_id":"[0-9a-f]{32}","start":"user"\}$'
messages "$log" control | head -1 | grep -Eq "$hello_re" || fail "control Hello: $(messages "$log" control | head -1)"
same "frames Hello" "$(messages "$log" frames)" "$(messages "$log" control | head -1)"
same "control messages" "$(messages "$log" control | tail -n +2)" '{"type":"paused","paused":false}
{"type":"paused","paused":true}
{"type":"user_quit"}'
same "polite close" "$(jq -r 'select(.event=="close" and .channel=="control") | .code' "$log")" 1005
same "quit record" "$(jq -r .code "$home/.local/share/Vaxo2/d1/client-device-errors.jsonl")" \
  launcher_stop
kill "$peer_pid"

# --- the service's messages and their answers ---------------------------------------------------
# They go once the agent's first state has come, so that it is the first answer on any machine.
first='"when":{"message":{"type":"paused"}}'
peer answers '{"fence":7,"control":[{"after":[
  {'"$first"',"at_ms":100,"send":{"type":"ping"}},
  {'"$first"',"at_ms":200,"send":{"type":"app_call","call":{"call_id":5,"tool":"x__y","arguments":{}}}},
  {'"$first"',"at_ms":300,"send":{"type":"pause"}},
  {'"$first"',"at_ms":400,"send":{"type":"resume"}},
  {'"$first"',"at_ms":500,"send":{"type":"temporal_cancel","request_id":"r1"}},
  {'"$first"',"at_ms":600,"ping":"x"}]}]}'
config "$work/answers.json" "$port" d1
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/answers.json" \
  --allow-loopback-development <"$work/console" >/dev/null 2>"$work/err" 3>&- &
agent_pid=$!
exec 4>"$work/console"
wait_grep "$work/answers.log" 'temporal_cancelled'
wait_grep "$work/answers.log" '"event":"pong"'
echo stop >&4
exec 4>&-
wait "$agent_pid"
same "answers: exit" $? 0
same "answers" "$(messages "$work/answers.log" control | tail -n +2)" '{"type":"paused","paused":false}
{"type":"pong"}
{"type":"app_result","result":{"call_id":5,"ok":false,"content":{"error":"no_application_connected"}}}
{"type":"paused","paused":true}
{"type":"paused","paused":true}
{"type":"paused","paused":false}
{"type":"paused","paused":false}
{"type":"temporal_cancelled","request_id":"r1"}
{"type":"user_quit"}'
same "pong to the peer's ping" "$(jq -r 'select(.event=="pong") | .payload' "$work/answers.log")" x
kill "$peer_pid"

# --- waiting for the service, losing the link, resuming with the fence ---------------------------
p=$(free_port)
config "$work/wait.json" "$p" d1
home=$(mktemp -d -p "$work")
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/wait.json" \
  --allow-loopback-development --start user <"$work/hold" >/dev/null 2>"$work/wait.err" 3>&- &
agent_pid=$!
pids="$pids $agent_pid"
wait_line "$work/wait.err" "device-agent waiting for the service: connect_failed"
sleep 1
# The service drops the control connection (no close frame), refuses while it restarts, and
# comes back on the same port with the same fence.
peer first '{"fence":7,"control":[{"after":[{"at_ms":1000,"drop":true}]},
  {"refuse":{"status":503,"content_type":"application/json"}}]}' "$p"
wait_line "$work/wait.err" "device-agent link lost: link_disconnected"
kill "$peer_pid"
wait "$peer_pid" 2>/dev/null
peer again '{"fence":7}' "$p"
wait_line "$work/wait.err" "device-agent link resumed"
kill -TERM "$agent_pid"
wait "$agent_pid"
same "resume: exit" $? 0
same "resume: lines" "$(cat "$work/wait.err")" "$hotkey_lines
device-agent waiting for the service: connect_failed
device-agent reached the service
device-agent connected; local commands: pause, resume, stop
device-agent link lost: link_disconnected
device-agent link resumed
device-agent quit: launcher_stop"
resumed=$(messages "$work/again.log" control | head -1)
case "$resumed" in
  *'"start":"user","resume":{"fence":7}}') ;;
  *) fail "resumed Hello: $resumed" ;;
esac
same "same session" "$(echo "$resumed" | jq -r .session_id)" \
  "$(messages "$work/first.log" control | head -1 | jq -r .session_id)"
same "waiting record" "$(jq -c '[.code, .detail]' "$home/.local/share/Vaxo2/d1/client-device-errors.jsonl")" \
  '["waiting_for_service","connect_failed"]
["launcher_stop",null]'
kill "$peer_pid"

# --- the service ends the run: refusals, closes and bad answers ----------------------------------
# ending NAME SCENARIO EXIT CODE: the run ends at once with "device-agent stopped: CODE".
ending() {
  peer "$1" "$2"
  config "$work/$1.json" "$port" d1
  home=$(mktemp -d -p "$work")
  KESU_DEVICE_TOKEN=tok HOME="$home" timeout 30 "$agent" --config "$work/$1.json" \
    --allow-loopback-development </dev/null >/dev/null 2>"$work/err"
  rc=$?
  last=$(tail -1 "$work/err")
  [ "$rc" = "$3" ] && [ "$last" = "device-agent stopped: $4" ] || fail "$1: rc=$rc, '$last'"
  kill "$peer_pid"
}
ending refused '{"control":[{"close":{"code":1008,"reason":"same_device_active"}}]}' 23 link_refused
same "refusal record" "$(cat "$home/.local/share/Vaxo2/d1/client-device-errors.jsonl")" \
  '{"close_code":1008,"code":"link_refused","reason":"same_device_active"}'
ending update '{"control":[{"close":{"code":1008,"reason":"client_update_required:0.4.33"}}]}' \
  0 client_update_required
ending unauthorized '{"control":[{"refuse":{"status":401,"content_type":"application/json"}}]}' \
  1 invalid_device_token
ending release '{"control":[{"refuse":{"status":403}}]}' 1 release_not_available
ending version '{"control":[{"welcome":{"protocol_version":3}}]}' 1 invalid_session_welcome
ending no_fence '{"control":[{"welcome":{"fence":null}}]}' 1 invalid_protocol_message
ending lanes '{"frames":[{"welcome":{"frame_lanes":4}}]}' 1 frame_capability_mismatch
ending fences '{"frames":[{"welcome":{"fence":8}}]}' 1 channel_fence_mismatch
ending resume_refused \
  '{"control":[{"after":[{"at_ms":800,"drop":true}]},{"welcome":{"fence":8}}]}' \
  1 link_resume_refused
ending garbage '{"control":[{"after":[{"at_ms":500,"send_text":"{\"type\":\"nope\"}"}]}]}' \
  1 invalid_protocol_message
ending frames_refused \
  '{"frames":[{"after":[{"at_ms":500,"close":{"code":1008,"reason":"account_device_active"}}]}]}' \
  23 link_refused
ending stray_ack \
  '{"frames":[{"after":[{"at_ms":500,"send":{"type":"keyframe_required"}}]}]}' \
  1 invalid_frame_acknowledgement

# --- signals under the launcher, the token, the profile folder of "../x" ------------------------
peer signals '{"fence":7}'
config "$work/signals.json" "$port" ../x
home=$(mktemp -d -p "$work")
KESU_DEVICE_TOKEN=tok-secret-9 HOME="$home" "$agent" --config "$work/signals.json" \
  --allow-loopback-development <"$work/hold" >/dev/null 2>"$work/signals.err" 3>&- &
agent_pid=$!
pids="$pids $agent_pid"
wait_line "$work/signals.err" "device-agent connected; local commands: pause, resume, stop"
if tr '\0' '\n' <"/proc/$agent_pid/environ" | grep -q -e KESU_DEVICE_TOKEN -e tok-secret-9; then
  fail "the token is still in /proc/$agent_pid/environ"
fi
for i in 1 2 3; do
  kill -INT "$agent_pid"
  n=0
  until [ "$(grep -c 'ignored a console interrupt' "$work/signals.err")" = "$i" ] || [ $n -ge 200 ]; do
    n=$((n + 1)); sleep 0.05
  done
done
kill -0 "$agent_pid" 2>/dev/null || fail "SIGINT under the launcher stopped the agent"
kill -TERM "$agent_pid"
wait "$agent_pid"
same "signals: exit" $? 0
same "signals: lines" "$(cat "$work/signals.err")" "$hotkey_lines
device-agent connected; local commands: pause, resume, stop
device-agent ignored a console interrupt: the launcher owns this device
device-agent ignored a console interrupt: the launcher owns this device
device-agent ignored a console interrupt: the launcher owns this device
device-agent quit: launcher_stop"
same "signals: records" "$(jq -r .code "$home/.local/share/Vaxo2/..%2Fx/client-device-errors.jsonl")" \
  "console_interrupt_ignored
console_interrupt_ignored
console_interrupt_ignored
launcher_stop"
same "only the escaped folder" "$(cd "$home" && find . -mindepth 1 | sort)" "./.local
./.local/share
./.local/share/Vaxo2
./.local/share/Vaxo2/..%2Fx
./.local/share/Vaxo2/..%2Fx/client-device-errors.jsonl
./.local/share/Vaxo2/..%2Fx/hotkeys-status.json"
kill "$peer_pid"

# --- a transport probe without acknowledged frames ------------------------------------------------
peer probe '{"fence":7}'
config "$work/probe.json" "$port" d1
home=$(mktemp -d -p "$work")
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/probe.json" --allow-loopback-development \
  --transport-probe --probe-seconds 2 </dev/null >"$work/out" 2>"$work/err"
same "probe: exit" $? 1
same "probe: result" "$(jq -c '[.probe, .result, .model_calls, .input_executor_initialized, .stats.acknowledged_frames]' "$work/out")" \
  '["loopback_wgc_transport","failed",0,false,0]'
same "probe: lines" "$(cat "$work/err")" "device-agent connected; local commands: pause, resume, stop
device-agent stopped: probe_no_acknowledged_frames"
same "probe: no files" "$(find "$home" -mindepth 1)" ""
kill "$peer_pid"

exit $status
