#!/bin/sh
# ctest: integration
# The link's keep-alive against the loopback service peer: the agent pings both channels every
# 10 s, and a service that answers nothing (no pong, no message) for 30 s loses the link, which
# the agent then attaches again. Takes about 35 s.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
# The local emergency hotkeys announce themselves before anything else.
hotkey_lines="local emergency pause/resume: F8
local emergency stop: Ctrl+Option+Escape"
mkfifo "$work/hold"
exec 3<>"$work/hold"

printf '%s' '{"fence":7,"control":[{"mute":true},{}]}' >"$work/mute.json"
node "$root/tools/peers/service/service.mjs" --port 0 --scenario "$work/mute.json" \
  --log "$work/peer.log" </dev/null >"$work/peer.out" 2>&1 3>&- &
pids="$pids $!"
n=0
until grep -q '^listening ' "$work/peer.out" 2>/dev/null; do
  n=$((n + 1)); [ $n -ge 200 ] && { fail "the peer never listened"; exit 1; }; sleep 0.05
done
port=$(sed -n 's/^listening //p' "$work/peer.out")
printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"d1"}' "$port" >"$work/dev.json"
KESU_DEVICE_TOKEN=tok HOME="$work" "$agent" --config "$work/dev.json" --allow-loopback-development \
  <"$work/hold" >/dev/null 2>"$work/err" 3>&- &
agent_pid=$!
pids="$pids $agent_pid"
n=0
until grep -qxF "device-agent link resumed" "$work/err" 2>/dev/null || [ $n -ge 900 ]; do
  n=$((n + 1)); sleep 0.1
done
kill -TERM "$agent_pid"
wait "$agent_pid"
[ $? = 0 ] || fail "exit status"
want="$hotkey_lines
device-agent connected; local commands: pause, resume, stop
device-agent link lost: link_timeout
device-agent link resumed
device-agent quit: launcher_stop"
[ "$(cat "$work/err")" = "$want" ] || fail "lines: $(cat "$work/err")"
# The first link's pings: the control channel at 10 s and 20 s (at 30 s the silence ends it
# instead). The frame worker starts a moment before serving does, so its third tick may just come
# before the control channel's time-out. The relay link keeps its own heartbeat and outlives
# links: it is not counted here.
pings=$(jq -r 'select(.event=="ping" and .index==0 and .channel!="relay") | .channel' "$work/peer.log" | sort | uniq -c |
  awk '{print $2 "=" $1}' | tr '\n' ' ')
case $pings in
  "control=2 frames=2 " | "control=2 frames=3 ") ;;
  *) fail "pings of the first link: $pings" ;;
esac
exit $status
