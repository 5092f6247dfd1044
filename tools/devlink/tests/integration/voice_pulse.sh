#!/bin/sh
# devlink voice speak through a private PulseAudio (lib/pulse.sh): the reply reaches the sound
# server whole, so the recording of the sink is not silent and about as long as espeak-ng's own
# rendering of the same text.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
. "$(dirname "$0")/../lib/pulse.sh"
start_pulse

text="你好，今天天气很好"
record_start "$work/recorded.wav"
expect "speak through the server" 0 "speaking tts_assets_missing
ready" "$devlink" voice speak "$text"
# "ready" came once the last buffer had played.
record_stop

espeak-ng -v cmn -w "$work/reference.wav" "$text"
loud=$(max_amplitude "$work/recorded.wav")
got=$(voiced_seconds "$work/recorded.wav")
want=$(voiced_seconds "$work/reference.wav")
echo "recorded: max amplitude $loud, voiced ${got}s; espeak-ng's own: ${want}s"
awk -v m="$loud" 'BEGIN { exit !(m > 0.05) }' || fail "the recording is silent (max $loud)"
about_as_long "$got" "$want" || fail "the recording lasts ${got}s, espeak-ng's own ${want}s"
exit $status
