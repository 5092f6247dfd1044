#!/bin/sh
# ctest: integration
# devlink remote-session against the loopback service's rendezvous (tools/peers/service) and the
# Node mobile peer (tools/peers/remote-peer.mjs mobile): the first projection, a 1280x720 frame
# of a 2560x1440 source that jpeg-js and djpeg decode, at least as good as cjpeg's at the same
# quality, the status file's connected peer, the frames' spacing under a changing screen, and
# the peer's commands by tier (ping, tasks, pause, resume, stop) with the control messages they
# queue.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/tools/devlink/tests/lib/remote_session.sh"

# A screen-like source: light background, coloured panels, dark strokes like text.
node -e '
const w = 2560, h = 1440, b = Buffer.alloc(w * h * 4);
for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
  const i = (y * w + x) * 4;
  let r = 236, g = 238, bl = 242;
  if (x > 200 && x < 1100 && y > 150 && y < 900) { r = 40 + (x >> 3) % 60; g = 90; bl = 160 + (y >> 4) % 80; }
  if (y % 24 < 14 && (x * 7 + y * 3) % 11 < 5 && x > 1300 && x < 2400 && y > 200) { r = g = bl = 30; }
  b[i] = r; b[i + 1] = g; b[i + 2] = bl; b[i + 3] = 255;
}
require("fs").writeFileSync(process.argv[1], b);' "$work/source.rgba"

# --- the first projection, a frame, the status, the spacing of frames ------------------------
service first '{"remote":[{}]}'
mkdir "$work/frames"
script "$work/first.json" '[{"wait_for":"projection"},{"wait_for":"frame_jpeg"},
  {"wait_file":"'"$work"'/spacing-done"}]'
desktop first --frames "$work/source.rgba" --size 2560x1440
mobile first "$work/first.json" --source "$work/source.rgba" --size 2560x1440 --save "$work/frames"
wait_grep "$work/first.mobile" '"type":"frame_jpeg"'
same "the first message after ready" \
  '{"type":"projection","revision":1,"state":"ready","stage":"电脑端Tavren已就绪","response":"","paused_local":false,"paused_remote":false,"error":""}' \
  "$(grep -v '"event"' "$work/first.mobile" | sed -n 2p)"
frame=$(grep '"type":"frame_jpeg"' "$work/first.mobile" | head -1)
same "frame size" '1280x720 1280x720' \
  "$(printf '%s' "$frame" | jq -r '"\(.width)x\(.height) \(.decoded)"')"
revision=$(printf '%s' "$frame" | jq -r .revision)
djpeg -pnm "$work/frames/frame-$revision.jpg" >"$work/frame.ppm" || fail "djpeg cannot decode the frame"
same "djpeg's size" "P6 1280 720" "$(head -c 15 "$work/frame.ppm" | tr '\n' ' ' | cut -d' ' -f1-3)"
ours=$(printf '%s' "$frame" | jq -r .psnr)
cjpeg -quality 72 -sample 2x2 "$work/frames/reference-1280x720.ppm" | djpeg -pnm >"$work/cjpeg.ppm"
theirs=$(node "$root/tools/peers/psnr.mjs" "$work/frames/reference-1280x720.ppm" "$work/cjpeg.ppm")
djpeg_psnr=$(node "$root/tools/peers/psnr.mjs" "$work/frames/reference-1280x720.ppm" "$work/frame.ppm")
echo "frame PSNR: jpeg-js $ours dB, djpeg $djpeg_psnr dB, cjpeg -quality 72 -sample 2x2 $theirs dB"
node -e 'process.exit(Number(process.argv[1]) >= Number(process.argv[2]) - 0.5 ? 0 : 1)' "$ours" "$theirs" ||
  fail "PSNR $ours dB is below cjpeg's $theirs dB less 0.5"
wait_grep "$work/first.out" '"relay_state":"connected"'
grep '^status ' "$work/first.out" | grep '"relay_state":"connected"' | tail -1 | cut -c8- |
  jq -e '.connected_peers == [.connected_peers[0]] and .connected_peers[0].session_id == "sess-1"
         and .connected_peers[0].peer_id == "phone-1" and .connected_peers[0].peer_label == "My phone"
         and .connected_peers[0].tier == "task_dispatcher"' >/dev/null ||
  fail "the status does not list the session: $(grep '^status ' "$work/first.out" | tail -1)"
# A screen changing every 100 ms, for 3 s and until four frames of it came (at most 60 s: a
# loaded machine encodes slowly). The agent takes a changed frame no sooner than 250 ms after it
# sent the last one, so the k-th frame of the changes (from 0) is taken at least k × 250 ms after
# the first change and arrives later still. Arrival times only err late (the peer decodes each
# frame in the loop that stamps the next), so the bound holds under any load, where the gaps
# between arrivals do not; a sender that follows the changes faster breaks it.
started=$(now_ms)
while :; do
  echo frame >&4
  sleep 0.1
  came=$(grep -c '"type":"frame_jpeg"' "$work/first.mobile")
  elapsed=$(($(now_ms) - started))
  [ "$elapsed" -ge 3000 ] && [ "$came" -ge 5 ] && break
  [ "$elapsed" -ge 60000 ] && break
done
touch "$work/spacing-done"
wait_grep "$work/first.mobile" '"event":"script_done"'
grep '"type":"frame_jpeg"' "$work/first.mobile" | jq -s -r --argjson started "$started" '
  .[0].revision as $first | [.[] | select(.revision > $first) | .received_at_ms - $started] |
  [to_entries[] | {k: .key, at: .value, margin: (.value - .key * 250)}] |
  "\(length) \(if length > 0 then min_by(.margin) | "\(.k) \(.at)" else "- -" end)"' >"$work/paced"
read -r count k at <"$work/paced"
echo "frames of a screen changing every 100 ms for $elapsed ms: $count after the first;" \
  "the tightest against 250 ms pacing: frame $k of them arrived $at ms after the first change"
[ "$count" -ge 4 ] || fail "only $count frames of the changes came"
[ "$count" -eq 0 ] || [ "$at" -ge $((k * 250)) ] ||
  fail "frame $k of the changes came $at ms after the first change, sooner than $((k * 250)) ms"
stop_desktop

# --- a read-only peer: ping, a task, the stop, a resume ----------------------------------------
service readonly '{"remote":[{}]}'
script "$work/readonly.json" '[{"wait_for":"projection"},
  {"send":{"type":"ping","ts_ms":1234}},{"wait_for":"pong"},
  {"send":{"type":"task_submit","content":"open the mail"}},{"wait_for":"task_receipt"},
  {"send":{"type":"stop"}},{"wait_for":{"type":"projection","state":"stopped"}},
  {"send":{"type":"resume"}},{"wait_for":"projection"}]'
desktop readonly --tier read_only_supervisor
mobile readonly "$work/readonly.json"
wait_grep "$work/readonly.mobile" '"event":"script_done"'
messages readonly >"$work/readonly.messages"
same "read-only peer" \
'{"type":"projection","revision":1,"state":"ready","stage":"电脑端Tavren已就绪","response":"","paused_local":false,"paused_remote":false,"error":""}
{"type":"pong","ts_ms":1234}
{"type":"task_receipt","accepted":false,"reason":"read_only_supervisor"}
{"type":"projection","revision":2,"state":"stopped","stage":"已触发远程紧急停止","response":"","paused_local":false,"paused_remote":true,"error":""}
{"type":"projection","revision":3,"state":"paused","stage":"只读监控权限无法远程恢复","response":"","paused_local":false,"paused_remote":true,"error":""}' \
  "$(cat "$work/readonly.messages")"
same "read-only peer's control messages" \
'control {"type":"remote_stop","peer_id":"phone-1","reason":"remote_emergency_stop"}
control {"type":"paused","paused":true}' "$(grep '^control ' "$work/readonly.out")"
stop_desktop

# --- a dispatcher's tasks: link offline, paused locally, submitted -----------------------------
service dispatcher '{"remote":[{}]}'
script "$work/dispatcher.json" '[{"wait_for":"projection"},
  {"wait_file":"'"$work"'/offline"},
  {"send":{"type":"task_submit","content":"write the report"}},{"wait_for":"task_receipt"},
  {"wait_file":"'"$work"'/paused"},
  {"send":{"type":"task_submit","content":"write the report"}},{"wait_for":"task_receipt"},
  {"wait_file":"'"$work"'/resumed"},
  {"send":{"type":"task_submit","content":"write the report"}},{"wait_for":"task_receipt"}]'
desktop dispatcher
mobile dispatcher "$work/dispatcher.json"
wait_grep "$work/dispatcher.mobile" '"type":"projection"'
send_command dispatcher link-offline && touch "$work/offline"
wait_grep "$work/dispatcher.mobile" '"cloud_link_offline"'
send_command dispatcher link-online && send_command dispatcher pause-local && touch "$work/paused"
wait_grep "$work/dispatcher.mobile" '"paused_locally"'
send_command dispatcher resume-local && touch "$work/resumed"
wait_grep "$work/dispatcher.mobile" '"event":"script_done"'
same "dispatcher's receipts" \
'{"type":"task_receipt","accepted":false,"reason":"cloud_link_offline"}
{"type":"task_receipt","accepted":false,"reason":"paused_locally"}
{"type":"task_receipt","accepted":true,"reason":"submitted"}' \
  "$(messages dispatcher | grep task_receipt)"
same "dispatcher's task" \
  'control {"type":"remote_task_submit","peer_id":"phone-1","peer_label":"My phone","content":"write the report"}' \
  "$(grep '^control ' "$work/dispatcher.out")"
stop_desktop
exit $status
