#!/bin/sh
# ctest: integration
# The agent on an X server of the test's own (Xvfb with xclock) against the loopback service
# peer: frames flow, an action that presses Ctrl+Alt+Escape is typed without stopping the agent
# (the key tap knows the agent's own presses), and the same keys from another client
# (xdotool) stop it with "device-agent quit: stop_hotkey".
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
service="$root/tools/peers/service/service.mjs"
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
for tool in Xvfb xclock xdotool jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME KESU_PLATFORM_SIM
. "$root/tools/devlink/tests/lib/common.sh"


start_xvfb 1920x1080x24
pids="$pids $xvfb_pid"
xclock -update 1 >/dev/null 2>&1 &
pids="$pids $!"

printf '%s' '{"fence":1,"welcome":{"frames_held":false},"actions":[
 {"action":{"type":"press_modified_key","modifiers":["control","alt"],"key":"escape"}},
 {"action":{"type":"type_text","text":"hi"}}]}' >"$work/scenario.json"
node "$service" --port 0 --scenario "$work/scenario.json" --log "$work/peer.log" \
  </dev/null >"$work/peer.out" 2>&1 &
pids="$pids $!"
wait_grep "$work/peer.out" '^listening '
port=$(sed -n 's/^listening //p' "$work/peer.out")
printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"d1"}' "$port" >"$work/dev.json"

mkfifo "$work/hold"
exec 4<>"$work/hold"
KESU_DEVICE_TOKEN=tok HOME="$work" "$agent" --config "$work/dev.json" \
  --allow-loopback-development --start user <&4 >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids="$pids $agent_pid"

wait_grep "$work/agent.err" '^device-agent connected'
n=0
until [ "$(jq -c 'select(.event=="receipt")' "$work/peer.log" | wc -l)" -ge 2 ] || [ $n -ge 400 ]; do
  sleep 0.05; n=$((n + 1))
done
check "receipts" '["executed","os_call_completed"]
["executed","os_call_completed"]' \
  "$(jq -c 'select(.event=="receipt") | .receipt | [.outcome, .code]' "$work/peer.log")"
check "source of the frames" "sck:1:display=60:origin=0,0:size=1920x1080" \
  "$(jq -r 'select(.event=="receipt") | .receipt.source_id' "$work/peer.log" | head -n1)"
sleep 0.5
kill -0 "$agent_pid" 2>/dev/null || fail "the agent stopped on its own keys: $(cat "$work/agent.err")"

xdotool key ctrl+alt+Escape
n=0
while kill -0 "$agent_pid" 2>/dev/null && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not stop on the user's Ctrl+Alt+Escape"
grep -qx 'device-agent quit: stop_hotkey' "$work/agent.err" ||
  fail "no stop_hotkey quit: $(cat "$work/agent.err")"
exit $status
