# Shared by the remote-session scripts (sourced, with $devlink and $root set): a work folder, the
# loopback service with its rendezvous, devlink remote-session as the desktop and the Node mobile
# peer, and the checks.
#
#   service NAME SCENARIO-JSON       the service peer, logging to $work/NAME.log; sets $port
#   desktop NAME [OPTIONS...]        devlink remote-session for session "sess-1", standard output
#                                    in $work/NAME.out, its commands through `send_command NAME CMD`
#   mobile NAME SCRIPT [OPTIONS...]  the mobile peer, its lines in $work/NAME.mobile
#   messages NAME                    the messages the mobile opened, after "ready"
#   stop_desktop                     "stop", then waits for "ended"; stops the peers
[ -d "$root/tools/peers/node_modules/ws" ] && [ -d "$root/tools/peers/node_modules/jpeg-js" ] ||
  { echo "SKIP: npm ws and jpeg-js not installed (scripts/install-deps)"; exit 77; }
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
. "$root/tools/devlink/tests/lib/common.sh"
cleanup() {  # the desktop's command pipe closes first
  exec 4>&- 2>/dev/null
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${keep_work:-}" ] || rm -rf "$work"
}
trap '' PIPE  # a desktop whose session ended reads no more commands
same() { [ "$2" = "$3" ] || fail "$1:
  got:    $3
  wanted: $2"; }
psk=00112233445566778899aabbccddeeff

# wait_count FILE PATTERN N: until N lines of the file match, at most 20 s.
wait_count() {
  n=0
  until [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; do
    n=$((n + 1)); [ $n -ge 400 ] && { fail "never saw $3 lines $2 in $1"; return 1; }; sleep 0.05
  done
}
service() {
  printf '%s' "$2" >"$work/$1.scenario.json"
  node "$root/tools/peers/service/service.mjs" --port 0 --scenario "$work/$1.scenario.json" \
    --log "$work/$1.log" </dev/null >"$work/$1.service" 2>&1 &
  pids="$pids $!"
  n=0
  until grep -q '^listening ' "$work/$1.service" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 200 ] && { fail "service $1 never listened"; return 1; }; sleep 0.05
  done
  port=$(sed -n 's/^listening //p' "$work/$1.service")
  current=$1
}
script() { printf '%s' "$2" >"$1"; }
desktop() {
  name=$1
  shift
  mkfifo "$work/$name.in"
  mkdir -p "$work/$name.profile"
  KESU_DEVICE_TOKEN=tok "$devlink" remote-session --endpoint "http://127.0.0.1:$port" \
    --session sess-1 --psk $psk --allow-loopback-development --profile "$work/$name.profile" "$@" \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  desktop_pid=$!
  pids="$pids $desktop_pid"
  exec 4>"$work/$name.in"
}
mobile() {
  name=$1
  file=$2
  shift 2
  node "$root/tools/peers/remote-peer.mjs" mobile \
    --url "ws://127.0.0.1:$port/v1/remote/ws/sess-1?role=mobile" --psk $psk --peer-id phone-1 \
    --label "My phone" --script "$file" "$@" </dev/null >"$work/$name.mobile" 2>&1 &
  mobile_pid=$!
  pids="$pids $mobile_pid"
}
# send_command NAME CMD: hands the command to the desktop and waits until it was applied.
send_command() {
  before=$(grep -c -x "input $2" "$work/$1.out")
  echo "$2" >&4
  wait_count "$work/$1.out" "^input $2\$" $((before + 1))
}
messages() { grep -v -e '^{"event"' -e '^{"type":"ready"' "$work/$1.mobile"; }
stop_desktop() {
  grep -q '^ended$' "$work/$name.out" || echo stop >&4 2>/dev/null
  wait_grep "$work/$name.out" '^ended$' || cat "$work/$name.out" "$work/$name.err"
  exec 4>&-
  kill "$mobile_pid" 2>/dev/null
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  pids=
}
