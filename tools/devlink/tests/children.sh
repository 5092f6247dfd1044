#!/bin/sh
# ctest: integration
# devlink children: the launcher's agent supervision and session socket with real counterparts,
# in a network and mount namespace of its own (unshare -n -m, as root) where /etc/hosts names
# them on loopback addresses: the OpenID provider (oidc-provider) at https://id.kesu.test, the
# control-plane peer at https://api.kesu.test handing its WebSocket upgrades to the device link's
# service peer, the real kesu-device-agent and the session probe as the bundle's shell, socat as
# a foreign process. Covered: a stop with no agent, the session socket's checks and replies, the
# sign-in and device authorization through the socket starting the agent, the events of a
# subscribed connection, six kills of the connected agent opening the restart breaker, an agent
# refused with 401, one closed with 1008 "same_device_active", and "client_update_required";
# the shell's starts (first, shown, again after its end, a replaced executable refused) and
# stops (graceful, by SIGTERM without a subscriber); then a second run whose menu quit stops
# the agent, then the shell, and terminates with both sockets removed.
# Skipped (exit 77) where the namespaces cannot be made or the build's anchors have no test CA.
set -u
devlink=$1
bin=$(cd "$(dirname "$devlink")" && pwd)
anchors=$(cd "$bin/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
for exe in kesu-device-agent kesu-session-probe; do
  [ -x "$bin/$exe" ] || { echo "$exe is not built beside devlink"; exit 1; }
done
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
for tool in jq node socat; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
[ -d "$peers/node_modules/oidc-provider" ] || { echo "oidc-provider is missing (scripts/install-deps)"; exit 1; }
[ -d "$peers/node_modules/ws" ] || { echo "ws is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.2 id.kesu.test\n127.0.0.3 api.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

mkfifo "$work/hold"
exec 3<>"$work/hold"
start_peer() {  # start_peer NAME COMMAND...: runs it until the test ends, waits for its port line
  name=$1
  shift
  "$@" <"$work/hold" >"$work/$name.out" 2>"$work/$name.err" 3>&- &
  pids="$pids $!"
  n=0
  until [ -s "$work/$name.out" ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n + 1)); done
  [ "$(head -n 1 "$work/$name.out")" = 443 ] ||
    { echo "FAIL: $name did not start: $(cat "$work/$name.out" "$work/$name.err")"; exit 1; }
}
start_peer idp node "$peers/oidc/provider.mjs" --host 127.0.0.2 --port 443 \
  --origin https://id.kesu.test --tls "$anchors/id.kesu.test.pem" "$anchors/id.kesu.test.key" \
  --log "$work/idp.jsonl" --redirect-port 47811 --client-id kesu-desktop-dev \
  --resource https://api.kesu.test/
echo '{"me":{"id":"user-1"}}' >"$work/control.json"
# One plan per control connection, in the order the agent runs connect: six that connect (the
# first start and five restarts), then a 401, a refusal, an update requirement.
jq -c '.control = [{}, {}, {}, {}, {}, {},
  {"refuse": {"status": 401, "content_type": "application/json"}},
  {"close": {"code": 1008, "reason": "same_device_active"}},
  {"close": {"code": 1008, "reason": "client_update_required:0.4.33"}}, {}]' \
  "$peers/service/run.json" >"$work/service.json"
start_peer control env NODE_EXTRA_CA_CERTS="$anchors/ca.pem" node "$peers/control-plane/server.mjs" \
  --host 127.0.0.3 --port 443 --tls "$anchors/api.kesu.test.pem" "$anchors/api.kesu.test.key" \
  --scenario "$work/control.json" --log "$work/control.jsonl" --idp https://id.kesu.test/oidc \
  --service "$work/service.json" --service-log "$work/service.jsonl"

printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"browser":"%s"}' \
  "$peers/browser.sh" >"$work/sim.json"
app=$work/T/VAXO.app
mkdir -p "$app/Contents/MacOS" "$work/tmp" "$work/home"
ln -s "$bin/kesu-device-agent" "$app/Contents/MacOS/kesu-device-agent"
cp "$bin/kesu-session-probe" "$app/Contents/MacOS/kesu-desktop-shell"
data=$work/data
mkfifo "$work/in"
env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
  -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" TMPDIR="$work/tmp" \
  SSL_CERT_FILE="$anchors/ca.pem" KESU_PLATFORM_SIM="$work/sim.json" BROWSER_LOG="$work/browser.log" \
  "$devlink" children --bundle "$app" --data-dir "$data" --profile "$anchors/native-login.json" \
  <"$work/in" >"$work/out" 2>"$work/err" 3>&- &
children=$!
pids="$pids $children"
exec 4>"$work/in"
say() { printf '%s\n' "$*" >&4; }
# wait_count N PATTERN: until N lines of the output match, at most 60 s.
wait_count() {
  n=0
  until [ "$(grep -c -- "$2" "$work/out")" -ge "$1" ]; do
    n=$((n + 1)); [ $n -ge 1200 ] && { fail "never $1 of '$2': $(cat "$work/out" "$work/err")"; return 1; }; sleep 0.05
  done
}
lifetime() { sed -n 's/^lifetime: //p' "$work/out"; }
ops() { lifetime | jq -r .operation; }
op_count() { ops | grep -cx "$1"; }
probe_lines() { sed -n 's/^probe: //p' "$work/out"; }
script() {  # script NAME LINES...: a probe script
  name=$1
  shift
  printf '%s\n' "$@" >"$work/$name.script"
}
request() {  # request OPERATION CONSENT: a request line of a probe script
  printf 'send {"consent":%s,"generation":0,"nonce":"$NONCE","operation":"%s"}' "$2" "$1"
}

# --- a stop with no agent ever started.
say stop-device
wait_count 1 '^lifetime: '
check "stop without agent" '{"crash_record_exists":null,"exit_code":0,"forced":false,"normal":true,"operation":"device_stop_settled","pid":0,"reason":null,"schema":"vaxo.client-lifetime.v1","terminated":true}' \
  "$(lifetime | jq -c 'del(.utc)')"

# --- the socket's checks, with no record.
script checks "$(request session false)" "$(request login true)" \
  'send {"consent":false,"generation":1.0,"nonce":"$NONCE","operation":"session"}' \
  'send {"consent":false,"generation":0,"nonce":"$NONCE","nonce":"$NONCE","operation":"session"}' \
  'send {"consent":false,"extra":1,"generation":0,"nonce":"$NONCE","operation":"session"}' \
  'length 2049' "$(request cancel_login false)"
say probe "$work/checks.script"
wait_count 1 '^probe-exit'
check "checks" '{"length":"4f000000","reply":{"account_saved":false,"expires_at":0,"generation":0,"status":"login_required"}}
{"length":"14000000","reply":{"status":"refused"}}
{"length":"14000000","reply":{"status":"refused"}}
{"length":"14000000","reply":{"status":"refused"}}
{"length":"14000000","reply":{"status":"refused"}}
{"closed":true}
{"length":"24000000","reply":{"status":"temporarily_unavailable"}}' "$(probe_lines)"
sock=$(ls "$work"/tmp/vaxo-*/VaxoSession-*.sock)
# The foreign peer is refused before anything is read, so it only listens: a request it wrote
# could meet the closed connection (EPIPE) before socat read the answer.
check "socat is refused" '00000000: 1400 0000 7b22 7374 6174 7573 223a 2272  ....{"status":"r' \
  "$(socat -t 5 -u "UNIX-CONNECT:$sock" - | xxd | head -n 1)"
# A shell executable replaced after the server started is refused, even with the right nonce.
cp "$app/Contents/MacOS/kesu-desktop-shell" "$work/probe.original"
{ cat "$work/probe.original"; printf 'x'; } >"$work/probe.changed"
cp "$work/probe.changed" "$app/Contents/MacOS/kesu-desktop-shell"
script replaced "$(request session false)"
say probe "$work/replaced.script"
wait_count 2 '^probe-exit'
check "replaced shell" '{"length":"14000000","reply":{"status":"refused"}}' "$(probe_lines | tail -n 1)"
cp "$work/probe.original" "$app/Contents/MacOS/kesu-desktop-shell"

# --- a subscribed probe, then the sign-in and the device's authorization through the socket.
script events subscribe "on-quit exit 7"
say probe "$work/events.script"
wait_count 1 'probe: {"length":"12000000","reply":{"status":"ready"}}'
script register "$(request register false)" "$(request authorize_device true)"
say probe "$work/register.script"
wait_count 3 '^probe-exit'
probe_lines | grep '"token":"<redacted>"' >"$work/register.out"
check "register" "ready <redacted> true" \
  "$(head -n 1 "$work/register.out" | jq -r '.reply | "\(.status) \(.token) \(.device_authorization_required)"')"
check "authorize" "ready true" \
  "$(sed -n 2p "$work/register.out" | jq -r '.reply | "\(.status) \(.device_id | startswith("dev-"))"')"
wait_count 1 '"operation":"device_connected"'
check "agent started and connected" "device_started device_connected" \
  "$(ops | grep -v device_stop_settled | tr '\n' ' ' | sed 's/ $//')"
check "events" true "$(probe_lines | grep -c '"event":{"event":"device_status"}' | awk '{print ($1 >= 2)}' | sed 's/1/true/')"

# --- six kills of the connected agent: five restarts, then the breaker opens.
i=1
while [ $i -le 5 ]; do
  say kill-device KILL
  wait_count $((i + 1)) '"operation":"device_connected"' || break
  i=$((i + 1))
done
say kill-device KILL
wait_count 1 '"operation":"device_restart_circuit_open"'
sleep 1
check "restarts" "6 5 6" "$(op_count device_started) $(op_count device_restarted_after_connection) $(op_count device_exited)"
check "the breaker's record" '{"exit_code":-1,"normal":false,"reason":"device_restart_circuit_open"}' \
  "$(lifetime | jq -c 'select(.operation == "device_restart_circuit_open") | {exit_code, normal, reason}')"
say status
wait_count 1 '^status '
check "status after the breaker" 'status {"device":"stopped","reason":"device_restart_circuit_open"}' \
  "$(grep '^status ' "$work/out" | tail -n 1)"

# --- 401 before connecting.
say start-device
wait_count 1 '"operation":"device_failed_before_connection"'
line=$(lifetime | grep '"operation":"device_failed_before_connection"')
check "401" '{"crash_record_exists":false,"exit_code":1,"forced":false,"normal":false,"operation":"device_failed_before_connection","reason":"invalid_device_token","schema":"vaxo.client-lifetime.v1","terminated":true}' \
  "$(printf '%s' "$line" | jq -c 'del(.pid, .utc)')"
check "ten keys in byte order" "crash_record_exists,exit_code,forced,normal,operation,pid,reason,schema,terminated,utc" \
  "$(printf '%s' "$line" | jq -r 'keys_unsorted | join(",")')"
check "401 exit recorded" "device_exited device_failed_before_connection" \
  "$(ops | tail -n 2 | tr '\n' ' ' | sed 's/ $//')"

# --- close 1008 "same_device_active": refused, never restarted.
say start-device
wait_count 1 '"operation":"device_restart_refused"'
pid=$(lifetime | jq -r 'select(.operation == "device_refused") | .pid')
check "refusal events" "device_started device_refused device_restart_refused" \
  "$(ops | tail -n 3 | tr '\n' ' ' | sed 's/ $//')"
check "refusal reason" "23 same_device_active" \
  "$(lifetime | jq -r 'select(.operation == "device_refused") | "\(.exit_code) \(.reason)"')"
check "launcher's device-error line" "{\"code\":\"link_refused\",\"pid\":$pid,\"reason\":\"same_device_active\"}" \
  "$(jq -c 'select(.code == "link_refused") | del(.utc)' "$data/client-device-errors.jsonl")"

# --- client_update_required: the flag before the exit, then no restart.
say start-device
wait_count 1 '^update-required'
wait_count 8 '"operation":"device_exited"'
flag_line=$(grep -n '^update-required' "$work/out" | cut -d: -f1)
exit_line=$(grep -n '"operation":"device_exited"' "$work/out" | tail -n 1 | cut -d: -f1)
check "update hook before the exit" true "$([ "$flag_line" -lt "$exit_line" ] && echo true)"
sleep 1
check "update exit" "device_started device_exited" "$(ops | tail -n 2 | tr '\n' ' ' | sed 's/ $//')"
check "update exit code" 0 "$(lifetime | jq -r 'select(.operation == "device_exited") | .exit_code' | tail -n 1)"

# --- the shell: started by the launcher, the probe plays kesu-desktop-shell.script and writes
# kesu-desktop-shell.out.
shell=$app/Contents/MacOS/kesu-desktop-shell
shell_lines() { cat "$shell.out" 2>/dev/null; }
wait_shell() {  # wait_shell N PATTERN: until N lines of the shell's output match, at most 30 s
  n=0
  until [ "$(shell_lines | grep -c -- "$2")" -ge "$1" ]; do
    n=$((n + 1)); [ $n -ge 600 ] && { fail "shell: never $1 of '$2': $(shell_lines)"; return 1; }; sleep 0.05
  done
}
printf 'subscribe\n' >"$shell.script"
say start-shell
wait_count 1 '^shell-started '
wait_shell 1 '"reply":{"status":"ready"}'
check "first start" "{\"arguments\":[\"--config\",\"$data/shell.json\"]}" "$(shell_lines | head -n 1)"
say start-shell
wait_count 1 '^shell-shown'
wait_shell 1 '"event":{"event":"show_chat"}'
say stop-shell
wait_count 1 '^shell-stopped '
check "graceful stop" 'shell-stopped {"exit_code":0,"exit_code_present":true,"forced":false,"reason":null,"terminated":true}' \
  "$(grep '^shell-stopped ' "$work/out" | tail -n 1)"
wait_count 1 '"operation":"shell_stop_settled"'
check "graceful stop's record" "true false" \
  "$(lifetime | jq -r 'select(.operation == "shell_stop_settled") | "\(.normal) \(.forced)"' | tail -n 1)"
# Not subscribed: SIGTERM at once; the start after an end passes --show-chat.
printf 'sleep 60000\n' >"$shell.script"
: >"$shell.out"
say start-shell
wait_count 2 '^shell-started '
wait_shell 1 arguments
check "later start" "{\"arguments\":[\"--config\",\"$data/shell.json\",\"--show-chat\"]}" "$(shell_lines | head -n 1)"
say stop-shell
wait_count 2 '^shell-stopped '
check "stop by SIGTERM" 'shell-stopped {"exit_code":-1,"exit_code_present":false,"forced":false,"reason":null,"terminated":true}' \
  "$(grep '^shell-stopped ' "$work/out" | tail -n 1)"
# A replaced shell executable is not started.
cp "$work/probe.changed" "$shell"
say start-shell
wait_count 1 '^shell-start-failed'
check "replaced shell not started" "shell-start-failed shell_binary_hash_changed 2" \
  "$(grep '^shell-start-failed' "$work/out") $(grep -c '^shell-started ' "$work/out")"
cp "$work/probe.original" "$shell"

# --- quit: the agent's stop settles, the subscribed probe ends on "graceful_quit".
say quit
exec 4>&-
wait "$children"
check "devlink's status" 0 $?
check "subscribed probe's end" "probe-exit 7" "$(grep '^probe-exit 7' "$work/out")"
check "quit" quit "$(tail -n 1 "$work/out")"
[ -z "$(ls "$work"/tmp/vaxo-*/ 2>/dev/null)" ] || fail "socket left: $(ls "$work"/tmp/vaxo-*/)"

# --- a second run: the menu's quit with the agent and the shell running.
mkfifo "$work/in2"
env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
  -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" TMPDIR="$work/tmp" \
  SSL_CERT_FILE="$anchors/ca.pem" KESU_PLATFORM_SIM="$work/sim.json" BROWSER_LOG="$work/browser.log" \
  "$devlink" children --bundle "$app" --data-dir "$data" --profile "$anchors/native-login.json" \
  <"$work/in2" >"$work/out2" 2>"$work/err2" 3>&- &
children=$!
pids="$pids $children"
exec 4>"$work/in2"
cp "$work/out" "$work/out1"
: >"$shell.out"
wait_out2() {  # wait_out2 PATTERN: until the second run's output has it, at most 60 s
  n=0
  until grep -q -- "$1" "$work/out2"; do
    n=$((n + 1)); [ $n -ge 1200 ] && { fail "second run: never '$1': $(cat "$work/out2" "$work/err2")"; return 1; }; sleep 0.05
  done
}
printf 'subscribe\n' >"$shell.script"
say start-device
wait_out2 '"operation":"device_connected"'
say start-shell
wait_shell 1 '"reply":{"status":"ready"}'
ls "$work"/tmp/vaxo-*/ >"$work/sockets"
check "both sockets while running" "VaxoSession reopen.sock" \
  "$(LC_ALL=C sort "$work/sockets" | sed 's/VaxoSession-.*/VaxoSession/' | tr '\n' ' ' | sed 's/ $//')"
say stop-worker quit
wait "$children"
check "quit's status" 0 $?
exec 4>&-
check "quit order" "device_stop_settled 0 true shell_stop_settled 0 true" \
  "$(tail -n 2 "$data/client-lifetime-events.jsonl" | jq -r '"\(.operation) \(.exit_code) \(.normal)"' | tr '\n' ' ' | sed 's/ $//')"
check "graceful_quit reached the shell" 1 "$(shell_lines | grep -c '"event":{"event":"graceful_quit"}')"
[ -z "$(ls "$work"/tmp/vaxo-*/ 2>/dev/null)" ] || fail "sockets left after the quit: $(ls "$work"/tmp/vaxo-*/)"
[ $status = 0 ] || { echo "--- output"; cat "$work/out1" "$work/err" "$work/out2" "$work/err2"; }
# KESU_CHILDREN_OUTPUT names a file that gets devlink's whole output, to read after the run.
[ -z "${KESU_CHILDREN_OUTPUT:-}" ] || cp "$work/out" "$KESU_CHILDREN_OUTPUT"
exit $status
