#!/bin/sh
# Speech through a private PulseAudio (its own runtime folder and home, a null sink "out" whose
# monitor is the default source), with the fake speech runtime: a 16 kHz fixture played with
# paplay reaches the recogniser as 100 ms chunks of 1600 samples, and fake synthesis spoken by
# devlink speech speak is recorded with parecord.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
for tool in pulseaudio pactl paplay parecord sox; do
  command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
fakes=$(cd "$(dirname "$devlink")/.." && pwd)/fake-speech

mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" PULSE_SERVER="unix:$work/run/pulse/native"
export XDG_DATA_HOME="$work/data"
pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-native-protocol-unix \
  -L "module-null-sink sink_name=out" >"$work/pulse.log" 2>&1 &
pids="$pids $!"
i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 400 ] || { fail "no sound server: $(tail -3 "$work/pulse.log")"; exit 1; }
  sleep 0.05
done
pactl set-default-source out.monitor

# A bundle of fake libraries and placeholder synthesis files, with its manifest.
b=$work/VAXO.app
mkdir -p "$b/Contents/MacOS" "$b/Contents/Frameworks" "$b/Contents/Resources/speech/tts"
: >"$b/Contents/MacOS/kesu-desktop-shell"
cp "$fakes/libkesu_fake_onnxruntime.so" "$b/Contents/Frameworks/libonnxruntime.so"
cp "$fakes/libkesu_fake_sherpa.so" "$b/Contents/Frameworks/libsherpa-onnx-c-api.so"
cp "$fakes/libkesu_fake_sherpa.so" "$b/Contents/Frameworks/libsherpa-onnx-tts.so"
for f in model.onnx lexicon.txt tokens.txt date.fst number.fst; do echo "$f" >"$b/Contents/Resources/speech/tts/$f"; done
entry() { printf '{"path":"%s","sha256":"%s","bytes":%s,"role":"%s"}' "$1" \
  "$(sha256sum "$2" | cut -d' ' -f1)" "$(stat -c %s "$2")" "$3"; }
fw=$b/Contents/Frameworks
sp=$b/Contents/Resources/speech
printf '{"files":[%s,%s,%s,%s,%s,%s,%s,%s]}' \
  "$(entry runtime/libonnxruntime.so "$fw/libonnxruntime.so" native_runtime)" \
  "$(entry runtime/libsherpa-onnx-c-api.so "$fw/libsherpa-onnx-c-api.so" native_runtime)" \
  "$(entry runtime/libsherpa-onnx-tts.so "$fw/libsherpa-onnx-tts.so" tts_runtime)" \
  "$(entry tts/model.onnx "$sp/tts/model.onnx" tts_model)" \
  "$(entry tts/lexicon.txt "$sp/tts/lexicon.txt" tts_data)" \
  "$(entry tts/tokens.txt "$sp/tts/tokens.txt" tts_data)" \
  "$(entry tts/date.fst "$sp/tts/date.fst" tts_data)" \
  "$(entry tts/number.fst "$sp/tts/number.fst" tts_data)" >"$work/manifest.json"

# Recognition: the fixture through the monitor; the fake logs each piece it is fed.
sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 3 sine 440 vol 0.5
printf 'text 1 heard\nendpoint 96000\nlog %s\n' "$work/fed.txt" >"$work/listen.script"
KESU_FAKE_SHERPA_SCRIPT="$work/listen.script" "$devlink" speech listen --bundle "$b" \
  --manifest "$work/manifest.json" --seconds 30 >"$work/listen.out" 2>&1 &
listener=$!
pids="$pids $listener"
i=0
until [ -n "$(pactl list short source-outputs 2>/dev/null)" ]; do
  i=$((i + 1))
  [ $i -lt 400 ] || { fail "the recogniser did not connect: $(cat "$work/listen.out")"; break; }
  sleep 0.05
done
paplay "$work/tone.wav"
wait $listener
check "the final" "final heard" "$(grep final "$work/listen.out")"
sizes=$(awk '{print NF}' "$work/fed.txt" | sort -u | tr '\n' ' ')
check "100 ms chunks" "1600 " "$sizes"
peak=$(awk '{for (i = 1; i <= NF; i++) { v = $i < 0 ? -$i : $i; if (v > m) m = v }} END {print m + 0}' "$work/fed.txt")
echo "fed $(wc -l <"$work/fed.txt") chunks, peak $peak"
awk -v m="$peak" 'BEGIN { exit !(m > 0.3) }' || fail "the fixture did not reach the recogniser (peak $peak)"

# Synthesis: one second of a 440 Hz tone from the fake, recorded from the monitor.
awk 'BEGIN { printf "rate 16000\nrepeat 10\nchunk"; for (i = 0; i < 1600; i++) printf " %.5f", 0.2 * sin(2 * 3.14159265 * 440 * i / 16000); print "" }' >"$work/speak.script"
parecord -d out.monitor --latency-msec=100 --file-format=wav "$work/recorded.wav" &
recorder=$!
pids="$pids $recorder"
i=0
until [ "$(pactl list short source-outputs 2>/dev/null | wc -l)" -ge 1 ]; do
  i=$((i + 1))
  [ $i -lt 400 ] || { fail "the recorder did not connect"; break; }
  sleep 0.05
done
expect "speak through the server" 0 "played" env KESU_FAKE_SHERPA_SCRIPT="$work/speak.script" \
  "$devlink" speech speak --bundle "$b" --manifest "$work/manifest.json" "你好"
sleep 0.5  # the recorder's own buffering
kill -INT $recorder 2>/dev/null
wait $recorder 2>/dev/null
loud=$(sox "$work/recorded.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
echo "recorded: max amplitude $loud"
awk -v m="$loud" 'BEGIN { exit !(m > 0.3) }' || fail "the recording is silent (max $loud)"
exit $status
