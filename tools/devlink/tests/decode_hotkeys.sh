#!/bin/sh
# devlink decode and devlink hotkeys: outputs and exit codes as the commands promise.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

expect() {  # expect WHAT EXPECTED_STATUS EXPECTED_OUTPUT ACTUAL_STATUS ACTUAL_OUTPUT
  if [ "$4" != "$2" ] || [ "$5" != "$3" ]; then
    echo "$1: expected status $2 and [$3], got $4 and [$5]"; status=1
  fi
}

out=$(printf '{"stream":3,"type":"open"}' | "$devlink" decode relay); rc=$?
expect "relay open" 0 '{"type":"open","stream":3}' $rc "$out"
out=$(printf '{"type":"open","stream":-1}' | "$devlink" decode relay); rc=$?
expect "relay refused" 1 'refused: invalid value: integer `-1`, expected u64' $rc "$out"
out=$(printf '{"type":"direct_open","stream":1,"path":"/p","authorization":"Bearer sk-1","template_bytes":0,"images":[]}' |
      "$devlink" decode relay); rc=$?
expect "relay secret" 0 '{"type":"direct_open","stream":1,"path":"/p","authorization":"<redacted>","template_bytes":0,"images":[]}' $rc "$out"
# A member of a tagged message is read from buffered content: its error has no position.
out=$(printf '{"type":"temporal_trigger",\n "request_id": 5\n}' | "$devlink" decode control); rc=$?
expect "control member" 1 'refused: invalid type: integer `5`, expected a string' $rc "$out"
if printf '{}' | "$devlink" decode nonsense >/dev/null 2>&1; then echo "unknown kind accepted"; status=1; fi

out=$("$devlink" hotkeys save-status "$work" 5 registered unavailable); rc=$?
expect "save-status" 0 '' $rc "$out"
printf '{\n  "revision": 5,\n  "pause": "registered",\n  "stop": "unavailable"\n}' > "$work/expected"
cmp -s "$work/expected" "$work/hotkeys-status.json" || { echo "status file differs"; status=1; }
out=$("$devlink" hotkeys save-status "$work/missing" 5 registered unavailable disabled 2>&1); rc=$?
expect "save-status failure" 1 'devlink: write_failed' $rc "$out"
if "$devlink" hotkeys save-status "$work" 5 registered bogus >/dev/null 2>&1; then echo "bad state accepted"; status=1; fi

out=$("$devlink" hotkeys load "$work"); rc=$?
expect "load defaults" 0 '{"revision":0,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Escape"},"orb_background":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"B"}}' $rc "$out"

out=$("$devlink" hotkeys capture-held "$work"); rc=$?
expect "capture-held" 0 'false' $rc "$out"
exit $status
