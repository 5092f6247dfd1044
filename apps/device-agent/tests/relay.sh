#!/bin/sh
# ctest: integration
# The agent's relay link against the loopback service peer (tools/peers/service, Node): it comes
# up beside the control link, and in a build without a provider host an `open` is answered
# `open_failed` "provider_unreachable"; a transport probe makes no relay connection. The
# stand-in display of libs/platform/sim serves the capture.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
service="$root/tools/peers/service/service.mjs"
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
work=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
same() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }

peer() {  # peer NAME SCENARIO-JSON: the service peer, logging to $work/NAME.log; sets $port
  printf '%s' "$2" >"$work/$1.scenario.json"
  node "$service" --port 0 --scenario "$work/$1.scenario.json" --log "$work/$1.log" \
    </dev/null >"$work/$1.out" 2>&1 &
  pids="$pids $!"
  peer_pid=$!
  n=0
  until grep -q '^listening ' "$work/$1.out" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 200 ] && { fail "peer $1 never listened"; return 1; }; sleep 0.05
  done
  port=$(sed -n 's/^listening //p' "$work/$1.out")
}
config() {  # config FILE PORT
  printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"d1"}' "$2" >"$1"
}
wait_grep() {  # wait_grep FILE PATTERN: until a line matches, at most 20 s
  n=0
  until grep -q "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 400 ] && { fail "never saw $2 in $1"; return 1; }; sleep 0.05
  done
}

# --- the relay beside the control link, answering `open` without a provider host -------------
peer run '{"relay": [{"after": [{"at_ms": 300, "send": {"type": "open", "stream": 1}}]}]}'
config "$work/dev.json" "$port"
home=$(mktemp -d -p "$work")
mkfifo "$work/console"
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/dev.json" \
  --allow-loopback-development <"$work/console" >"$work/out" 2>"$work/err" &
agent_pid=$!
exec 4>"$work/console"
wait_grep "$work/run.log" 'open_failed'
same "relay reply" "$(jq -r 'select(.event=="message" and .channel=="relay" and (.text | test("open_failed"))) | .text' "$work/run.log")" \
  '{"type":"open_failed","stream":1,"code":"provider_unreachable"}'
same "channels" "$(jq -r 'select(.event=="connection") | .channel' "$work/run.log" | sort -u | tr '\n' ' ')" \
  "control frames relay "
same "relay authorization" "$(jq -r 'select(.event=="connection" and .channel=="relay") | .authorization' "$work/run.log")" \
  "Bearer tok"
printf 'stop\n' >&4
wait "$agent_pid"
exec 4>&-
kill "$peer_pid"

# --- a transport probe makes no relay connection ----------------------------------------------
peer probe '{}'
config "$work/probe.json" "$port"
home=$(mktemp -d -p "$work")
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/probe.json" --allow-loopback-development \
  --transport-probe --probe-seconds 2 </dev/null >"$work/out" 2>"$work/err"
same "probe: channels" "$(jq -r 'select(.event=="connection") | .channel' "$work/probe.log" | sort -u | tr '\n' ' ')" \
  "control frames "
kill "$peer_pid"
exit $status
