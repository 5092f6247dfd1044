#!/bin/sh
# ctest: integration
# The real shell as the launcher's client, under the stand-in launcher (tools/peers/fake-launcher)
# with the stand-in chat page (tools/peers/chat-page) on an Xvfb screen of the script's own:
# the request frames as sent, a session read refused four times (the page gets the fourth
# reply), account replies passed unchanged or replaced, refused subscriptions retried after
# growing delays and a frame of 1,025 bytes reconnected at once, graceful_quit ending the shell
# with 0; then the page signing in (register, then authorize_device with consent).
set -u
bin=$1
shell=$bin/kesu-desktop-shell
for tool in python3 node Xvfb jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../../tools/peers
. "$here/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME
export HOME="$work/home"
mkdir -p "$HOME"
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"

# shell NAME PAGE-OPTIONS...: the chat page peer NAME with those options, and the shell under the
# fake launcher (its options in $fake_options) in the background; $launcher is the launcher.
shell() {
  run=$1
  shift
  port=$(free_port)
  start_peer "$run-page" "$port" node "$peers/chat-page/server.mjs" --port "$port" "$@"
  python3 "$peers/fake-launcher/fake_launcher.py" --bundle "$work/$run" --child "$shell" \
    --log "$work/$run.jsonl" --frames "$work/$run.frames" --frameworks "$bin/../Frameworks" \
    --config-json "{\"endpoint\":\"http://127.0.0.1:$port/\",\"device_id\":\"dev-1\"}" \
    $fake_options -- --config @CONFIG --allow-loopback-development --show-chat &
  launcher=$!
  pids="$pids $launcher"
}
# received NAME REQUEST-ID: the session the page got in its auth_result of that id.
received() {
  wait_grep "$work/$1-page.out" "\"request_id\":$2,.*\"type\":\"auth_result\"" 60 &&
    grep "\"request_id\":$2,.*\"type\":\"auth_result\"" "$work/$1-page.out" | head -n1 |
    jq -c .data.session
}

ready='{"expires_at":-1,"generation":0,"status":"ready","token":"abcdefghijklmnop"}'
cat >"$work/replies" <<JSON
{"operation":"device_status","json":{"device":"running","reason":null}}
{"operation":"session","json":{"status":"refused","device_id":"r1"}}
{"operation":"session","json":{"status":"refused","device_id":"r2"}}
{"operation":"session","json":{"status":"refused","device_id":"r3"}}
{"operation":"session","json":{"status":"refused","device_id":"r4"}}
{"operation":"login","json":$ready}
{"operation":"renew","json":{"expires_at":1.5,"generation":0,"status":"ready","token":"abcdefghijklmnop"}}
{"operation":"logout","json":{"status":"temporarily_unavailable","error":{"code":"logout_failed","stage":"logout","message":"退出未完成，请检查本机状态后再操作！"}}}
JSON
cat >"$work/events" <<JSON
{"reply":{"status":"refused"},"close":true}
{"reply":{"status":"refused"},"close":true}
{"reply":{"status":"ready"},"events":[{"json":{"event":"show_chat"}},{"length":1025,"body":"$(printf '%1025s' '')"}],"close":true}
{"reply":{"status":"ready"},"events":[{"json":{"event":"unknown"}},{"wait":"$work/quit"},{"json":{"event":"graceful_quit"}}]}
JSON
fake_options="--replies $work/replies --events $work/events --subscriptions $work/subscribed"
shell client --post '{"type":"ready"}' \
  --post '{"type":"auth_request","operation":"session","request_id":11,"generation":1}' \
  --post '{"type":"auth_request","operation":"login","request_id":12,"generation":1}' \
  --post '{"type":"auth_request","operation":"renew","request_id":13,"generation":1}' \
  --post '{"type":"auth_request","operation":"logout","request_id":14,"generation":1}'

check "the fourth refusal" '{"device_id":"r4","status":"refused"}' "$(received client 11)"
check "a ready reply unchanged" "$ready" "$(received client 12)"
check "a fractional expiry" '{"status":"temporarily_unavailable"}' "$(received client 13)"
check "an error text changed by one character" '{"status":"temporarily_unavailable"}' \
  "$(received client 14)"
nonce=$(jq -r .nonce "$work/client/secrets.json")
device_status="{\"consent\":false,\"generation\":0,\"nonce\":\"$nonce\",\"operation\":\"device_status\"}"
check "the device status frame" "${#device_status} $device_status" \
  "$(grep -F "\"device_status\"" "$work/client.frames" | head -n1)"
check "four session reads" 4 "$(grep -c '"operation": "session"' "$work/client.jsonl")"

# Four subscriptions: after a refusal 100 ms, after the second 200 ms, after the long frame at once.
wait_grep "$work/subscribed" . 30
until [ "$(wc -l <"$work/subscribed")" -ge 4 ]; do sleep 0.05; done
gaps=$(awk 'NR > 1 { print $1 - last } { last = $1 }' "$work/subscribed" | tr '\n' ' ')
set -- $gaps
[ "$1" -ge 100 ] || fail "the first retry came after $1 ms"
[ "$2" -ge 200 ] || fail "the second retry came after $2 ms"
touch "$work/quit"
wait "$launcher"
check "exit after graceful_quit" 0 $?

# The page signs in as under scripts/run.
cat >"$work/replies" <<JSON
{"operation":"register","json":$ready}
{"operation":"authorize_device","json":$ready}
JSON
fake_options="--replies $work/replies"
shell signin --sign-in
check "authorized" "$ready" "$(received signin 2)"
check "the sign-in requests" "register false
authorize_device true" \
  "$(jq -r 'select(.request.operation == "register" or .request.operation == "authorize_device")
            | "\(.request.operation) \(.request.consent)"' "$work/signin.jsonl")"
kill -TERM "$launcher"
wait "$launcher"
check "exit after SIGTERM" 0 $?
exit $status
