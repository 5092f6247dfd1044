#!/bin/sh
# ctest: integration
# kesu-device-agent against a service that greets every control connection with a Welcome and
# drops it a second later (late enough that the agent's first report is surely sent; the storm
# of a 50 ms drop is the same): a link that served less than 30 s counts as a failed attempt, so
# the re-attachments back off (0.25-0.5 s, then doubling up to 4-8 s) instead of storming. The
# connections are counted over a window measured from the first one; a loaded machine only makes
# fewer of them.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
window=${REATTACH_WINDOW_S:-12}
mkfifo "$work/hold"
exec 3<>"$work/hold"

# The first link lives 8 s, long enough for the agent's start-up on a loaded machine (a link lost
# before the first pause report ends the run); every later one is dropped after drop_ms.
drop_ms=${REATTACH_DROP_MS:-1000}
peer storm '{"fence":1,"welcome":{"frames_held":true},"control":[{"welcome":{},"after":[{"at_ms":8000,"drop":true}]},{"welcome":{},"after":[{"at_ms":'"$drop_ms"',"drop":true}]}]}'
KESU_DEVICE_TOKEN=tok HOME="$work" "$agent" --config "$work/storm.json" \
  --allow-loopback-development --start user <"$work/hold" >/dev/null 2>"$work/err" 3>&- &
agent_pid=$!
pids="$pids $agent_pid"
wait_grep "$work/err" '^device-agent link lost: link_disconnected$' 60 || exit 1
# The times of the re-attachments as the peer logged them, in milliseconds after the first.
control_times() {
  jq -r 'select(.event=="connection" and .channel=="control") | .at_ms' "$work/storm.log" |
    awk 'NR == 2 { first = $1 } NR >= 2 { print $1 - first }'
}
wait_grep "$work/err" '^device-agent link resumed$' 60 || exit 1
first_seen=$(now_ms)
while [ $(($(now_ms) - first_seen)) -lt $((window * 1000 + 1000)) ]; do sleep 0.2; done
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null
in_window=$(control_times | awk -v w="$window" '$1 < w * 1000' | wc -l | tr -d ' ')
echo "re-attachments in the first $window s: $in_window ($(control_times | tr '\n' ' ')ms)"
# Back-off from the attempt number of the lost link: even with no time served, at the earliest
# 0.5, 1.5, 3.5, 7.5 and 11.5 s after the first re-attachment, so at most 6 in 12 s (every 4 s at
# most one more); without it one every second or so.
most=$((window <= 12 ? 6 : 6 + (window - 12 + 3) / 4))
[ "$in_window" -le "$most" ] || fail "$in_window re-attachments in $window s, at most $most wanted"
[ "$in_window" -ge 2 ] || fail "the agent never re-attached: $(cat "$work/err")"
grep -q '^device-agent link lost: link_disconnected$' "$work/err" || fail "no link loss: $(cat "$work/err")"
exit $status
