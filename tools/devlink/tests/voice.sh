#!/bin/sh
# devlink voice-failure and voice speak --wav: the last voice failure record as the shell writes
# it, and a reply spoken by espeak-ng's Mandarin voice into the WAV stand-in.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

mkdir "$work/profile"
expect "voice_busy is recorded" 0 "" "$devlink" voice-failure "$work/profile" voice_busy
record=$(cat "$work/profile/last-voice-failure.json" 2>/dev/null)
case $record in
  '{"pid":'[0-9]*',"reason":"voice_busy","schema":"vaxo.voice-failure.v1","utc_epoch_ms":'[0-9]*'}') ;;
  *) fail "record: $record" ;;
esac
expect "voice_cancelled is not" 0 "" "$devlink" voice-failure "$work/profile" voice_cancelled
check "the record stays" "$record" "$(cat "$work/profile/last-voice-failure.json")"
ln -s "$work/profile" "$work/linked"
rm "$work/profile/last-voice-failure.json"
expect "a linked profile folder" 0 "" "$devlink" voice-failure "$work/linked" tts_failed
[ -e "$work/profile/last-voice-failure.json" ] && fail "written through a link"

expect "speak to the WAV stand-in" 0 "speaking tts_assets_missing
ready" "$devlink" voice speak --wav "$work/reply.wav" "你好，今天天气很好"
# 16-bit mono at 22,050 Hz; espeak-ng's text takes well over half a second.
bytes=$(wc -c < "$work/reply.wav")
[ "$bytes" -gt $((44 + 22050)) ] || fail "reply.wav holds $bytes bytes"
if command -v sox >/dev/null; then
  rms=$(sox "$work/reply.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
  awk -v r="$rms" 'BEGIN { exit !(r > 0.01) }' || fail "reply.wav is silent (RMS $rms)"
fi
exit $status
