# What the script tests share, sourced once a script has settled where it runs (after any
# re-run inside a namespace): a scratch folder $work, removed at exit once the processes listed
# in $pids are killed and waited for; $status, which the script exits with; and the checks that
# set it. A script whose clean-up or check differs defines its own after sourcing this. It
# lives in lib/ so that the tests/*.sh glob does not take it for a test. A caller that sets
# $keep_work (scripts/run) gets that folder instead, emptied now and kept at the end.
if [ -n "${keep_work:-}" ]; then
  rm -rf "$keep_work" && mkdir -p "$keep_work" && work=$keep_work || exit 1
else
  work=$(mktemp -d)
fi
pids=
cleanup() {
  # A function started in the background (as_user …  &) is a subshell whose program is its child:
  # the child goes first, or it outlives the test.
  for p in $pids; do pkill -P "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${keep_work:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    status=1
  fi
}
expect() {  # expect NAME WANTED_STATUS WANTED_OUTPUT COMMAND...: standard error kept in $work/err
  name=$1 want_rc=$2 want=$3
  shift 3
  got=$("$@" 2>"$work/err")
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, wanted $want_rc ($(cat "$work/err"))"
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
}
now_ms() { date +%s%3N; }
# wait_grep FILE PATTERN [SECONDS]: until a line of the file matches (20 s unless told); a
# failure shows what the file holds.
wait_grep() {
  n=0
  limit=$(( ${3:-20} * 20 ))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge $limit ] && { fail "never saw $2 in $1: $(cat "$1" 2>/dev/null)"; return 1; }; sleep 0.05
  done
}
# start_xvfb WxHxD [ARGS...]: an Xvfb server of the script's own on a free display number, with
# those further arguments, its pid in $xvfb_pid (not in $pids: a script that restarts it kills it
# itself), DISPLAY exported once the server has told its number. A server that has not told it
# within a minute (a loaded machine starts it slowly) ends the script.
start_xvfb() {
  exec 3>"$work/displayfd"
  xvfb_size=$1
  shift
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$xvfb_size" "$@" 2>"$work/xvfb.err" &
  xvfb_pid=$!
  exec 3>&-
  xvfb_started=$(date +%s)
  until [ -s "$work/displayfd" ]; do
    [ $(($(date +%s) - xvfb_started)) -lt 60 ] ||
      { echo "FAIL: Xvfb told no display within 60 s: $(cat "$work/xvfb.err")"; kill "$xvfb_pid"; exit 1; }
    sleep 0.05
  done
  DISPLAY=:$(head -n1 "$work/displayfd")
  export DISPLAY
}
free_port() {  # a loopback TCP port free a moment ago
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}
# start_peer NAME PORT COMMAND...: runs COMMAND until the script ends, its standard input held
# open on a FIFO, its output in $work/NAME.out and .err, and waits for it to print PORT as its
# first line. A peer that ends or stays silent for two minutes (a loaded machine can take many
# seconds to start Node) ends the script. $peer_pid is the peer's pid.
start_peer() {
  name=$1 port=$2
  shift 2
  [ -p "$work/hold" ] || { mkfifo "$work/hold" && exec 3<>"$work/hold"; }
  "$@" <"$work/hold" >"$work/$name.out" 2>"$work/$name.err" 3>&- &
  peer_pid=$!
  pids="$pids $peer_pid"
  started=$(date +%s)
  until [ -s "$work/$name.out" ] || ! kill -0 "$peer_pid" 2>/dev/null ||
    [ $(($(date +%s) - started)) -ge 120 ]; do
    sleep 0.05
  done
  [ "$(head -n 1 "$work/$name.out")" = "$port" ] && return 0
  if kill -0 "$peer_pid" 2>/dev/null; then state="still running"; else state="ended"; fi
  echo "FAIL: $name did not start ($state after $(($(date +%s) - started)) s): $(cat "$work/$name.out" "$work/$name.err")"
  exit 1
}
