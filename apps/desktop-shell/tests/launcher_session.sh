#!/bin/sh
# ctest: integration
# The session client under a stand-in launcher (tools/peers/fake-launcher, its parent): devlink
# session-request gets its reply; a group-readable folder, a group-writable socket or a server
# that is not the parent (socat) are refused; replies of 1 and 32769 bytes are invalid; and the
# real shell, on an Xvfb screen of the script's own, keeps neither token nor nonce in
# /proc/PID/environ, and ends with 0 when its launcher is told to stop.
set -u
bin=$1
devlink=$bin/devlink
shell=$bin/kesu-desktop-shell
for tool in python3 socat Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
fake=$here/../../../tools/peers/fake-launcher/fake_launcher.py
. "$here/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME
export HOME="$work/home"
mkdir -p "$HOME"
request='{"consent":false,"generation":0,"operation":"account_status"}'

# request NAME [FAKE-OPTIONS...]: devlink session-request as the fake launcher's child; prints
# what devlink printed.
request() {
  name=$1
  shift
  python3 "$fake" --bundle "$work/$name" --child "$devlink" --child-name devlink \
    --log "$work/$name.jsonl" --out "$work/$name.out" "$@" -- session-request "$request"
  cat "$work/$name.out"
}

check "a reply" '{"status":"ok"}' "$(request ok)"
check "the request as sent" \
  "{\"request\": {\"consent\": false, \"generation\": 0, \"nonce\": \"$(jq -r .nonce "$work/ok/secrets.json")\", \"operation\": \"account_status\"}}" \
  "$(cat "$work/ok.jsonl")"
check "folder 0750" session_parent_mismatch "$(request folder --folder-mode 0750)"
check "socket 0660" session_parent_mismatch "$(request sock --socket-mode 0660)"
echo '{"length":1,"body":"1"}' >"$work/short.replies"
check "a reply of 1 byte" invalid_session_reply "$(request short --replies "$work/short.replies")"
python3 -c 'import json; print(json.dumps({"length": 32769, "body": "\"" + "x" * 32767 + "\""}))' \
  >"$work/long.replies"
check "a reply of 32769 bytes" invalid_session_reply "$(request long --replies "$work/long.replies")"
python3 -c 'import json; print(json.dumps({"json": "x" * 32766}))' >"$work/longest.replies"
check "a reply of 32768 bytes" "\"$(python3 -c 'print("x" * 32766)')\"" \
  "$(request longest --replies "$work/longest.replies")"

# A server that is not the parent: socat in a private folder of ours.
mkdir -m 700 "$work/socat"
socat UNIX-LISTEN:"$work/socat/VaxoSession-x.sock",mode=600,fork SYSTEM:'echo' 2>/dev/null &
pids="$pids $!"
for _ in $(seq 200); do [ -S "$work/socat/VaxoSession-x.sock" ] && break; sleep 0.05; done
check "a server not the parent" session_parent_mismatch \
  "$(request socat --socket "$work/socat/VaxoSession-x.sock")"

# --- the real shell under the fake launcher, on a screen of our own.
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"
python3 "$fake" --bundle "$work/shell" --child "$shell" --pid-file "$work/shell.pid" \
  --out "$work/shell.out" -- --config @CONFIG --show-chat &
launcher=$!
# xdotool ends at the first X error, and a window it has listed can be gone before it asks for its
# attributes (BadWindow): the toolkit makes and drops windows while the shell starts, which a
# loaded machine spreads over the search. A search that ends so is made again until the window
# shows or the minute is up.
deadline=$(($(date +%s) + 60))
until xdotool search --onlyvisible --name '^Tavren · 和我聊聊$' >/dev/null 2>"$work/xdotool.err"; do
  [ "$(date +%s)" -lt "$deadline" ] ||
    { fail "the chat window never showed: $(cat "$work/xdotool.err")"; break; }
  sleep 0.1
done
pid=$(cat "$work/shell.pid")
tr '\0' '\n' <"/proc/$pid/environ" >"$work/environ"
for secret in nonce app_token; do
  value=$(jq -r ".$secret" "$work/shell/secrets.json")
  grep -qF "$value" "$work/environ" && fail "the shell's environment still holds the $secret"
done
# (The names stay in the block the kernel shows; their values are overwritten.)
# The launcher passes SIGTERM on; waited for, not timed.
kill -TERM "$launcher"
wait "$launcher"
check "exit after SIGTERM" 0 $?
check "nothing printed" "" "$(cat "$work/shell.out")"
exit $status
