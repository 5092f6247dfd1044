#!/bin/sh
# devlink capture and temporal on the platform stand-in: numbered captures with their trace
# lines, observations that changed during the copy, rebuilds after a mode change and after
# failed starts (with their back-off), and a temporal collection.
set -u
devlink=$1
scenarios=$(cd "$(dirname "$0")/../../../libs/platform/sim/scenarios" && pwd)
. "$(dirname "$0")/lib/common.sh"
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

expect() {  # expect NAME WANTED_STATUS WANTED_OUTPUT COMMAND...
  name=$1 want_rc=$2 want=$3
  shift 3
  got=$("$@" 2>"$work/err")
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, wanted $want_rc"
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
}

# The animated scenario (30 Hz) with this test's own socket, and the knobs given.
scenario() {  # scenario FILE KNOBS_JSON
  sed -e "s#/tmp/kesu-sim-animated.sock#$work/sim.sock#" -e "s#^}#,\"knobs\":$2}#" \
    "$scenarios/animated.json" >"$1"
}
scenario "$work/animated.json" '{}'
scenario "$work/denied.json" '{"start":"error","start_error":"denied"}'
send() { echo "$1" | socat - "UNIX-CONNECT:$work/sim.sock"; }
# Prefixes each line with the time in milliseconds it was read.
stamp() { while IFS= read -r line; do echo "$(date +%s%3N) $line"; done; }
wait_for() {  # wait_for PATTERN FILE: up to 30 s
  n=0
  until grep -q "$1" "$2" 2>/dev/null || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
}

# About ten captures a second, revisions 0, 1, 2, ..., each traced by one copy and then one
# acceptance, keys ascending.
KESU_OBSERVATION_TRACE=1 KESU_PLATFORM_SIM="$work/animated.json" \
  "$devlink" capture --seconds 3 --interval-ms 100 --save "$work/last.rgba" >"$work/out" 2>"$work/trace" ||
  fail "capture exited $?"
# The interval keeps them to about 30 (never more than one a 100 ms); a loaded machine takes
# fewer, as few as one.
n=$(wc -l <"$work/out")
[ "$n" -ge 1 ] && [ "$n" -le 40 ] || fail "$n captures in 3 s at 100 ms"
i=0
while IFS= read -r line; do
  echo "$line" | grep -qE '^\{"frame":'$((i + 1))',"revision":'$i',"size":"1280x800","source":"sck:[0-9]+:display=1:origin=0,0:size=1280x800","rgba_sha256":"[0-9a-f]{64}","unavailable":null,"observation":\{"hwnd":77,"process_id":501,"focus":"focused"\}\}$' ||
    fail "capture $i: $line"
  i=$((i + 1))
done <"$work/out"
copy='^\{"captured_at_unix_ms":[0-9]+,"event":"wgc_frame_copy_complete","qpc_100ns":[0-9]+,"schema":"kesu.observation_trace.v1","source_id":"sck:[^"]+","system_relative_100ns":[0-9]+,"unix_ms":[0-9]+\}$'
accepted='^\{"capture_revision":([0-9]+),"captured_at_unix_ms":[0-9]+,"event":"wgc_capture_accepted","pixels_available":true,"qpc_100ns":[0-9]+,"schema":"kesu.observation_trace.v1","source_id":"sck:[^"]+","system_relative_100ns":[0-9]+,"unix_ms":[0-9]+\}$'
grep -E 'wgc_frame_copy_complete|wgc_capture_accepted' "$work/trace" >"$work/pairs"
# One more capture may have been read while the command was ending.
pairs=$(($(wc -l <"$work/pairs") / 2))
[ "$pairs" -eq "$n" ] || [ "$pairs" -eq $((n + 1)) ] || fail "$(wc -l <"$work/pairs") trace lines for $n captures"
i=0
while IFS= read -r a && IFS= read -r b; do
  echo "$a" | grep -qE "$copy" || fail "copy line $i: $a"
  echo "$b" | grep -qE "$accepted" || fail "accepted line $i: $b"
  [ "$(echo "$b" | sed -E "s/$accepted/\\1/")" = $i ] || fail "accepted line $i: $b"
  i=$((i + 1))
done <"$work/pairs"
[ "$(wc -c <"$work/last.rgba")" -eq $((1280 * 800 * 4)) ] || fail "saved $(wc -c <"$work/last.rgba") bytes"
for value in true 01; do  # only exactly "1" turns tracing on; a capture ends the run
  : >"$work/out"
  KESU_OBSERVATION_TRACE=$value KESU_PLATFORM_SIM="$work/animated.json" \
    "$devlink" capture --seconds 120 >"$work/out" 2>"$work/trace" &
  pid=$!
  wait_for '"frame":2,' "$work/out"
  kill "$pid"
  wait "$pid"
  pid=
  [ -s "$work/out" ] || fail "no capture with KESU_OBSERVATION_TRACE=$value"
  ! grep -q kesu.observation_trace "$work/trace" || fail "traced with KESU_OBSERVATION_TRACE=$value"
done

# A window that moves during the copy, then a mode change: a new stream with the new size.
# The output file is emptied here: the background job's own truncation could come after the
# wait below has already matched the previous run's lines. The capture runs until the new
# stream is seen: a loaded machine can spend seconds between the steps.
: >"$work/out"
KESU_PLATFORM_SIM="$work/animated.json" "$devlink" capture --seconds 120 --interval-ms 50 >"$work/out" 2>"$work/err" &
pid=$!
wait_for '"frame":1,' "$work/out"
[ "$(send '{"op":"knobs","knobs":{"window_moves_during_copy":true}}')" = ok ] || fail "knobs not ok"
wait_for 'changed during RGBA readback' "$work/out"
[ "$(send '{"op":"set_mode","display":1,"width":2560,"height":1600}')" = ok ] || fail "set_mode not ok"
wait_for '"size":"2560x1600"' "$work/out"
kill "$pid"
wait "$pid"
pid=
grep -q '"observation":{"reason":"foreground identity or physical layout changed during RGBA readback"}}$' "$work/out" ||
  fail "no moved-window observation: $(tail -n 3 "$work/out")"
grep -q '"size":"2560x1600","source":"sck:2:display=1:origin=0,0:size=2560x1600"' "$work/out" ||
  fail "no capture of the new stream: $(tail -n 1 "$work/out")"

# Starts refused: the stopped notice is read, the immediate rebuild fails and says so; the next
# attempts wait 0.5 s, then 2 s more, so a start allowed again after 1.2 s succeeds about 2.5 s
# after the failure (on a loaded machine, at the first attempt after it was allowed).
: >"$work/out"
KESU_PLATFORM_SIM="$work/denied.json" "$devlink" capture --seconds 120 2>"$work/err" | stamp >"$work/out" &
pid=$!
wait_for unavailable "$work/out"
sleep 1.2
[ "$(send '{"op":"knobs","knobs":{}}')" = ok ] || fail "knobs not ok"
allowed=$(now_ms)
wait_for '"frame":2,' "$work/out"
kill "$pid"
wait "$pid"
pid=
first=$(head -n 1 "$work/out")
[ "${first#* }" = '{"frame":1,"revision":0,"size":"1280x800","source":null,"rgba_sha256":null,"unavailable":"rebuild capture display after SCStream startCapture failed: denied: SCStream startCapture failed: denied","observation":null}' ] ||
  fail "first capture: $first"
second=$(sed -n 2p "$work/out")
echo "${second#* }" | grep -q '^{"frame":2,"revision":1,"size":"1280x800","source":"sck:' || fail "second capture: $second"
gap=$((${second%% *} - ${first%% *}))
[ "$gap" -ge 2000 ] || fail "frames resumed $gap ms after the failure, within the back-off"
late=$((${second%% *} - allowed))
[ "$late" -le 15000 ] || fail "frames resumed $late ms after the start was allowed again"

# A temporal collection over three seconds, four slots (of a source changing 30 times a second:
# a loaded machine still delivers some of them).
KESU_PLATFORM_SIM="$work/animated.json" "$devlink" temporal --rect 0,0,64,64 --duration-ms 3000 --samples 4 \
  >"$work/out" 2>"$work/err" || fail "temporal exited $?"
tail -n 1 "$work/out" | grep -qE '^\{"stop_reason":"duration_elapsed","eligible_frames":[0-9]+,"unsampled_frames":[0-9]+,"pre_window_frames":[0-9]+,"wgc_pending_discards":[0-9]+\}$' ||
  fail "temporal end: $(tail -n 1 "$work/out")"
samples=$(($(wc -l <"$work/out") - 1))
[ "$samples" -ge 1 ] && [ "$samples" -le 4 ] || fail "$samples samples"
[ "$(grep -cE '^\{"revision":[0-9]+,"system_relative_100ns":[0-9]+,"rgba_sha256":"[0-9a-f]{64}"\}$' "$work/out")" = "$samples" ] ||
  fail "sample lines: $(cat "$work/out")"

expect "temporal one sample" 1 "temporal observation requires source, duration_ms 1..10000 and max_samples 2..16" \
  env KESU_PLATFORM_SIM="$work/animated.json" "$devlink" temporal --rect 0,0,64,64 --duration-ms 1000 --samples 1
expect "temporal outside" 1 "temporal rectangle is outside the bound source" \
  env KESU_PLATFORM_SIM="$work/animated.json" "$devlink" temporal --rect 1270,0,64,64 --duration-ms 1000 --samples 4
expect "capture without a backend" 1 "CGGetActiveDisplayList returned no active display" \
  env -u KESU_PLATFORM_SIM "$devlink" capture --seconds 1
expect "capture without permission" 1 \
  "macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess returned false)" \
  env KESU_PLATFORM_SIM="$scenarios/no-permission.json" "$devlink" capture --seconds 1
for bad in "capture" "capture --seconds x" "capture --seconds 1 --interval-ms -1" "capture --seconds 1 extra" \
           "temporal --rect 1,2,3 --duration-ms 1 --samples 2" "temporal --rect 0,0,1,1 --duration-ms 1" \
           "temporal --rect 0,0,1,1 --duration-ms 1 --samples 256"; do
  # shellcheck disable=SC2086
  if "$devlink" $bad >/dev/null 2>"$work/err"; then fail "accepted: $bad"; fi
  [ -s "$work/err" ] || fail "no message for: $bad"
done
exit $status
