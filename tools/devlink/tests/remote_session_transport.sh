#!/bin/sh
# ctest: integration
# devlink remote-session's socket against the loopback service's rendezvous
# (tools/peers/service) and the Node mobile peer: the peer leaving and coming back, Close 1001
# and a masked frame bringing a new socket, Close 1000 ending the session, re-connections
# refused for good (404 JSON) or retried (404 web page, 503) after 0.4, 1, 2, 4 and 5 s, and the
# probe after a network change.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/tools/devlink/tests/lib/remote_session.sh"
size=64x48
node -e 'require("fs").writeFileSync(process.argv[1], Buffer.alloc(64 * 48 * 4, 0x80))' "$work/small.rgba"
printf '%s\n' '{"run_state":"generating"}' '{"run_state":"finished"}' >"$work/snapshots.jsonl"
# desktop_connections LOG: the desktop's upgrade requests, in order.
desktop_connections() { jq -c 'select(.event=="connection" and .role=="desktop")' "$1"; }

# --- leaving and coming back -------------------------------------------------------------------
service away '{"remote":[{}]}'
script "$work/away.json" '[{"wait_for":"frame_jpeg"},{"leave":true},
  {"wait_file":"'"$work"'/back"},{"return":true},{"wait_for":"frame_jpeg"}]'
desktop away --frames "$work/small.rgba" --size $size --projections "$work/snapshots.jsonl"
mobile away "$work/away.json"
wait_grep "$work/away.log" '"type":"mobile_detached"'
send_command away frame
send_command away projection
sleep 0.5
touch "$work/back"
wait_grep "$work/away.mobile" '"event":"script_done"'
same "nothing while away" "" "$(jq -c 'select(.event=="dropped_while_detached")' "$work/away.log")"
same "after the return: a projection at once, then the frame" \
'{"type":"projection","revision":2,"state":"generating","stage":"正在思考","response":"","paused_local":false,"paused_remote":false,"error":""}
frame_jpeg 2' "$(awk 'f; /"event":"open"/ {n++; if (n == 2) f = 1}' "$work/away.mobile" |
  grep -v '"event"' | head -2 | sed 's/^{"type":"frame_jpeg","revision":\([0-9]*\),.*/frame_jpeg \1/')"
stop_desktop

# --- Close 1001 and a masked frame bring new sockets; Close 1000 ends the session --------------
service closes '{"remote":[{"after":[{"after_messages":3,"close":{"code":1001}}]},
  {"after":[{"after_messages":1,"masked_frame":true}]},
  {"after":[{"after_messages":1,"close":{"code":1000}}]}]}'
script "$work/closes.json" '[{"wait_for":{"type":"projection","revision":3}},{"wait_ms":1000}]'
desktop closes
mobile closes "$work/closes.json"
wait_grep "$work/closes.out" '^ended$'
same "one projection per socket, nothing else" \
  '1 ready
2 ready
3 ready' "$(messages closes | jq -r '"\(.revision) \(.state)"')"
same "three sockets" 3 "$(desktop_connections "$work/closes.log" | wc -l)"
same "the desktop answered the masked frame with 1002" 1002 \
  "$(jq -r 'select(.event=="close" and .role=="desktop" and .index==1) | .code' "$work/closes.log")"
same "Close 1000 removes the session" '[] ready' \
  "$(grep '^status ' "$work/closes.out" | tail -1 | cut -c8- | jq -r -c '"\(.connected_peers) \(.relay_state)"')"
stop_desktop

# --- a re-connection refused with 404 and a JSON type: one attempt -----------------------------
service gone '{"remote":[{"after":[{"after_messages":3,"close":{"code":1001}}]},
  {"refuse":{"status":404,"content_type":"application/json"}}]}'
script "$work/gone.json" '[{"wait_for":"projection"},{"wait_ms":3000}]'
desktop gone
mobile gone "$work/gone.json"
wait_grep "$work/gone.out" '^ended$'
sleep 0.5
same "one attempt after the loss" 2 "$(desktop_connections "$work/gone.log" | wc -l)"
stop_desktop

# --- 404 web pages and 503 retried after 0.4, 1, 2, 4, then 5 s --------------------------------
service retried '{"remote":[{"after":[{"after_messages":3,"close":{"code":1001}}]},
  {"refuse":{"status":503}},
  {"refuse":{"status":404,"content_type":"text/html; charset=utf-8"}},
  {"refuse":{"status":503}},
  {"refuse":{"status":404,"content_type":"text/html; charset=utf-8"}},
  {"refuse":{"status":503}},
  {}]}'
script "$work/retried.json" '[{"wait_for":{"type":"projection","revision":2},"timeout_ms":30000}]'
desktop retried
mobile retried "$work/retried.json"
wait_grep "$work/retried.mobile" '"event":"script_done"' 30
desktop_connections "$work/retried.log" | jq -s -r '[.[].at_ms] as $t |
  [range(2; $t | length) | ($t[.] - $t[. - 1]) / 1000] | map(tostring) | join(" ")' >"$work/gaps"
echo "re-connection delays (s): $(cat "$work/gaps")"
set -- $(cat "$work/gaps")
for wanted in 0.4 1 2 4 5; do
  node -e 'const [g, w] = process.argv.slice(1).map(Number); process.exit(g >= w && g < w + 0.6 ? 0 : 1)' \
    "${1:-0}" $wanted || fail "a delay of ${1:-none} s where $wanted s was due"
  shift
done
stop_desktop

# --- the probe after a network change ------------------------------------------------------------
service probe '{"remote":[{"after":[{"after_messages":4,"silent":true}]}]}'
script "$work/probe.json" '[{"wait_for":{"type":"projection","revision":3},"timeout_ms":30000}]'
desktop probe --projections "$work/snapshots.jsonl"
mobile probe "$work/probe.json"
wait_grep "$work/probe.mobile" '"type":"projection"'
send_command probe network-change
wait_grep "$work/probe.log" '"event":"ping"'
sleep 4.5
same "an answered probe keeps the socket" 1 "$(desktop_connections "$work/probe.log" | wc -l)"
send_command probe projection  # the fourth message: from now on the rendezvous is silent
wait_grep "$work/probe.log" '"silent":true'
# The probe's 4 s are the agent's own limit: the new socket never comes sooner after the change
# (stamped before it is handed over). After the limit it waits only for its connect; a socket
# the probe did not replace would go once 45 s passed without a message (the last was the first
# probe's pong, 4.5 s before), so a replacement within 20 s of the applied change is the probe's,
# with slack for a loaded machine (one run on eight busy cores took 9.5 s from the stamp before).
changed=$(now_ms)
send_command probe network-change
applied=$(now_ms)  # the desktop has said it applied the change
if wait_count "$work/probe.log" '"event":"connection".*"role":"desktop"' 2; then
  replaced=$(desktop_connections "$work/probe.log" | tail -1 | jq -r .at_ms)
  echo "socket replaced $((replaced - changed)) ms after the network change" \
    "($((replaced - applied)) ms after the desktop said it applied it)"
  [ $((replaced - changed)) -ge 4000 ] ||
    fail "replaced $((replaced - changed)) ms after the network change, before the probe's 4 s"
  [ $((replaced - applied)) -lt 20000 ] ||
    fail "replaced $((replaced - applied)) ms after the network change: not by the probe"
fi
wait_grep "$work/probe.mobile" '"event":"script_done"'
stop_desktop
exit $status
