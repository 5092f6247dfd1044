#!/bin/sh
# ctest: integration
# The shell speaks a reply with its own voice (espeak-ng through the sound server) to a private
# PulseAudio (tools/devlink/tests/lib/pulse.sh): the chat page hears "speaking" with the missing
# local synthesis named, then "ready" once it has played, and the recording of the sink is not
# silent and about as long as espeak-ng's own rendering of the text.
set -u
bin=$1
sim=$bin/kesu-shell-sim
command -v jq >/dev/null || { echo "jq is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
. "$(dirname "$0")/../../../tools/devlink/tests/lib/pulse.sh"
start_pulse
unset KESU_PLATFORM_SIM DISPLAY KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
: >"$XDG_DATA_HOME/kesu-keychain"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

text="你好，今天天气很好"
page() { jq -cn --arg text "$1" '{op:"page",page:"chat",text:$text}'; }
await() { jq -cn --arg text "$1" '{op:"await",text:$text}'; }
{
  echo '{"op":"load","page":"chat"}'
  page '{"type":"ready"}'
  page '{"type":"voice_engine","generation":1,"enabled":true}'
  await '"state":"ready"'
  page "$(jq -cn --arg text "$text" \
    '{type:"voice_reply",generation:1,runtime_id:null,record_id:"r1",text:$text}')"
  await '"reply_record_id":"r1","state":"ready"'
} >"$work/script"
record_start "$work/recorded.wav"
"$sim" --config "$work/shell.json" <"$work/script" >"$work/out" 2>"$work/err" ||
  fail "the driver ended with $?: $(cat "$work/err")"
record_stop
check "the reply's statuses" '{"generation":1,"reason":"tts_assets_missing","reply_record_id":"r1","state":"speaking","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":"r1","state":"ready","type":"voice_status"}' \
  "$(sed -n 's/^deliver chat //p' "$work/out" | grep '"reply_record_id":"r1"')"
check "the driver's complaints" "" "$(cat "$work/err")"

espeak-ng -v cmn -w "$work/reference.wav" "$text"
loud=$(max_amplitude "$work/recorded.wav")
got=$(voiced_seconds "$work/recorded.wav")
want=$(voiced_seconds "$work/reference.wav")
echo "recorded: max amplitude $loud, voiced ${got}s; espeak-ng's own: ${want}s"
awk -v m="$loud" 'BEGIN { exit !(m > 0.05) }' || fail "the recording is silent (max $loud)"
about_as_long "$got" "$want" || fail "the recording lasts ${got}s, espeak-ng's own ${want}s"
exit $status
