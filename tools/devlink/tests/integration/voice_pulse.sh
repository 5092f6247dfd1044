#!/bin/sh
# devlink voice speak through a private PulseAudio (its own runtime folder and home, a null sink
# whose monitor is recorded): the reply reaches the sound server and is not silent; its length
# is printed beside espeak-ng's own rendering of the same text.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
for tool in pulseaudio parecord sox espeak-ng; do
  command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

text="你好，今天天气很好"
mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" PULSE_SERVER="unix:$work/run/pulse/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-native-protocol-unix \
  -L "module-null-sink sink_name=out" >"$work/pulse.log" 2>&1 &
pids="$pids $!"
i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 400 ] || { fail "no sound server: $(tail -3 "$work/pulse.log")"; exit 1; }
  sleep 0.05
done

parecord -d out.monitor --latency-msec=500 --file-format=wav "$work/recorded.wav" &
recorder=$!
pids="$pids $recorder"
# Only once the recorder's stream is connected does it hear the reply's beginning.
i=0
until [ -n "$(pactl list short source-outputs 2>/dev/null)" ]; do
  i=$((i + 1))
  [ $i -lt 400 ] || { fail "the recorder did not connect"; exit 1; }
  sleep 0.05
done
expect "speak through the server" 0 "speaking tts_assets_missing
ready" "$devlink" voice speak "$text"
# The recorder lags the sink by its own buffering: let it take in the reply's end.
sleep 1
kill -INT $recorder 2>/dev/null
wait $recorder 2>/dev/null

espeak-ng -v cmn -w "$work/reference.wav" "$text"
# The recording holds silence before and after the reply: its length is what is not silent.
voiced() {  # seconds of the file above the silence threshold
  sox "$1" -n silence 1 0.02 1% reverse silence 1 0.02 1% reverse stat 2>&1 |
    awk '/Length \(seconds\)/ {print $3}'
}
loud=$(sox "$work/recorded.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
got=$(voiced "$work/recorded.wav")
want=$(voiced "$work/reference.wav")
echo "recorded: max amplitude $loud, voiced ${got}s; espeak-ng's own: ${want}s"
awk -v m="$loud" 'BEGIN { exit !(m > 0.05) }' || fail "the recording is silent (max $loud)"
# Not yet checked: the reply's first part (up to about a second) can be missing from the
# recording, and why (the recorder or the output's first writes) is still open. The lengths are
# printed above for the comparison.
exit $status
