#!/bin/sh
# The X11 backend outlives its server: an Xvfb server killed under a running capture is reported
# unavailable, and the same display started again (at another size) is found by the capture's
# rebuilds, whose frames resume on a new stream.
set -u
devlink=$1
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../lib/common.sh"
unset KESU_PLATFORM_SIM

start_xvfb 640x480x24
server=$xvfb_pid
number=${DISPLAY#:}

# Frames asked for one every 100 ms, so that the still screen keeps answering.
"$devlink" capture --seconds 60 --interval-ms 100 >"$work/frames" 2>"$work/capture.err" &
capturer=$!
pids="$pids $capturer"
wait_grep "$work/frames" '"size":"640x480","source":"sck:1:' 60 || exit 1
kill "$server"
wait "$server" 2>/dev/null
wait_grep "$work/frames" '"unavailable":"' 30 || exit 1
# The same display again, at another size (the old socket is gone with the old server).
Xvfb ":$number" -noreset -nolisten tcp -screen 0 800x600x24 2>"$work/xvfb2.err" &
pids="$pids $!"
wait_grep "$work/frames" '"size":"800x600","source":"sck:[2-9][0-9]*:display=[0-9]*:origin=0,0:size=800x600"' 60 ||
  fail "no frame from the restarted server: $(tail -c 600 "$work/frames") $(cat "$work/capture.err")"
kill "$capturer" 2>/dev/null
exit $status
