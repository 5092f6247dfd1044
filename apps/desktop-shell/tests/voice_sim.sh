#!/bin/sh
# ctest: integration
# The chat page's voice through the headless driver (--sim-voice): a session that listens (the
# recogniser opens on the first Listen: "loading", then "listening"), hears a partial and a final
# utterance, speaks a reply with espeak-ng's voice into the WAV stand-in (the first reply names
# the missing local synthesis, later ones no reason), answers a repeated reply id and a reply
# while speaking without speaking them, ignores Listen while speaking and listens again once the
# reply has played, and stops reading when the session is switched off. The WAV file holds the
# first reply whole: about as long as espeak-ng's own rendering of the text.
set -u
bin=$1
sim=$bin/kesu-shell-sim
for tool in jq sox espeak-ng; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
. "$(dirname "$0")/../../../tools/devlink/tests/lib/pulse.sh"
unset KESU_PLATFORM_SIM DISPLAY KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
: >"$XDG_DATA_HOME/kesu-keychain"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

text="你好，今天天气很好"
page() { jq -cn --arg text "$1" '{op:"page",page:"chat",text:$text}'; }
await() { jq -cn --arg text "$1" --argjson play "${2:-0}" '{op:"await",text:$text,play_ms:$play}'; }
reply() {
  jq -cn --arg id "$1" --arg text "$2" \
    '{type:"voice_reply",generation:1,runtime_id:null,record_id:$id,text:$text}'
}
{
  echo '{"op":"load","page":"chat"}'
  page '{"type":"ready"}'
  page '{"type":"voice_session","generation":1,"enabled":true,"runtime_id":"rt1"}'
  await '"state":"listening"'
  jq -cn '{op:"voice_hear",partial:"今天"}'
  await '"voice_partial"'
  jq -cn --arg text "$text" '{op:"voice_hear",final:$text}'
  await '"voice_final"'
  page "$(reply r1 "$text")"
  await '"state":"speaking"'
  page '{"type":"voice_listen","generation":1,"runtime_id":null}'
  page "$(reply r1 "$text")"
  page "$(reply r2 "二")"
  # The sink plays the reply to its end.
  await '"reason":"","reply_record_id":"r1","state":"ready"' 50
  await '"state":"listening"'
  page "$(reply r3 "好的")"
  await '"reply_record_id":"r3","state":"speaking"'
  page '{"type":"voice_session","generation":2,"enabled":false,"runtime_id":null}'
  await '"generation":2,"reason":"","reply_record_id":null,"state":"ready"'
} >"$work/script"
"$sim" --sim-voice "$work/spoken.wav" --config "$work/shell.json" <"$work/script" \
  >"$work/out" 2>"$work/err" || fail "the driver ended with $?: $(cat "$work/err")"
check "the voice's deliveries" '{"type":"stop_reading"}
{"generation":1,"reason":"","state":"starting","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":null,"state":"loading","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":null,"state":"listening","type":"voice_status"}
{"generation":1,"text":"今天","type":"voice_partial"}
{"generation":1,"reason":"","reply_record_id":null,"state":"waiting","type":"voice_status"}
{"generation":1,"runtime_id":null,"text":"你好，今天天气很好","type":"voice_final","utterance":1}
{"generation":1,"reason":"tts_assets_missing","reply_record_id":"r1","state":"speaking","type":"voice_status"}
{"generation":1,"reason":"voice_reply_duplicate","reply_record_id":"r1","state":"ready","type":"voice_status"}
{"generation":1,"reason":"voice_busy","reply_record_id":"r2","state":"ready","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":"r1","state":"ready","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":null,"state":"listening","type":"voice_status"}
{"generation":1,"reason":"","reply_record_id":"r3","state":"speaking","type":"voice_status"}
{"type":"stop_reading"}
{"generation":2,"reason":"","state":"off","type":"voice_status"}
{"generation":2,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"}' \
  "$(sed -n 's/^deliver chat //p' "$work/out" | grep -e '"type":"voice_' -e '"type":"stop_reading"' |
    head -n 17)"
check "the driver's complaints" "" "$(cat "$work/err")"

espeak-ng -v cmn -w "$work/reference.wav" "$text"
got=$(voiced_seconds "$work/spoken.wav")
want=$(voiced_seconds "$work/reference.wav")
about_as_long "$got" "$want" || fail "the sink played ${got}s, espeak-ng's own lasts ${want}s"
exit $status
