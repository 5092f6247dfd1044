# The loopback service peer (tools/peers/service) for the agent's script tests, sourced after
# common.sh by scripts that set $root to the source tree.

# peer NAME SCENARIO_JSON [PORT]: the service peer with that scenario until the script ends,
# logging to $work/NAME.log; waits for it to listen (a loaded machine can take many seconds to
# start Node), sets $port and $peer_pid, and writes $work/NAME.json, the agent's configuration
# for it with device "d1".
peer() {
  printf '%s' "$2" >"$work/$1.scenario.json"
  node "$root/tools/peers/service/service.mjs" --port "${3:-0}" --scenario "$work/$1.scenario.json" \
    --log "$work/$1.log" </dev/null >"$work/$1.out" 2>&1 3>&- &
  peer_pid=$!
  pids="$pids $peer_pid"
  wait_grep "$work/$1.out" '^listening ' 60 || return 1
  port=$(sed -n 's/^listening //p' "$work/$1.out")
  config "$work/$1.json" "$port"
}

# config FILE PORT [DEVICE_ID]: an agent configuration for the peer on PORT (device "d1" unless
# given).
config() {
  printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"%s"}' "$2" "${3:-d1}" >"$1"
}
