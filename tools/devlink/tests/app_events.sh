#!/bin/sh
# ctest: integration
# devlink app-events and alert on the platform's stand-in: the delegate's reopen and menu events
# and the power messages sent on the stand-in's control socket (socat) reach the launcher's
# handlers; an alert with no answer queued takes its last button and is logged.
set -u
devlink=$1
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"socket":"%s","alert_log":"%s"}' \
  "$work/sim.sock" "$work/alerts.jsonl" >"$work/sim.json"

KESU_PLATFORM_SIM="$work/sim.json" "$devlink" app-events 6 >"$work/events" 2>"$work/events.err" &
pids="$!"
n=0
until [ -S "$work/sim.sock" ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
send() {  # send JSON: one control message, answered "ok"
  answer=$(printf '%s\n' "$1" | socat - "UNIX-CONNECT:$work/sim.sock")
  [ "$answer" = ok ] || fail "$1: $answer"
}
until_lines() {  # until_lines N: waits until the output has N lines
  n=0
  until [ "$(wc -l <"$work/events")" -ge "$1" ] || [ $n -ge 200 ]; do sleep 0.02; n=$((n + 1)); done
}
send '{"op":"power","message":"powered_on"}'
send '{"op":"power","message":"powered_on"}'
until_lines 2
send '{"op":"power","message":"can_sleep"}'
send '{"op":"power","message":"will_sleep"}'
until_lines 3
send '{"op":"menu","tag":0}'
send '{"op":"menu","tag":7}'
send '{"op":"menu"}'
send '{"op":"menu","tag":4}'
send '{"op":"reopen"}'
until_lines 5
wait "$pids"
check "app-events status" 0 $?
pids=
check "events" "wake
wake
sleep
menu 4
reopen" "$(cat "$work/events")"
check "nothing on standard error" "" "$(cat "$work/events.err")"

out=$(KESU_PLATFORM_SIM="$work/sim.json" "$devlink" alert T X informational 确定 取消)
check "alert answer" 1 "$out"
check "alert line" '{"title":"T","text":"X","style":"informational","buttons":["确定","取消"],"answer":1}' \
  "$(cat "$work/alerts.jsonl")"
exit $status
