#!/usr/bin/env bash
# The agent's processor time while the service holds its frames on a busy screen: a 1920x1080
# Xvfb screen of its own with the noise window (tools/peers/gtk-window/noise.py) moving about,
# and each agent given on the command line connected to a loopback service peer of its own whose
# welcome holds frames. All agents run side by side on the same screen, so every window measures
# them under the same load. Per window and agent: the share of one core (from utime + stime of
# /proc/PID/stat, "ticks", and from the scheduler run time of the live threads,
# /proc/PID/task/*/schedstat, "sched", finer but blind to threads that ended) and
# the context switches a second and the share of a core of each thread name; then min and median per
# agent, and the load average at the start and the end.
#
#   bench/agent_held_cpu.sh [--windows N] [--seconds S] [--display :N] [--pointer] AGENT...
#
# Run it pinned as the machine asks (taskset -c 2-7 bench/agent_held_cpu.sh ...). Needs Xvfb,
# python3-gi with GTK 3 (Debian's /usr/bin/python3), Node and the service peer's npm packages
# (scripts/install-deps).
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

# The windows, measured by one Python process that reads /proc for all agents within a few
# milliseconds at each window's start and end, and divides by the time that really passed.
agent_list=$(IFS=,; echo "${agents[*]}")
pid_list=$(IFS=,; echo "${agent_pids[*]}")
/usr/bin/python3 - "$windows" "$seconds" "$pid_list" "$agent_list" <<'PY'
import os, statistics, sys, time
windows, seconds = int(sys.argv[1]), float(sys.argv[2])
pids = [int(p) for p in sys.argv[3].split(",")]
names = sys.argv[4].split(",")
hz = os.sysconf("SC_CLK_TCK")

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

def snapshot(pid):
    """(seconds, utime + stime ticks, {tid: (name, switches, run_ns)})"""
    at = time.monotonic()
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            with open(base + "/comm") as f:
                name = f.read().strip().replace(" ", "_")
            with open(base + "/status") as f:
                switches = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
            with open(base + "/schedstat") as f:
                run = int(f.read().split()[0])
            threads[tid] = (name, switches, run)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return at, ticks, threads

print(f"agent_held_cpu: {windows} windows of {seconds:g} s, load at start: {load()}", flush=True)
results = {i: {"ticks": [], "sched": []} for i in range(len(pids))}
for w in range(1, windows + 1):
    before = [snapshot(p) for p in pids]
    time.sleep(seconds)
    after = [snapshot(p) for p in pids]
    for i, (b, a) in enumerate(zip(before, after)):
        span = a[0] - b[0]
        ticks = (a[1] - b[1]) / hz / span * 100
        per_name, sched_ns = {}, 0
        for tid, (name, switches, run) in a[2].items():
            _, sw0, run0 = b[2].get(tid, (name, 0, 0))
            sched_ns += run - run0
            n = per_name.setdefault(name, [0, 0])
            n[0] += switches - sw0
            n[1] += run - run0
        sched = sched_ns / 1e9 / span * 100
        results[i]["ticks"].append(ticks)
        results[i]["sched"].append(sched)
        threads = " ".join(f"{n}={sw / span:.1f}/{run / 1e9 / span * 100:.3f}%"
                           for n, (sw, run) in sorted(per_name.items()) if sw > 0)
        print(f"window {w} agent {i} ({names[i]}): ticks {ticks:.3f} % sched {sched:.3f} % "
              f"over {span:.2f} s, load {load()}; per thread switches/s/cpu: {threads}",
              flush=True)
print(f"agent_held_cpu: load at end: {load()}")
for i, name in enumerate(names):
    for kind in ("ticks", "sched"):
        v = results[i][kind]
        print(f"agent {name} {kind}: min {min(v):.3f} % median {statistics.median(v):.3f} % "
              f"of a core ({len(v)} windows)")
PY
