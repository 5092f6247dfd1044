#!/bin/sh
# ctest: integration
# The agent's relay link against the loopback service peer (tools/peers/service, Node): it comes
# up beside the control link, and in a build without a provider host an `open` is answered
# `open_failed` "provider_unreachable"; a transport probe makes no relay connection. The
# stand-in display of libs/platform/sim serves the capture.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
same() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }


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
