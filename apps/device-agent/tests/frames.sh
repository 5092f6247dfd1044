#!/bin/sh
# ctest: integration
# Frames reaching the loopback service peer (tools/peers/service, Node): a lane whose chunk is
# never acknowledged is replaced, losing every lane sends the frames in flight inline, a keyframe
# request after a delta brings a keyframe and one after an inline keyframe ends the run, held
# frames wait for the release, paced frames keep their interval, temporal samples are read and
# acknowledged, and a transport probe whose frames are never acknowledged fails. The stand-in
# display of libs/platform/sim animates the screen, so that captures keep coming. Takes about
# 45 s.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
# The local emergency hotkeys announce themselves before anything else.
hotkey_lines="local emergency pause/resume: F8
local emergency stop: Ctrl+Option+Escape"
# The animated display, with its control socket in this test's folder.
jq --arg s "$work/sim.sock" '.socket = $s' "$root/libs/platform/sim/scenarios/animated.json" \
  >"$work/display.json"
export KESU_PLATFORM_SIM="$work/display.json"

# agent NAME [ARGUMENTS]: runs the agent against peer NAME until it ends by itself or a
# `stop_when` condition holds; its exit status in $rc, its lines in $work/NAME.err.
agent() {
  name=$1
  shift
  mkfifo "$work/$name.console"
  KESU_DEVICE_TOKEN=tok HOME="$work/home-$name" "$agent" --config "$work/$name.json" \
    --allow-loopback-development "$@" <"$work/$name.console" >"$work/$name.stdout" \
    2>"$work/$name.err" &
  agent_pid=$!
  exec 4>"$work/$name.console"
}
# finish: stops the agent with the console's "stop" and waits for it.
finish() {
  echo stop >&4
  exec 4>&-
  wait "$agent_pid"
  rc=$?
}
# wait_until NAME JQ-FILTER [SECONDS]: until the peer's log has a line the filter selects.
wait_until() {
  n=0
  until [ -n "$(jq -c "select($2)" "$work/$1.log" 2>/dev/null | head -1)" ]; do
    n=$((n + 1))
    [ $n -ge $((${3:-20} * 20)) ] && { fail "$1: never saw $2"; return 1; }
    sleep 0.05
  done
}
# frames NAME: the frames-channel messages the agent sent, one JSON text per line.
frames() {
  jq -c 'select(.event=="message" and .channel=="frames" and .binary) | .text | fromjson' \
    "$work/$1.log"
}
violations() {
  v=$(jq -c 'select(.event=="violation")' "$work/$1.log")
  [ -z "$v" ] || fail "$1: the peer saw $v"
}
same() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }
# After a failure, the agent's lines of that part.
lines() { [ $status = 0 ] || { echo "--- $1:"; cat "$work/$1.err"; }; }

# --- a chunk acknowledgement withheld for 15 s --------------------------------------------------
peer withheld '{"fence":7,"welcome":{"frame_lanes":2,"rgb_frames":true,"frames_held":false},
  "lanes":{"1":[{"withhold":1},{}]}}'
agent withheld --start user
wait_until withheld '.event=="message" and .channel=="frames" and (.text | contains("frame_lane_replaced"))' 30
finish
same "withheld: exit" "$rc" 0
same "withheld: replaced" "$(frames withheld | jq -c 'select(.type=="frame_lane_replaced")')" \
  '{"type":"frame_lane_replaced","lane":1,"reason":"lane_chunk_ack_timeout"}'
# The withheld chunk came again and its frame was completed.
withheld=$(jq -c 'select(.event=="withheld") | [.sequence, .index]' "$work/withheld.log")
same "withheld: chunk sent again" \
  "$(jq -c "select(.event==\"chunk\" and ([.sequence, .index] == $withheld)) | .lane" "$work/withheld.log" | wc -l)" 2
violations withheld
kill "$peer_pid"

# --- every lane closed with two frames in flight --------------------------------------------------
peer closed '{"fence":7,"welcome":{"frame_lanes":2,"rgb_frames":true,"frames_held":false},
  "frames":[{"acks":["none","none"]}],
  "lanes":{"1":[{"after":[{"at_ms":2500,"close":{"code":1000}}]},{"refuse":{"status":503}}],
           "2":[{"after":[{"at_ms":2500,"close":{"code":1000}}]},{"refuse":{"status":503}}]}}'
agent closed --start user
wait_until closed '.event=="sent" and .channel=="frames" and (.text | contains("accepted"))' 20
finish
same "closed: exit" "$rc" 0
same "closed: the fallback" "$(frames closed | jq -c 'select(.type=="frame_header" or
    .type=="frame_transfer_aborted" or .type=="frame") |
    if .type=="frame_header" then ["header", .header.sequence, .header.identity.revision]
    elif .type=="frame" then ["frame", .frame.identity.revision]
    else ["aborted", .sequence] end' | head -6 | tr '\n' ' ')" \
  "$(frames closed | jq -c 'select(.type=="frame_header") | .header' | head -2 |
    jq -sc '.[0] as $a | .[1] as $b | [["header",1,$a.identity.revision],["header",2,$b.identity.revision],
      ["aborted",1],["frame",$a.identity.revision],["aborted",2],["frame",$b.identity.revision]] | .[]' |
    tr '\n' ' ')"
same "closed: lanes replaced" "$(frames closed | jq -c 'select(.type=="frame_lane_replaced") | .reason' | sort -u)" \
  '"lane_closed"'
violations closed
kill "$peer_pid"

# --- keyframe requests ------------------------------------------------------------------------
peer keyframes '{"fence":7,"welcome":{"frames_held":false},
  "frames":[{"acks":["accepted","keyframe_required"]}]}'
agent keyframes --start user
wait_until keyframes '.event=="message" and .channel=="frames" and (.text | contains("\"revision\""))' 10
n=0
until [ "$(frames keyframes | wc -l)" -ge 4 ] || [ $n -ge 200 ]; do n=$((n + 1)); sleep 0.05; done
finish
same "keyframes: exit" "$rc" 0
# The delta in flight beside the refused one may still arrive; the next frame is a keyframe.
encodings=$(frames keyframes | head -4 | jq -r .frame.encoding.type | tr '\n' ' ')
case "$encodings" in
  "keyframe delta keyframe "* | "keyframe delta delta keyframe ") ;;
  *) fail "keyframes: after a delta: $encodings" ;;
esac
violations keyframes
lines keyframes
kill "$peer_pid"

peer rejected '{"fence":7,"welcome":{"frames_held":false},"frames":[{"acks":["keyframe_required"]}]}'
agent rejected --start user
wait "$agent_pid"
rc=$?
exec 4>&-
same "rejected: exit" "$rc" 1
same "rejected: lines" "$(cat "$work/rejected.err")" "$hotkey_lines
device-agent connected; local commands: pause, resume, stop
device-agent stopped: keyframe_rejected"
kill "$peer_pid"

# --- held frames --------------------------------------------------------------------------------
peer held '{"fence":7,"welcome":{"frames_held":true},
  "control":[{"after":[{"at_ms":1500,"send":{"type":"frames_release"}}]}]}'
agent held --start user
wait_until held '.event=="message" and .channel=="frames" and .binary' 10
finish
released=$(jq -r 'select(.event=="sent" and .channel=="control" and (.text | contains("frames_release"))) | .at_ms' "$work/held.log")
first=$(jq -r 'select(.event=="message" and .channel=="frames" and .binary) | .at_ms' "$work/held.log" | head -1)
# Sent once released, and about as soon as a frame nothing holds (the keyframes part's first, from
# its Welcome): a loaded machine takes more than a second for either and the two differ by more
# than a few milliseconds, so the bound is twice the longer of that and a second; a release that
# does not wake the capture waits for a later turn or for ever.
unheld=$(jq -rs '[.[] | select(.channel=="frames" and (.event=="sent" or (.event=="message" and .binary)))] |
  (first(.[] | select(.event=="message")).at_ms) - (first(.[] | select(.event=="sent")).at_ms)' "$work/keyframes.log")
limit=$(( 2 * (unheld > 1000 ? unheld : 1000) ))
[ "$first" -ge "$released" ] && [ $((first - released)) -lt "$limit" ] ||
  fail "held: released at $released, first frame at $first (unheld: $unheld ms)"
kill "$peer_pid"

# --- paced frames ---------------------------------------------------------------------------------
peer paced '{"fence":7,"welcome":{"frames_held":false},
  "control":[{"after":[{"at_ms":500,"send":{"type":"frames_pace","min_interval_ms":400}}]}]}'
agent paced --start user
wait_until paced '.event=="sent" and .channel=="control" and (.text | contains("frames_pace"))' 30
paced_at=$(jq -r 'select(.event=="sent" and .channel=="control" and (.text | contains("frames_pace"))) | .at_ms' "$work/paced.log")
# Eight frames past the pace, however long a loaded machine takes to send them: the rate below
# allows each gap 50 ms, so more gaps absorb more of one late arrival.
n=0
until [ "$(jq -c "select(.event==\"message\" and .channel==\"frames\" and .binary and .at_ms > $paced_at + 200)" \
    "$work/paced.log" | wc -l)" -ge 8 ] || [ $n -ge 1200 ]; do n=$((n + 1)); sleep 0.05; done
finish
# After the pace (and the frame that may have been under way), frames are sent 400 ms apart. The
# peer sees them arrive: on a loaded machine one late arrival brings two close together, so the
# rate is checked over all arrivals (each send's spacing is tested on a test clock).
arrivals=$(jq -r "select(.event==\"message\" and .channel==\"frames\" and .binary and .at_ms > $paced_at + 200) | .at_ms" \
  "$work/paced.log")
count=$(printf '%s\n' "$arrivals" | grep -c .)
[ "$count" -ge 4 ] || fail "paced: too few frames: $arrivals"
span=$(( $(printf '%s\n' "$arrivals" | tail -1) - $(printf '%s\n' "$arrivals" | head -1) ))
[ "$span" -ge $(( (count - 1) * 350 )) ] || fail "paced: $count frames in $span ms"
kill "$peer_pid"

# --- temporal samples -----------------------------------------------------------------------------
# Each step follows the agent's doing, not the clock: the prepare names the stream of a frame that
# has arrived (a loaded machine can send the first one seconds late), the trigger follows the
# prepared collection and the read the trigger. The read answers once the window has passed, with
# the frames captured in it: three seconds, so that a loaded machine captures some.
peer temporal '{"fence":7,"welcome":{"frames_held":false},
  "control":[{"after":[
    {"when":{"channel":"frames","message":{"type":"frame"}},
     "temporal_prepare":{"request_id":"r1","rect":[0,0,96,64],"duration_ms":3000,"max_samples":4}},
    {"when":{"channel":"control","message":{"type":"temporal_prepared"}},
     "send":{"type":"temporal_trigger","request_id":"r1"}},
    {"when":{"channel":"control","message":{"type":"temporal_triggered"}},"at_ms":100,
     "send":{"type":"temporal_read","request_id":"r1"}}]}]}'
agent temporal --start user
wait_until temporal '.event=="message" and .channel=="frames" and (.text | contains("temporal_end"))' 30
finish
same "temporal: exit" "$rc" 0
violations temporal
same "temporal: control answers" \
  "$(jq -r 'select(.event=="message" and .channel=="control") | .text | fromjson | select((.type // "") | startswith("temporal")) | .type' "$work/temporal.log" | tr '\n' ' ')" \
  "temporal_prepared temporal_triggered "
samples=$(frames temporal | jq -c 'select(.type=="temporal_sample") | [.request_id, .index, .frame.width, .frame.height, .frame.encoding.type]')
count=$(printf '%s\n' "$samples" | grep -c r1)
[ "$count" -ge 1 ] && [ "$count" -le 4 ] || fail "temporal: $count samples"
same "temporal: samples" "$samples" "$(i=0; while [ $i -lt "$count" ]; do echo "[\"r1\",$i,96,64,\"keyframe\"]"; i=$((i + 1)); done)"
same "temporal: end" "$(frames temporal | jq -c 'select(.type=="temporal_end") | .metadata | [.request_id, .sample_count]')" \
  "[\"r1\",$count]"
same "temporal: each sample acknowledged" \
  "$(jq -c 'select(.event=="sent" and .channel=="frames") | .text' "$work/temporal.log" | grep -c '\\"revision\\"' )" \
  "$(($(frames temporal | grep -c '"type":"frame"') + count))"
kill "$peer_pid"

# --- a transport probe whose frames are never acknowledged ------------------------------------------
peer silent '{"fence":7,"welcome":{"frames_held":false,"frame_lanes":2},"frames":[{"ack_default":"none"}]}'
KESU_DEVICE_TOKEN=tok HOME="$work/home-silent" "$agent" --config "$work/silent.json" \
  --allow-loopback-development --transport-probe --probe-seconds 2 </dev/null \
  >"$work/silent.stdout" 2>"$work/silent.err"
same "silent: exit" $? 1
same "silent: report" "$(jq -c '[.result, .stats.acknowledged_frames]' "$work/silent.stdout")" '["failed",0]'
same "silent: lines" "$(cat "$work/silent.err")" "device-agent connected; local commands: pause, resume, stop
device-agent stopped: probe_no_acknowledged_frames"
kill "$peer_pid"

exit $status
