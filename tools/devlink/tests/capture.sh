#!/bin/sh
# devlink monitors, select-monitor, capture-dims and stream on the platform stand-in (and with no
# display backend at all), driving the stand-in through its control socket with socat.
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

retina=$scenarios/retina.json
expect "monitors on retina" 0 \
  '{"dpi_scale":2.0,"height":1800,"id":"1","is_primary":true,"left":0,"name":"Display 1 (Primary)","top":0,"width":2880}' \
  env KESU_PLATFORM_SIM="$retina" "$devlink" monitors
expect "monitors without a backend" 1 "CGGetActiveDisplayList returned no active display" \
  env -u KESU_PLATFORM_SIM "$devlink" monitors
expect "stream without a backend" 1 "CGGetActiveDisplayList returned no active display" \
  env -u KESU_PLATFORM_SIM "$devlink" stream 1

# A scenario of this test's own, so that its socket is this test's alone.
scenario() {  # scenario FILE KNOBS_JSON
  sed -e "s#/tmp/kesu-sim-retina.sock#$work/sim.sock#" -e "s#^}#,\"knobs\":$2}#" "$retina" >"$1"
}
scenario "$work/plain.json" '{}'
dual=$work/dual.json
sed -e "s#/tmp/kesu-sim-dual.sock#$work/dual.sock#" "$scenarios/dual.json" >"$dual"

expect "select 42" 0 \
  '{"dpi_scale":1.0,"height":1080,"id":"42","is_primary":false,"left":1440,"name":"Display 42","top":-120,"width":1920}' \
  env KESU_PLATFORM_SIM="$dual" "$devlink" select-monitor " 42 "
expect "select the primary" 0 \
  '{"dpi_scale":2.0,"height":1800,"id":"1","is_primary":true,"left":0,"name":"Display 1 (Primary)","top":0,"width":2880}' \
  env KESU_PLATFORM_SIM="$dual" "$devlink" select-monitor
expect "select blank" 1 "monitor_id must not be empty" env KESU_PLATFORM_SIM="$dual" "$devlink" select-monitor "  "
expect "select unknown" 1 "unknown monitor id: 7" env KESU_PLATFORM_SIM="$dual" "$devlink" select-monitor 007
expect "select not a number" 1 "unknown monitor id: -1" env KESU_PLATFORM_SIM="$dual" "$devlink" select-monitor -1

expect "capture-dims 6016x3384" 0 \
  '{"downscaled":true,"height":3072,"width":5461,"x_scale":0.9077460106382979,"y_scale":0.9078014184397163}' \
  "$devlink" capture-dims 6016 3384 1
expect "capture-dims retina" 0 '{"downscaled":false,"height":1800,"width":2880,"x_scale":2.0,"y_scale":2.0}' \
  "$devlink" capture-dims 1440 900 2
expect "capture-dims width limit" 0 '{"downscaled":true,"height":81,"width":8192,"x_scale":0.8192,"y_scale":0.81}' \
  "$devlink" capture-dims 10000 100 1
expect "capture-dims 3 bytes" 1 "capture frame limits must allow at least one pixel" \
  "$devlink" capture-dims 6016 3384 1 --max-bytes 3
expect "capture-dims zero max" 1 "capture frame limits must allow at least one pixel" \
  "$devlink" capture-dims 100 100 1 --max 0x10
expect "capture-dims bad scale" 1 "display logical geometry and backing scale must be positive finite" \
  "$devlink" capture-dims 100 100 0
for bad in "capture-dims" "capture-dims 1 2" "capture-dims a 2 3" "capture-dims 1 2 3 --max 5" \
           "capture-dims 1 2 3 --bogus" "stream" "stream x" "monitors extra" "select-monitor 1 2"; do
  # shellcheck disable=SC2086
  if "$devlink" $bad >/dev/null 2>"$work/err"; then fail "accepted: $bad"; fi
  [ -s "$work/err" ] || fail "no message for: $bad"
done

# A live stream: the first frame at start, one more after a pointer move, a rebuild request
# after a mode change. The stream runs long enough for a loaded machine to take every step
# within it; the waits end with what they wait for.
send() { echo "$1" | socat - "UNIX-CONNECT:$work/sim.sock"; }
frames_within() {  # frames_within N SECONDS: until N frame lines have come
  until_ms=$(($(now_ms) + $2 * 1000))
  until [ "$(grep -c '^frame ' "$work/out")" -ge "$1" ] || [ "$(now_ms)" -ge $until_ms ]; do sleep 0.05; done
}
KESU_PLATFORM_SIM="$work/plain.json" "$devlink" stream 15 >"$work/out" 2>"$work/err" &
pid=$!
frames_within 1 15
[ "$(send '{"op":"move_pointer","x":10,"y":10}')" = ok ] || fail "move_pointer not ok"
frames_within 2 15
[ "$(send '{"op":"set_mode","display":1,"width":1440,"height":900}')" = ok ] || fail "set_mode not ok"
[ "$(send '{"op":"paint","display":9,"rect":[0,0,1,1],"color":"#000000"}')" = "error: unknown display 9" ] ||
  fail "a bad op is not answered with its error"
wait "$pid" || fail "stream exited $?"
pid=
[ "$(head -n 1 "$work/out")" = "sck:1:display=1:origin=0,0:size=2880x1800" ] || fail "source key: $(head -n 1 "$work/out")"
[ "$(grep -c '^frame [0-9][0-9]*$' "$work/out")" -ge 2 ] || fail "fewer than two frames: $(cat "$work/out")"
grep -qx rebuild_requested "$work/out" || fail "no rebuild_requested: $(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "frames_discarded 0" ] || fail "last line: $(tail -n 1 "$work/out")"

# Failed builds print their text.
expect "no permission" 1 \
  "macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess returned false)" \
  env KESU_PLATFORM_SIM="$scenarios/no-permission.json" "$devlink" stream 1
scenario "$work/class.json" '{"class_registration_error":"class_addIvar(_ctx) failed"}'
expect "class registration" 1 "class_addIvar(_ctx) failed" env KESU_PLATFORM_SIM="$work/class.json" "$devlink" stream 1
scenario "$work/watch.json" '{"reconfiguration_callback_error":1001}'
expect "callback registration" 1 "CGDisplayRegisterReconfigurationCallback failed with CGError 1001" \
  env KESU_PLATFORM_SIM="$work/watch.json" "$devlink" stream 1
start=$(date +%s)
expect "start never completes" 1 "SCStream startCapture failed: SCStream.startCapture: timed out after 10s" \
  env KESU_PLATFORM_SIM="$scenarios/start-never-completes.json" "$devlink" stream 1
[ $(($(date +%s) - start)) -ge 9 ] || fail "gave up before 10 s"
exit $status
