#!/bin/sh
# ctest: integration
# devlink relay (the agent's relay link alone) against the loopback service peer, in a network
# namespace of its own (port 443 free, nothing leaves): TCP tunnels to a socat echo and through
# tinyproxy and microsocks to a name only they resolve, stream overflow, malformed messages and a
# refused upgrade, and direct-mode requests to the HTTPS provider peer (refusals, streaming, a
# held frame rebuilt, headers that cannot be used). Skipped (exit 77) without a namespace.
set -u
devlink=$1
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n" "network namespace" "$0" "$@"
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
export KESU_DEVICE_TOKEN=relay-device-token
sh "$peers/make-test-ca.sh" "$work/ca"
export SSL_CERT_FILE="$work/ca/ca.pem"

wait_line() {  # wait_line FILE PATTERN
  n=0
  until grep -q "$2" "$1" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
}
background() {  # background NAME COMMAND...: output in $work/NAME.out
  name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids="$pids $!"
}
# The socat echo and the HTTPS provider, each on port 443 of its own address.
# The providers end when their standard input does: a FIFO this script holds open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
provider_https() {  # provider_https ADDRESS SCENARIO_JSON
  printf '%s' "$2" >"$work/provider-$1.json"
  node "$peers/provider/https.mjs" --host "$1" --port 443 --tls "$work/ca/provider.pem" \
    "$work/ca/provider.key" --scenario "$work/provider-$1.json" --log "$work/provider-$1.log" \
    <"$work/hold" >"$work/provider-$1.out" 2>&1 3>&- &
  pids="$pids $!"
  wait_line "$work/provider-$1.out" '^listening'
}

# hold NAME UNTIL: returns half a second after every line of UNTIL matches a line of the service's
# log $work/NAME.log (or, for "out:PATTERN", of devlink's output), at most a minute; it writes
# nothing to its standard output, devlink's input.
hold() {
  set -f  # the patterns are no file names
  n=0
  while :; do
    missing=
    for c in $2; do
      case "$c" in
        out:*) grep -q -- "${c#out:}" "$work/$1.out" 2>/dev/null ;;
        *) grep -q -- "$c" "$work/$1.log" 2>/dev/null ;;
      esac || { missing=$c; break; }
    done
    [ -z "$missing" ] && break
    n=$((n + 1))
    [ $n -ge 1200 ] && { echo "FAIL: $1: never saw $missing" >&2; break; }
    sleep 0.05
  done
  sleep 0.5  # room for an answer that should not come
}
# relay_run NAME UNTIL SCENARIO_JSON [devlink relay options...]: the service peer with that
# relay plan list, and devlink relay until the run has shown what UNTIL names (patterns without
# spaces, see hold); the service's log in $work/NAME.log. What the checks need is awaited, not
# given a time: a loaded machine only makes a run longer.
relay_run() {
  start_ms=$(date +%s%N)
  name=$1 until=$2
  printf '{"relay": %s}' "$3" >"$work/$name.json"
  shift 3
  node "$peers/service/service.mjs" --port 0 --scenario "$work/$name.json" \
    --log "$work/$name.log" >"$work/$name.svc" 2>&1 &
  svc=$!
  wait_line "$work/$name.svc" '^listening'
  port=$(sed -n 's/^listening //p' "$work/$name.svc")
  : >"$work/$name.out"
  hold "$name" "$until" | "$devlink" relay --endpoint "http://127.0.0.1:$port" \
    --allow-loopback-development "$@" >"$work/$name.out" 2>&1
  kill "$svc" 2>/dev/null
  wait "$svc" 2>/dev/null
  echo "$name: $((($(date +%s%N) - start_ms) / 1000000)) ms"
}
# q NAME EXPRESSION: the value of a Python expression over the log's entries L (its messages
# from the agent in M, their decoded texts in T).
q() {
  python3 - "$work/$1.log" "$2" <<'PY'
import json, sys
L = [json.loads(l) for l in open(sys.argv[1])]
M = [e for e in L if e.get("event") == "message" and e.get("channel") == "relay" and "text" in e]
T = [json.loads(e["text"]) for e in M[1:]]  # after the Hello
print(eval(sys.argv[2]))
PY
}
check() {  # check WHAT NAME EXPRESSION WANTED
  got=$(q "$2" "$3")
  [ "$got" = "$4" ] || fail "$1: got '$got', wanted '$4'"
}
json_len() { printf '%s' "$1" | wc -c | tr -d ' '; }

# --- tunnel to a socat echo: 150,000 bytes in order, frames of at most 64 KiB, close ----------
background echo socat TCP-LISTEN:443,bind=127.0.0.1,reuseaddr,fork EXEC:cat
sleep 0.2
relay_run tunnel '"stream\\":77' '[{"after": [
  {"at_ms": 100, "send": {"type": "open", "stream": 1}},
  {"when": {"message": {"type": "opened", "stream": 1}}, "frame": {"stream": 1, "repeat_byte": 97, "bytes": 150000}},
  {"when": {"event": "relay_frame", "stream": 1, "total": 150000}, "send": {"type": "close", "stream": 1}},
  {"when": {"event": "stream_total", "stream": 1}, "send": {"type": "close", "stream": 77}}]}]' --provider-host 127.0.0.1
want_sha=$(python3 -c 'import hashlib; print(hashlib.sha256(b"a" * 150000).hexdigest())')
check "tunnel replies" tunnel '[t["type"] for t in T]' "['opened', 'closed']"
check "echoed bytes" tunnel '[(e["bytes"], e["sha256"]) for e in L if e.get("event") == "stream_total"]' \
  "[(150000, '$want_sha')]"
check "frame sizes" tunnel 'all(0 < e["bytes"] <= 65536 for e in L if e.get("event") == "relay_frame")' True

# --- no provider: one open_failed, and a direct request refused after its template ----------
for host in 127.0.0.2 ""; do
  relay_run "none$host" 'open_failed direct_refused' '[{"after": [
    {"at_ms": 100, "send": {"type": "open", "stream": 1}},
    {"at_ms": 150, "send": {"type": "direct_open", "stream": 2, "path": "/v1/chat/completions",
                            "authorization": "Bearer k", "template_bytes": 2, "images": []}},
    {"at_ms": 200, "frame": {"stream": 2, "text": "{}"}}]}]' --provider-host "$host"
  check "no provider '$host'" "none$host" 'sorted(json.dumps(t, separators=(",", ":")) for t in T)' \
    "['{\"type\":\"direct_refused\",\"stream\":2,\"code\":\"provider_unreachable\"}', '{\"type\":\"open_failed\",\"stream\":1,\"code\":\"provider_unreachable\"}']"
done

# --- direct_cancel: a request cancelled while its template comes sends nothing, also when its
# stream id is used again at once (the new request gets the only answer) -----------------------
cancels=
i=1
while [ $i -le 40 ]; do
  t=$((100 + i * 20))
  cancels="$cancels
    {\"at_ms\": $t, \"send\": {\"type\": \"direct_open\", \"stream\": $i, \"path\": \"/v1/chat/completions\", \"authorization\": \"Bearer k\", \"template_bytes\": 100, \"images\": []}},
    {\"at_ms\": $((t + 5)), \"frame\": {\"stream\": $i, \"text\": \"{\\\"partial\\\"\"}},
    {\"at_ms\": $((t + 10)), \"send\": {\"type\": \"direct_cancel\", \"stream\": $i}},"
  i=$((i + 1))
done
relay_run cancel 'direct_refused' "[{\"after\": [$cancels
    {\"at_ms\": 1500, \"send\": {\"type\": \"direct_open\", \"stream\": 7, \"path\": \"/v1/chat/completions\", \"authorization\": \"Bearer k\", \"template_bytes\": 100, \"images\": []}},
    {\"at_ms\": 1505, \"frame\": {\"stream\": 7, \"text\": \"{\\\"partial\\\"\"}},
    {\"at_ms\": 1510, \"send\": {\"type\": \"direct_cancel\", \"stream\": 7}},
    {\"at_ms\": 1520, \"send\": {\"type\": \"direct_open\", \"stream\": 7, \"path\": \"/v1/chat/completions\", \"authorization\": \"Bearer k\", \"template_bytes\": 2, \"images\": []}},
    {\"at_ms\": 1600, \"frame\": {\"stream\": 7, \"text\": \"{}\"}}]}]" --provider-host ""
check "cancels" cancel '[(t["type"], t["stream"], t.get("code")) for t in T]' \
  "[('direct_refused', 7, 'provider_unreachable')]"
check "cancels: cancels sent" cancel 'len([e for e in L if e.get("event") == "sent" and "direct_cancel" in e["text"]])' 41

# --- a provider that never reads: 4 MiB waiting closes the stream -----------------------------
background sink socat TCP-LISTEN:443,bind=127.0.0.2,reuseaddr EXEC:"sleep 30"
sleep 0.2
relay_run overflow '"event":"stream_total"' '[{"after": [
  {"at_ms": 100, "send": {"type": "open", "stream": 1}},
  {"at_ms": 500, "frame": {"stream": 1, "repeat_byte": 120, "bytes": 50331648}}]}]' \
  --provider-host 127.0.0.2
check "overflow" overflow '[t["type"] for t in T]' "['opened', 'closed']"

# --- malformed messages: a reconnect 250 to 500 ms later; a line feed after the JSON is taken --
relay_run malformed '"event":"sent_raw","channel":"relay","index":2' '[{"after": [{"at_ms": 300, "raw_hex": "00010203040506"}]},
  {"after": [{"at_ms": 300, "send_text": "{\"type\":\"close\",\"stream\":1} x"}]},
  {"after": [{"at_ms": 300, "send_text": "{\"type\":\"close\",\"stream\":1}\n"},
             {"at_ms": 400, "raw_hex": "0000000000000005"}]}]' --provider-host 127.0.0.1
# Each malformed message is sent 300 ms after a Welcome; the next connection comes 250-500 ms
# after it: not sooner, and not after the back-off's longer steps (up to 8 s; room is left for a
# loaded machine).
check "connections" malformed 'len([e for e in L if e.get("event") == "connection"])' 3
delays=$(q malformed '[c["at_ms"] - s["at_ms"] for c, s in zip([e for e in L if e.get("event") == "connection"][1:], [e for e in L if e.get("event") == "sent_raw" and e["index"] == 0] + [e for e in L if e.get("event") == "sent" and e["index"] == 1 and "close" in e["text"]])]')
echo "reconnects after a 7-byte Binary and after a trailing letter: $delays ms"
python3 -c "import sys; d = $delays; sys.exit(0 if len(d) == 2 and all(240 <= x <= 5500 for x in d) else 1)" ||
  fail "reconnect delays $delays"

# --- a refused upgrade (401) ends the relay for the run ---------------------------------------
relay_run refused 'out:relay.ended' '[{"refuse": {"status": 401, "content_type": "application/json"}}]' \
  --provider-host 127.0.0.1
[ "$(cat "$work/refused.out")" = "relay ended: final_connect_code" ] ||
  fail "401: $(cat "$work/refused.out")"
check "401 connections" refused 'len([e for e in L if e.get("event") == "connection"])' 1

# --- direct mode: refusals, a template sent byte for byte, a 429 streamed back ----------------
provider_https 127.0.0.3 '{"answers": [
  {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
  {"status": 429, "headers": {"content-type": "application/json", "x-request-id": "req-429"},
   "bytes": 200000, "byte": 120}]}'
open_direct() {  # open_direct STREAM PATH TEMPLATE_BYTES AT_MS [IMAGES]
  printf '{"at_ms": %s, "send": {"type": "direct_open", "stream": %s, "path": "%s", "authorization": "Bearer provider-key", "template_bytes": %s, "images": %s}}' \
    "$4" "$1" "$2" "$3" "${5:-[]}"
}
t3='{"u":"vaxo-image:0"}'
t4='{"u":"vaxo-image"}'
relay_run direct '"event":"stream_total","stream":4, "event":"stream_total","stream":5,' "[{\"after\": [
  $(open_direct 1 /v1/chat/completions/ 0 100),
  $(open_direct 2 /v1/chat/completions 67108865 150),
  $(open_direct 3 /v1/chat/completions "$(json_len "$t3")" 200),
  {\"at_ms\": 250, \"frame\": {\"stream\": 3, \"text\": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$t3")}},
  $(open_direct 4 /v1/chat/completions "$(json_len "$t4")" 400),
  {\"at_ms\": 450, \"frame\": {\"stream\": 4, \"text\": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$t4")}},
  {\"when\": {\"event\": \"stream_total\", \"stream\": 4}, $(open_direct 5 /v1/chat/completions 2 0 | cut -c2-),
  {\"when\": {\"event\": \"stream_total\", \"stream\": 4}, \"at_ms\": 50, \"frame\": {\"stream\": 5, \"text\": \"{}\"}}]}]" --provider-host 127.0.0.3
check "refusals" direct '[(t["stream"], t["code"]) for t in T if t["type"] == "direct_refused"]' \
  "[(1, 'path_not_allowed'), (2, 'template_too_large'), (3, 'template_invalid')]"
body4=$(python3 -c 'import json,sys; print([json.loads(l)["body"] for l in open(sys.argv[1])][0])' "$work/provider-127.0.0.3.log")
[ "$body4" = "$t4" ] || fail "template byte for byte: '$body4'"
grep -q '"authorization":"Bearer provider-key"' "$work/provider-127.0.0.3.log" || fail "authorization"
check "429 head keys" direct '[list(t) for t in T if t["type"] == "direct_head" and t["stream"] == 5]' \
  "[['type', 'stream', 'status', 'content_type', 'request_id', 'upload_bytes', 'ms_until_headers']]"
check "429 head" direct '[(t["status"], t["content_type"], t["request_id"], t["upload_bytes"]) for t in T if t["type"] == "direct_head" and t["stream"] == 5]' \
  "[(429, 'application/json', 'req-429', 2)]"
check "429 frames" direct '[e["bytes"] for e in L if e.get("event") == "relay_frame" and e["stream"] == 5]' \
  "[65536, 65536, 65536, 3392]"
check "ends" direct '[(t["stream"], t["complete"]) for t in T if t["type"] == "direct_ended"]' \
  "[(4, True), (5, True)]"

# --- a request id that cannot be used (0x7F) gives way to request-id ---------------------------
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nx-request-id: ab\177cd\r\nrequest-id: fallback-1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok' >"$work/canned"
background canned socat OPENSSL-LISTEN:443,bind=127.0.0.4,reuseaddr,cert="$work/ca/provider.pem",key="$work/ca/provider.key",verify=0 SYSTEM:"cat '$work/canned'; sleep 1"
sleep 0.3
relay_run canned 'direct_head' "[{\"after\": [$(open_direct 1 /v1/chat/completions 2 100),
  {\"at_ms\": 150, \"frame\": {\"stream\": 1, \"text\": \"{}\"}}]}]" --provider-host 127.0.0.4
check "request id" canned '[(t["status"], t["request_id"]) for t in T if t["type"] == "direct_head"]' \
  "[(200, 'fallback-1')]"

# --- held frames: frames_keep [7, 9] over 5, 7, 8, 9, 10; 8 is gone, 9 rebuilt ---------------
frames=
for r in 5 7 8 9 10; do
  head -c 64 /dev/urandom >"$work/f$r.rgba"
  frames="$frames --frame $r:4x4:$work/f$r.rgba"
done
"$devlink" native-image --size 4x4 --origin 0,0 --rect 0,0,4,4 --sent 2,2 \
  --encoding rgba_triangle "$work/f9.rgba" "$work/f9.png" || fail "native-image"
png_sha=$(sha256sum "$work/f9.png" | cut -d' ' -f1)
provider_https 127.0.0.5 '{"answers": [{"status": 200, "body": "{}"}]}'
image() { printf '[{"index": 0, "revision": %s, "rect": [0, 0, 4, 4], "sent_size": [2, 2], "png_sha256": "%s", "encoding": "rgba_triangle"}]' "$1" "$png_sha"; }
t='{"i":"vaxo-image:0"}'
tj=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$t")
# shellcheck disable=SC2086
relay_run frames 'direct_refused "event":"stream_total","stream":2,' "[{\"after\": [
  {\"at_ms\": 100, \"send\": {\"type\": \"frames_keep\", \"revisions\": [7, 9]}},
  $(open_direct 1 /v1/chat/completions "$(json_len "$t")" 200 "$(image 8)"),
  {\"at_ms\": 250, \"frame\": {\"stream\": 1, \"text\": $tj}},
  $(open_direct 2 /v1/chat/completions "$(json_len "$t")" 400 "$(image 9)"),
  {\"at_ms\": 450, \"frame\": {\"stream\": 2, \"text\": $tj}}]}]" --provider-host 127.0.0.5 $frames
check "frame 8" frames '[(t["stream"], t["code"]) for t in T if t["type"] == "direct_refused"]' \
  "[(1, 'frame_not_held')]"
want_body=$(python3 -c 'import base64,sys; print("{\"i\":\"data:image/png;base64," + base64.b64encode(open(sys.argv[1],"rb").read()).decode() + "\"}")' "$work/f9.png")
got_body=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["body"])' "$work/provider-127.0.0.5.log")
[ "$got_body" = "$want_body" ] || fail "frame 9 rebuilt: '$got_body'"

# --- tunnels and direct mode through tinyproxy and microsocks to a name only they resolve ----
printf '127.0.0.1 localhost\n127.0.0.6 provider.test\n127.0.0.7 echo.test\n' >"$work/hosts"
provider_https 127.0.0.6 '{"answers": [{"status": 200, "body": "hello from the provider"}]}'
background echo7 socat TCP-LISTEN:443,bind=127.0.0.7,reuseaddr,fork EXEC:cat
sed "s/@PORT@/3128/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
background tinyproxy unshare -m sh -c "mount --bind '$work/hosts' /etc/hosts && exec tinyproxy -d -c '$work/tinyproxy.conf'"
background microsocks unshare -m sh -c "mount --bind '$work/hosts' /etc/hosts && exec microsocks -i 127.0.0.1 -p 1080 -u u -P p"
wait_line "$work/tinyproxy.out" 'Reloading config file finished'
sleep 0.3
for proxy in "HTTPS_PROXY=http://u:p@127.0.0.1:3128" "ALL_PROXY=socks5://u:p@127.0.0.1:1080"; do
  tag=$(echo "$proxy" | cut -c1-3)
  export "${proxy%%=*}=${proxy#*=}"
  relay_run "proxied$tag" '"event":"https_response","stream":2, direct_ended\|direct_refused' '[{"after": [
    {"at_ms": 100, "https_get": {"stream": 1, "host": "provider.test", "path": "/"}},
    {"when": {"event": "https_response", "stream": 1}, "https_get": {"stream": 2, "host": "provider.test", "path": "/again"}},
    {"at_ms": 2500, "send": {"type": "direct_open", "stream": 3, "path": "/v1/chat/completions",
                             "authorization": "Bearer k", "template_bytes": 2, "images": []}},
    {"at_ms": 2550, "frame": {"stream": 3, "text": "{}"}}]}]' --provider-host provider.test
  unset "${proxy%%=*}"
  check "$proxy: https through tunnels" "proxied$tag" \
    '[(e["stream"], e["status"], e["body"]) for e in L if e.get("event") == "https_response"]' \
    "[(1, 200, 'hello from the provider'), (2, 200, 'hello from the provider')]"
  # Direct mode's HTTP client resolves a socks5:// destination itself (libcurl's meaning of
  # the scheme): only the CONNECT proxy reaches a name only the proxy resolves.
  [ "$tag" = HTT ] && check "$proxy: direct retried through the proxy" "proxied$tag" \
    '[(t["type"], t.get("status")) for t in T if t["stream"] == 3]' \
    "[('direct_head', 200), ('direct_ended', None)]"
  export "${proxy%%=*}=${proxy#*=}"
  # The text goes once the tunnel is open, the close once its echo is back.
  relay_run "echo$tag" '"event":"stream_total"' '[{"after": [
    {"at_ms": 100, "send": {"type": "open", "stream": 1}},
    {"when": {"message": {"type": "opened", "stream": 1}}, "frame": {"stream": 1, "text": "ping through the proxy"}},
    {"when": {"event": "relay_frame", "stream": 1, "total": 22}, "send": {"type": "close", "stream": 1}}]}]' --provider-host echo.test
  unset "${proxy%%=*}"
  check "$proxy: echo" "echo$tag" '[(e["bytes"]) for e in L if e.get("event") == "stream_total"]' "[22]"
done
connects=$(grep -c 'CONNECT provider.test:443' "$work/tinyproxy.out")
[ "$connects" -ge 3 ] || fail "tinyproxy carried $connects CONNECTs to provider.test: $(cat "$work/tinyproxy.out")"
exit $status
