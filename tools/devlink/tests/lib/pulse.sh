# A private PulseAudio for the voice scripts, sourced after common.sh: its own runtime folder and
# home under $work, one null sink "out" whose monitor a recorder takes down, and the measures a
# script compares. The server ends with the script (its pid is in $pids).
#
#   . "$lib/pulse.sh"
#   start_pulse                      # exits 77 (skipped) when a tool is missing
#   record_start "$work/heard.wav"   # returns once the recorder listens
#   …something speaks…
#   record_stop
#   voiced_seconds "$work/heard.wav"; max_amplitude "$work/heard.wav"
#
# The monitor is a faithful witness but for one thing: when the server rewinds the sink (a
# stream that joins it, or ends an underrun, is rendered again into what the sink had already
# rendered ahead), some of what the monitor had handed on is lost, up to a tenth of a second for
# paplay playing espeak-ng's own file. A speaker that makes the server rewind again and again
# loses far more, and that is what these scripts catch; about_as_long allows for the rest.
pulse_tools="pulseaudio pactl parecord sox espeak-ng"

start_pulse() {
  for tool in $pulse_tools; do
    command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 77; }
  done
  mkdir -p "$work/pulse-run" "$work/pulse-home"
  chmod 700 "$work/pulse-run"
  XDG_RUNTIME_DIR="$work/pulse-run" HOME="$work/pulse-home" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-native-protocol-unix \
    -L "module-null-sink sink_name=out" >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  pids="$pids $pulse_pid"
  # The clients: this server, with its cookie, whatever their own home is.
  export PULSE_SERVER="unix:$work/pulse-run/pulse/native"
  export PULSE_COOKIE="$work/pulse-home/.config/pulse/cookie"
  n=0
  until pactl info >/dev/null 2>&1; do
    n=$((n + 1))
    if [ $n -ge 1200 ] || ! kill -0 $pulse_pid 2>/dev/null; then
      echo "FAIL: no sound server: $(tail -3 "$work/pulse.log")"
      exit 1
    fi
    sleep 0.05
  done
}

# record_start FILE: records the sink's monitor into FILE (WAV: 44.1 kHz, two channels) until
# record_stop. Its short latency keeps little in flight between the sink and the file.
record_start() {
  record_file=$1
  parecord -d out.monitor --latency-msec=50 --file-format=wav "$1" 2>"$work/parecord.err" &
  recorder=$!
  pids="$pids $recorder"
  # Only a connected recorder hears the start of what plays.
  n=0
  until [ -n "$(pactl list short source-outputs 2>/dev/null)" ]; do
    n=$((n + 1))
    if [ $n -ge 1200 ] || ! kill -0 $recorder 2>/dev/null; then
      echo "FAIL: the recorder did not connect: $(cat "$work/parecord.err")"
      exit 1
    fi
    sleep 0.05
  done
}

# record_stop, once what was spoken has played out (the speaker said so): the recorder takes in
# another second of the sink's silence, so that everything before it is in the file, then is told
# to end and writes its file's header.
record_stop() {
  from=$(stat -c %s "$record_file" 2>/dev/null || echo 0)
  n=0
  until [ "$(stat -c %s "$record_file" 2>/dev/null || echo 0)" -ge $((from + 176400)) ]; do
    n=$((n + 1))
    # A recorder or server that has ended takes in nothing more: said at once, with what they
    # said, rather than after a minute of waiting.
    if [ $n -ge 1200 ] || ! kill -0 $recorder 2>/dev/null || ! kill -0 $pulse_pid 2>/dev/null; then
      state=running
      kill -0 $recorder 2>/dev/null || state="ended ($(cat "$work/parecord.err"))"
      kill -0 $pulse_pid 2>/dev/null || state="$state, the server ended"
      fail "the recorder stopped taking in the sink: $((($(stat -c %s "$record_file" 2>/dev/null || echo 0) - from) / 176)) ms of it in $n turns; recorder $state; server: $(tail -3 "$work/pulse.log")"
      break
    fi
    sleep 0.05
  done
  kill -INT $recorder 2>/dev/null
  wait $recorder 2>/dev/null
}

# voiced_seconds FILE: the length from the first to the last sample above the silence threshold.
voiced_seconds() {
  sox "$1" -n silence 1 0.02 1% reverse silence 1 0.02 1% reverse stat 2>&1 |
    awk '/Length \(seconds\)/ {print $3}'
}

max_amplitude() {
  sox "$1" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}'
}

# about_as_long GOT WANT: within a tenth (and 0.15 s) of each other.
about_as_long() {
  awk -v g="$1" -v w="$2" 'BEGIN { d = g - w; if (d < 0) d = -d; exit !(g > 0 && d <= 0.15 + w / 10) }'
}
