#!/bin/sh
# ctest: integration
# Remote control inside the agent, end to end: the agent with the sim capture against the
# loopback service peer (a Welcome with remote_relay_supported, the pairing mint, the rendezvous,
# remote_projection and remote_reconnect_requested sent by POST /control/send), `devlink
# remote-config` playing the desktop shell and the Node mobile peer (tools/peers/remote-peer.mjs
# mobile) with its own crypto and JPEG decoder. One run per main path: a pairing approved, frames,
# a projection and a task; a paired peer reconnecting and superseding its session; requests that
# open nothing; the connect stage's refusals; the handshake's refusals; the supervisor's reasons
# (peer removed, epoch raised, configuration unusable, plugin removed, local stop); a Welcome
# without relay support; a transport probe.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
devlink=$(dirname "$agent")/devlink
[ -d "$root/tools/peers/node_modules/ws" ] && [ -d "$root/tools/peers/node_modules/jpeg-js" ] ||
  { echo "SKIP: npm ws and jpeg-js not installed (scripts/install-deps)"; exit 77; }
command -v curl >/dev/null && command -v jq >/dev/null || { echo "SKIP: curl or jq missing"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
cleanup() {
  exec 3>&- 2>/dev/null
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
export HOME="$work/home"
data="$HOME/.local/share/Vaxo2"
keys="$HOME/.local/share/kesu-keychain"
device=d1
profile="$data/$device"
plugin="$data/plugins/vaxo.remote-control"
manifest='{"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}}'
token=
nonce=nonce-0123456789abcdef

state() { jq -r .relay_state "$profile/remote-control.status.json" 2>/dev/null; }
# wait_state STATE [SECONDS]: until the status file shows it.
wait_state() {
  n=0
  limit=$(( ${2:-30} * 20 ))
  until [ "$(state)" = "$1" ]; do
    n=$((n + 1)); [ $n -ge $limit ] && { fail "status never $1 (is $(state))"; return 1; }; sleep 0.05
  done
}
config() { "$devlink" remote-config "$profile" $device "$@" >/dev/null || fail "remote-config $*"; }
peer_record() { "$devlink" remote-config "$profile" $device show | jq -c ".paired_peers[] | select(.peer_id == \"$1\")"; }
install_plugin() { mkdir -p "$plugin" && printf '%s' "$manifest" >"$plugin/vaxo-plugin.json"; }
service() {  # service NAME SCENARIO-JSON: sets $port
  printf '%s' "$2" >"$work/$1.scenario.json"
  node "$root/tools/peers/service/service.mjs" --port 0 --scenario "$work/$1.scenario.json" \
    --log "$work/$1.log" </dev/null >"$work/$1.service" 2>&1 3>&- &
  pids="$pids $!"
  wait_grep "$work/$1.service" '^listening ' || exit 1
  port=$(sed -n 's/^listening //p' "$work/$1.service")
  log="$work/$1.log"
}
start_agent() {  # start_agent NAME [OPTIONS]: standard input through fd 3
  name=$1
  shift
  printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"%s"}' "$port" $device >"$work/dev.json"
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  KESU_DEVICE_TOKEN=tok "$agent" --config "$work/dev.json" --allow-loopback-development "$@" \
    <"$work/$name.in" >/dev/null 2>"$work/$name.err" &
  agent_pid=$!
  pids="$pids $agent_pid"
  exec 3>"$work/$name.in"
  wait_grep "$work/$name.err" '^device-agent connected' || { cat "$work/$name.err"; exit 1; }
}
send() { curl -s --data "$1" "http://127.0.0.1:$port/control/send" >/dev/null || fail "send $1"; }
reconnect_request() {  # reconnect_request SESSION PEER NONCE
  send "{\"type\":\"remote_reconnect_requested\",\"session_id\":\"$1\",\"peer_id\":\"$2\",\"reconnect_nonce\":\"$3\"}"
}
mobile() {  # mobile NAME SCRIPT-JSON OPTIONS...: its lines in $work/NAME.mobile
  m=$1
  printf '%s' "$2" >"$work/$m.json"
  shift 2
  node "$root/tools/peers/remote-peer.mjs" mobile --url "ws://127.0.0.1:$port" --peer-id phone-1 \
    --label "${label:-My phone}" --script "$work/$m.json" "$@" </dev/null >"$work/$m.mobile" 2>&1 3>&- &
  pids="$pids $!"
}
stay='[{"wait_for":"ready","timeout_ms":30000},{"wait_for":"frame_jpeg"},{"wait_ms":120000}]'
# back SESSION NAME: phone-1 comes back on a new session; waits until frames flow again.
back() {
  reconnect_request "$1" phone-1 $nonce
  mobile "$2" "$stay" --reconnect "$token" --session "$1" --nonce $nonce
  wait_grep "$work/$2.mobile" '"type":"frame_jpeg"' 30
}
revoked_with() { wait_grep "$work/$1.mobile" "{\"type\":\"revoked\",\"reason\":\"$2\"}" "${3:-30}"; }

mkdir -p "$profile" && chmod 700 "$data" "$profile"
install_plugin
config enable

# --- pairing: ready, the request within a tick, approve, frames, projection, task ---------------
service main '{"welcome":{"remote_relay_supported":true}}'
start_agent main --start user
wait_state ready
pair_at=$(now_ms)
config pair
written_at=$(now_ms)
wait_grep "$log" '"event":"mint"' 30
mint_at=$(jq -r 'select(.event == "mint") | .at_ms' "$log" | head -1)
# The request is seen at the next 150 ms tick: the mint comes after it, and long before anything
# but that tick could have brought it (ten seconds of room for a loaded machine). The request
# stands once the command that writes it has ended, however long a loaded machine took to run it.
[ "$mint_at" -ge "$pair_at" ] || fail "the mint came $((pair_at - mint_at)) ms before the request"
[ $((mint_at - written_at)) -lt 10150 ] ||
  fail "the mint came $((mint_at - written_at)) ms after the request was written ($((written_at - pair_at)) ms to write it)"
wait_state waiting_for_peer
cp "$profile/remote-control.ticket.sealed" "$work/ticket"
mobile a '[{"wait_for":"ready","timeout_ms":30000},{"wait_for":"frame_jpeg"},
  {"wait_for":{"type":"projection","response":"hello from the service"}},
  {"send":{"type":"task_submit","content":"open the mail"}},{"wait_ms":120000}]' \
  --ticket "$work/ticket" --keys "$keys"
wait_state awaiting_sas
session=$(jq -r .pending_sas.session_id "$profile/remote-control.status.json")
config decide "$session" approve task_dispatcher
wait_grep "$work/a.mobile" '"type":"ready"'
wait_state connected
token=$(grep '"type":"ready"' "$work/a.mobile" | jq -r .paired_token)
wait_grep "$work/a.mobile" '"type":"frame_jpeg"'
check "frame size" "1280" "$(grep '"type":"frame_jpeg"' "$work/a.mobile" | head -1 | jq -r '.decoded | split("x")[0]')"
send '{"type":"remote_projection","projection":{"server_seq":1,"run_state":"running","request_stage":"thinking","response":"hello from the service"}}'
wait_grep "$work/a.mobile" '"response":"hello from the service"'
wait_grep "$log" 'remote_task_submit'
check "task at the service" "open the mail phone-1" \
  "$(jq -r 'select(.event == "message" and .channel == "control") | .text' "$log" |
     grep remote_task_submit | head -1 | jq -r '"\(.content) \(.peer_id)"')"

# --- the peer comes back: the old session is superseded, the record refreshed ----------------
before=$(peer_record phone-1)
label="Renamed phone"
back recon-1 b
label=
revoked_with a superseded_by_reconnect
check "first line after open" '{"event":"server_hello"}' "$(grep -A1 '^{"event":"open"}' "$work/b.mobile" | sed -n 2p)"
ready=$(grep '"type":"ready"' "$work/b.mobile")
check "ready members" "device_id device_slug peer_id tier type" "$(printf '%s' "$ready" | jq -r 'keys | join(" ")')"
check "ready device" "$device" "$(printf '%s' "$ready" | jq -r .device_id)"
after=$(peer_record phone-1)
check "label" "Renamed phone" "$(printf '%s' "$after" | jq -r .label)"
[ "$(printf '%s' "$after" | jq .last_seen_ms)" -gt "$(printf '%s' "$before" | jq .last_seen_ms)" ] ||
  fail "last_seen_ms did not move: $before / $after"
check "created and tier" "$(printf '%s' "$before" | jq -c '[.created_at_ms, .tier]')" \
  "$(printf '%s' "$after" | jq -c '[.created_at_ms, .tier]')"

# --- requests that open nothing ----------------------------------------------------------------
reconnect_request recon-short phone-1 0123456789abcde
reconnect_request recon-unpaired phone-9 $nonce
sleep 1
check "rendezvous connections of refused requests" "" \
  "$(jq -r 'select(.event == "connection" and .channel == "remote") | .session' "$log" | grep -e recon-short -e recon-unpaired)"

# --- the supervisor: peer removed, epoch raised -------------------------------------------------
config remove-peer phone-1
revoked_with b peer_revoked
wait_state ready
echo "$token" | "$devlink" remote-config "$profile" $device record-peer phone-1 Phone task_dispatcher s0 >/dev/null
back recon-2 c
config pair
wait_grep "$log" '"event":"mint","index":1' 30
n=0; until [ -f "$profile/remote-control.ticket.sealed" ] || [ $n -ge 600 ]; do n=$((n + 1)); sleep 0.05; done
config epoch
revoked_with c revoked_by_desktop
wait_state ready
check "ticket files after the epoch" "" "$(ls "$profile" | grep -e ticket -e remote-pair-ticket)"
check "epoch in the status" 1 "$(jq .revocation_epoch "$profile/remote-control.status.json")"

# --- a configuration that no longer opens, then the plugin removed ------------------------------
back recon-3 d
cp "$profile/remote-control.config.sealed" "$work/config.saved"
printf 'not sealed' >"$work/junk" && mv "$work/junk" "$profile/remote-control.config.sealed"
revoked_with d remote_disabled
wait_state idle
check "enabled with an unusable configuration" false "$(jq .enabled "$profile/remote-control.status.json")"
cp "$work/config.saved" "$work/config.back" && mv "$work/config.back" "$profile/remote-control.config.sealed"
wait_state ready
back recon-4 e
rm -rf "$plugin"
revoked_with e plugin_uninstalled
status_files() { ls "$profile" | grep -e remote-control.status -e remote-control-status; }
n=0; until [ -z "$(status_files)" ] || [ $n -ge 600 ]; do n=$((n + 1)); sleep 0.05; done
check "status files without the plugin" "" "$(status_files)"
install_plugin
wait_state ready

# --- stop on standard input while a session runs -----------------------------------------------
back recon-5 f
echo stop >&3
wait "$agent_pid"
rc=$?
check "exit status" 0 $rc
revoked_with f local_emergency_stop
check "last line" "device-agent quit: launcher_stop" "$(tail -1 "$work/main.err")"
check "status after the stop" "false idle" "$(jq -r '"\(.enabled) \(.relay_state)"' "$profile/remote-control.status.json")"
exec 3>&-

# --- the connect stage: a final refusal, then 500s until the deadline; the handshake's refusals ---
# The stored pairing request starts a pairing in the first active cycle: its mint is refused.
service refusals '{"welcome":{"remote_relay_supported":true},"pair":[{"status":302}],"remote":[{"refuse":{"status":404,"content_type":"application/json"}},
  {"refuse":{"status":500}},{"refuse":{"status":500}},{"refuse":{"status":500}},{"refuse":{"status":500}},
  {"refuse":{"status":500}},{"refuse":{"status":500}},{"refuse":{"status":500}},{"refuse":{"status":500}},
  {"refuse":{"status":500}},{"refuse":{"status":500}},{}]}'
start_agent refusals
wait_state ready
reconnect_request recon-404 phone-1 $nonce
wait_grep "$log" '"session":"recon-404"' 30
sleep 1.5  # a retry would have come 250 ms after the refusal
check "attempts after a 404" 1 "$(jq -r 'select(.event == "connection" and .role == "desktop") | .session' "$log" | grep -c recon-404)"
reconnect_request recon-500 phone-1 $nonce
wait_grep "$log" '"session":"recon-500"' 30
# The attempts end 20 s after the request came, which was before the first attempt.
first=$(jq -r 'select(.event == "connection" and .role == "desktop" and .session == "recon-500") | .at_ms' "$log" | head -1)
while [ "$(now_ms)" -lt $((first + 20500)) ]; do sleep 0.1; done
attempts=$(jq -r 'select(.event == "connection" and .role == "desktop" and .session == "recon-500") | .at_ms' "$log")
last=$(printf '%s\n' "$attempts" | tail -1)
# What the agent promises, with room only on the far side, where a loaded machine is late: after
# each failed attempt it waits 250, 750, 1500, then 3000 ms (each gap at least its wait, and at
# most two seconds more), and it goes on until the next wait would end past the 20 s, which began
# before the first attempt came: so no attempt 20 s after the first, and the last one came less
# than a wait and those two seconds before the 20 s were up. How many attempts fit in between
# depends on how long each took, which this machine decides.
gaps=$(printf '%s\n' "$attempts" | awk 'NR > 1 { printf "%d ", $1 - last } { last = $1 }')
printf '%s\n' "$gaps" | awk '{
  split("250 750 1500", wait, " ")
  for (i = 1; i <= NF; i++) {
    w = i <= 3 ? wait[i] : 3000
    if ($i < w - 20 || $i > w + 2000) exit 1
  }
}' || fail "gaps between attempts (ms): $gaps"
[ $((last - first)) -lt 20000 ] || fail "attempts went on for $((last - first)) ms"
if [ $((first + 20000 - last)) -gt 5000 ]; then
  # What else happened meanwhile: a control link lost and opened again ends every remote task.
  fail "the attempts stopped $((first + 20000 - last)) ms before the 20 s were up (gaps: $gaps); other connections (channel, index, ms after the first attempt): $(jq -c --argjson first "$first" 'select(.event == "connection" and .channel != "remote") | [.channel, .index, .at_ms - $first]' "$log" | tr '\n' ' '); the agent said: $(tail -5 "$work/refusals.err" | tr '\n' '|')"
fi
reconnect_request recon-ping phone-1 $nonce
mobile g '[{"wait_ms":10000}]' --reconnect "$token" --session recon-ping --nonce $nonce --first ping
revoked_with g expected_hello 10
reconnect_request recon-token phone-1 $nonce
mobile h '[{"wait_ms":10000}]' --reconnect "$token" --session recon-token --nonce $nonce --token wrong-token
revoked_with h paired_token_invalid 10
echo stop >&3
wait "$agent_pid"
exec 3>&-

# --- a Welcome without relay support; a transport probe -----------------------------------------
printf '%s' '{"relay_state":"left alone"}' >"$profile/remote-control.status.json"
before=$(ls -l --time-style=full-iso "$profile"/remote-control*)
service norelay '{"welcome":{"remote_relay_supported":false}}'
start_agent norelay
sleep 1
check "files without relay support" "$before" "$(ls -l --time-style=full-iso "$profile"/remote-control*)"
echo stop >&3
wait "$agent_pid"
exec 3>&-
rm -f "$profile/remote-control.status.json"
service probe '{"welcome":{"remote_relay_supported":true}}'
printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"%s"}' "$port" $device >"$work/dev.json"
KESU_DEVICE_TOKEN=tok "$agent" --config "$work/dev.json" --allow-loopback-development \
  --transport-probe --probe-seconds 1 </dev/null >/dev/null 2>&1 3>&-
check "status file after a transport probe" "" "$(ls "$profile" | grep -e remote-control.status -e remote-control-status)"
[ -n "${KEEP:-}" ] && cp -r "$work" /tmp/rc4/work
exit $status
