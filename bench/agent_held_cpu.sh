#!/usr/bin/env bash
# The agent's processor time while the service holds its frames on a busy screen: a 1920x1080
# Xvfb screen of its own with the noise window (tools/peers/gtk-window/noise.py) moving about,
# and each agent given on the command line connected to a loopback service peer of its own whose
# welcome holds frames. All agents run side by side on the same screen, so every window measures
# them under the same load. Per window and agent: the share of one core (from the threads'
# scheduler run time, /proc/PID/task/*/schedstat, and from utime+stime of /proc/PID/stat) and
# the wake-ups a second and the share of a core of each thread name; then min and median per
# agent, and the load average at the start and the end.
#
#   bench/agent_held_cpu.sh [--windows N] [--seconds S] [--display :N] [--pointer] AGENT...
#
# Run it pinned as the machine asks (taskset -c 2-7 bench/agent_held_cpu.sh ...). Needs Xvfb,
# python3-gi with GTK 3 (Debian's /usr/bin/python3), Node and the service peer's npm packages (scripts/install-deps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=5 seconds=30 display= pointer=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --windows) windows=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --display) display=$2; shift 2 ;;
    --pointer) pointer=--pointer; shift ;;
    --) shift; break ;;
    -*) echo "usage: $0 [--windows N] [--seconds S] [--display :N] [--pointer] AGENT..." >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $# -ge 1 ]] || { echo "usage: $0 [--windows N] [--seconds S] [--display :N] [--pointer] AGENT..." >&2; exit 2; }
agents=("$@")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_grep() {  # FILE PATTERN SECONDS
  for _ in $(seq $(($3 * 20))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "agent_held_cpu: never saw '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# The screen: a display of our own, or the one named.
if [[ -n "$display" ]]; then
  Xvfb "$display" -nolisten tcp -screen 0 1920x1080x24 >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
else
  exec 3>"$work/displayfd"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  wait_grep "$work/displayfd" . 10
  export DISPLAY=":$(head -n1 "$work/displayfd")"
fi
/usr/bin/python3 "$root/tools/peers/gtk-window/noise.py" $pointer >"$work/noise.out" 2>&1 &
pids+=($!)
wait_grep "$work/noise.out" '^ready ' 30

# One peer and one agent per build.
scenario='{"fence":1,"welcome":{"apps":false,"frame_lanes":2,"rgb_frames":true,"frames_held":true,"remote_relay_supported":false}}'
agent_pids=()
for i in "${!agents[@]}"; do
  printf '%s' "$scenario" >"$work/scenario$i.json"
  node "$root/tools/peers/service/service.mjs" --host 127.0.0.1 --port 0 \
    --scenario "$work/scenario$i.json" --log "$work/peer$i.log" </dev/null >"$work/peer$i.out" 2>&1 &
  pids+=($!)
  wait_grep "$work/peer$i.out" '^listening ' 60
  port=$(sed -n 's/^listening //p' "$work/peer$i.out")
  printf '{"endpoint":"http://127.0.0.1:%s","tenant_id":"t1","device_id":"d%s"}' "$port" "$i" \
    >"$work/device$i.json"
  mkfifo "$work/console$i"
  mkdir -p "$work/home$i"
  KESU_DEVICE_TOKEN=tok HOME="$work/home$i" XDG_DATA_HOME="$work/home$i/data" \
    "${agents[$i]}" --config "$work/device$i.json" --allow-loopback-development --start user \
    <"$work/console$i" >"$work/agent$i.out" 2>"$work/agent$i.err" &
  agent_pids+=($!)
  pids+=($!)
  exec {fd}>"$work/console$i"  # the console stays open while the agent runs
  wait_grep "$work/agent$i.err" 'device-agent connected' 60
done
sleep 5  # start-up settles: the first keyframe attempt, the supervisor's first loads

# cpu_ns PID: the scheduler run time of the process's live threads, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# ticks PID: utime + stime of the whole process, in clock ticks.
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
# wakes PID: "name switches run_ns" per thread name: voluntary and involuntary switches and
# scheduler run time, summed over the threads of that name.
wakes() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null)" \
      "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done | awk 'NF == 3 {s[$1] += $2; r[$1] += $3} END {for (n in s) print n, s[n], r[n]}' | sort
}
hz=$(getconf CLK_TCK)
echo "agent_held_cpu: DISPLAY=$DISPLAY, $windows windows of $seconds s, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for w in $(seq "$windows"); do
  declare -A ns0=() t0=()
  for i in "${!agent_pids[@]}"; do
    p=${agent_pids[$i]}
    ns0[$i]=$(cpu_ns "$p") t0[$i]=$(ticks "$p")
    wakes "$p" >"$work/wakes$i.before"
  done
  sleep "$seconds"
  for i in "${!agent_pids[@]}"; do
    p=${agent_pids[$i]}
    kill -0 "$p" 2>/dev/null || { echo "agent_held_cpu: agent $i ended:" >&2; cat "$work/agent$i.err" >&2; exit 1; }
    ns=$(($(cpu_ns "$p") - ns0[$i])) t=$(($(ticks "$p") - t0[$i]))
    wakes "$p" >"$work/wakes$i.after"
    per_thread=$(join -a2 "$work/wakes$i.before" "$work/wakes$i.after" |
      awk -v s="$seconds" '{
        if (NF == 5) { b = $2; rb = $3; a = $4; ra = $5 } else { b = 0; rb = 0; a = $2; ra = $3 }
        if (a > b) printf "%s=%.1f/%.3f%% ", $1, (a - b) / s, (ra - rb) / (s * 1e7) }')
    awk -v w="$w" -v i="$i" -v a="${agents[$i]}" -v ns="$ns" -v t="$t" -v s="$seconds" -v hz="$hz" \
      -v l="$(cut -d' ' -f1 /proc/loadavg)" -v pt="$per_thread" 'BEGIN {
        printf "window %d agent %d (%s): sched %.3f %% ticks %.3f %% load %s wakes/s/cpu: %s\n",
          w, i, a, ns / (s * 1e7), t * 100 / (s * hz), l, pt }' | tee -a "$work/results"
  done
done
echo "agent_held_cpu: load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!agents[@]}"; do
  for k in sched ticks; do
    grep " agent $i " "$work/results" | sed -n "s/.* $k \([0-9.]*\) %.*/\1/p" | sort -n |
      awk -v a="${agents[$i]}" -v k="$k" '{v[NR] = $1} END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "agent %s %s: min %.3f %% median %.3f %% of a core (%d windows)\n", a, k, v[1], m, NR }'
  done
done
