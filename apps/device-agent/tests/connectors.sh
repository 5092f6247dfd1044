#!/bin/sh
# ctest: integration
# kesu-device-agent's connector host end to end, against the loopback service peer (Welcome with
# apps, app_tools logged, app_call sent by POST /control/send) and real servers: the built-in
# system tools, server-everything and server-filesystem over standard streams, the SDK's server
# over https with a test CA (one that forgets its session), a server that ignores SIGTERM with a
# second program, and an http:// URL. inotifywait witnesses the plugins folder events. Checks the
# status file byte for byte, the published tools in choice and listing order, results as the
# servers gave them, reloads on atomic rewrites only, restarts of dead children, the group's end,
# and the answer without a connector host.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
peers="$root/tools/peers"
everything=$peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js
filesystem=$peers/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
[ -f "$everything" ] || { echo "SKIP: npm peers not installed (scripts/install-deps)"; exit 77; }
command -v inotifywait >/dev/null || { echo "SKIP: inotifywait missing (scripts/install-deps)"; exit 77; }
export KESU_PLATFORM_SIM="$root/libs/platform/sim/scenarios/desktop.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
same() { check "$1" "$3" "$2"; }  # same NAME ACTUAL EXPECTED
mkfifo "$work/hold"
exec 3<>"$work/hold"

# wait_until SECONDS COMMAND...: until the command succeeds; false after the limit.
wait_until() {
  limit=$(($1 * 20)); shift
  n=0
  until "$@" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge $limit ] && return 1; sleep 0.05
  done
}
home="$work/home"
data="$home/.local/share/Vaxo2"
P="$data/plugins"
mkdir -p "$P" && chmod 700 "$data"
plugin() {  # plugin ID CONNECTOR_JSON
  mkdir -p "$P/$1"
  printf '{"id":"%s","kind":"connector","connector":%s}' "$1" "$2" >"$P/$1/vaxo-plugin.json.tmp"
  mv "$P/$1/vaxo-plugin.json.tmp" "$P/$1/vaxo-plugin.json"
}
choose() {  # choose '"ID","ID"': the choice file, rewritten atomically as the shell does
  printf '{"connectors":[%s]}' "$1" >"$P/plugins-choice.json.tmp"
  mv "$P/plugins-choice.json.tmp" "$P/plugins-choice.json"
}
status_file="$data/connectors-status.json"
# app_call ID TOOL ARGUMENTS: sends the call and prints the agent's app_result message.
app_call() {
  curl -s --data "{\"type\":\"app_call\",\"call\":{\"call_id\":$1,\"tool\":\"$2\",\"arguments\":$3}}" \
    "http://127.0.0.1:$port/control/send" >/dev/null
  wait_until 30 grep -q "\"event\":\"app_result\",\"result\":{\"call_id\":$1," "$log" ||
    { fail "no app_result for call $1 ($2)"; return; }
  jq -r 'select(.event=="message" and .channel=="control") | .text' "$log" |
    grep "^{\"type\":\"app_result\",\"result\":{\"call_id\":$1,"
}
last_tools() { jq -c 'select(.event=="app_tools") | .names' "$log" | tail -n 1; }
has_status() { [ "$(jq -c "$1" "$status_file")" = "$2" ]; }

# --- the peers: the https server (one forgetting its session), the TERM-ignoring server --------
sh "$peers/make-test-ca.sh" "$work/ca"
https_peer() {  # https_peer LOG SWITCHES...: sets $https_port
  out=$1; shift
  node "$peers/mcp/https-server.mjs" --cert "$work/ca/localhost.pem" --key "$work/ca/localhost.key" "$@" \
    <"$work/hold" >"$out" 2>&1 3>&- &
  pids="$pids $!"
  wait_until 10 grep -q '^listening ' "$out" || fail "https peer never listened"
  https_port=$(sed -n 's/^listening //p' "$out")
}
https_peer "$work/https.log"
plugin t.https "{\"transport\":\"http\",\"url\":\"https://localhost:$https_port/mcp\"}"
https_peer "$work/forget.log" --forget-after 3
plugin t.forget "{\"transport\":\"http\",\"url\":\"https://localhost:$https_port/mcp\"}"
plugin t.everything "{\"transport\":\"stdio\",\"command\":\"node\",\"args\":[\"$everything\"]}"
mkdir -p "$work/shared" && printf 'inside\n' >"$work/shared/note.txt" && printf 'outside\n' >"$work/secret.txt"
plugin t.fs "{\"transport\":\"stdio\",\"command\":\"node\",\"args\":[\"$filesystem\",\"$work/shared\"]}"
plugin t.web '{"transport":"http","url":"http://localhost:1/mcp"}'
marker="kesu-connector-second-$$"
mkdir -p "$P/t.stubborn"
cat >"$P/t.stubborn/stubborn" <<EOS
#!/bin/sh
trap '' TERM
sh -c 'while :; do sleep 1; done' $marker &
exec node $everything
EOS
chmod +x "$P/t.stubborn/stubborn"
plugin t.stubborn '{"transport":"stdio","command":"./stubborn"}'
plugin t.sys '{"transport":"builtin","command":"builtin:system"}'

# --- the built-in system tools --------------------------------------------------------------------
choose '"t.sys"'
peer svc '{"fence":7,"welcome":{"apps":true}}'
log=$work/svc.log
config "$work/dev.json" "$port"
mkfifo "$work/console"
KESU_DEVICE_TOKEN=tok HOME="$home" SSL_CERT_FILE="$work/ca/ca.pem" "$agent" --config "$work/dev.json" \
  --allow-loopback-development --start user <"$work/console" >/dev/null 2>"$work/err" 3>&- &
agent_pid=$!
pids="$pids $agent_pid"
exec 4>"$work/console"
wait_until 20 grep -q '"sys.run_command"' "$log" || fail "no app_tools with the system tools"
same "status file" "$(cat "$status_file")" '{
  "t.sys": {
    "builtin": true,
    "state": "connected",
    "tools": 6
  }
}'
same "no line feed after the last brace" "$(tail -c 1 "$status_file" | od -An -c | tr -d ' ')" "}"
same "sys tools" "$(last_tools | jq -r 'map(select(startswith("sys."))) | length'), $(last_tools | jq length)" "6, 6"
same "echo hi" "$(app_call 7 sys.run_command '{"command":"echo","args":["hi"]}')" \
  '{"type":"app_result","result":{"call_id":7,"ok":true,"content":{"content":[{"text":"exit_code: 0\nhi","type":"text"}],"isError":false,"structuredContent":{"command":"echo","exit_code":0,"stderr":"","stdout":"hi\n","timed_out":false,"truncated":false}}}}'
same "unknown tool" "$(app_call 8 nope.tool '{}')" \
  '{"type":"app_result","result":{"call_id":8,"ok":false,"content":{"error":"unknown_tool"}}}'

# --- an atomic rewrite of the choice adds the real servers ------------------------------------------
inotifywait -m -q -e create,delete,moved_to,moved_from,attrib --format '%e %f' "$P" >"$work/events" 2>/dev/null &
pids="$pids $!"
sleep 0.3
changed=$(now_ms)
choose '"t.sys","t.everything","t.https","t.fs","t.web","t.stubborn","t.forget"'
wait_until 30 has_status '.["t.everything"].tools' 13 || fail "server-everything never connected: $(cat "$status_file")"
wait_until 10 grep -q 'https.echo' "$log" || fail "the https peer's tools never came"
echo "tools published $(($(now_ms) - changed)) ms after the rewrite"
grep -q '^MOVED_TO plugins-choice.json$' "$work/events" || fail "inotifywait saw no rename: $(cat "$work/events")"
(cd "$peers" && node mcp/sdk-client.mjs --name everything --stdio node "$everything") |
  jq -r .name >"$work/reference"
same "everything in listing order" "$(last_tools | jq -r '.[] | select(startswith("everything."))')" \
  "$(cat "$work/reference")"
same "choice order" "$(last_tools | jq -r '.[] | split(".")[0]' | uniq | tr '\n' ' ')" \
  "sys everything https fs stubborn forget "
same "http:// URL" "$(jq -c '.["t.web"]' "$status_file")" '{"reason":"connector_url_invalid","state":"failed"}'
same "entries" "$(jq -r 'keys | join(" ")' "$status_file")" "t.everything t.forget t.fs t.https t.stubborn t.sys t.web"
same "everything.echo" "$(app_call 20 everything.echo '{"message":"hi"}' | jq -c '.result | [.ok, .content.content[0].text]')" \
  '[true,"Echo: hi"]'
same "https.echo" "$(app_call 21 https.echo '{"message":"hi"}' | jq -c '.result | [.ok, .content.content[0].text]')" \
  '[true,"Echo: hi"]'
outside=$(app_call 22 fs.read_text_file "{\"path\":\"$work/secret.txt\"}")
same "outside the folder" "$(printf '%s' "$outside" | jq -c '.result | [.ok, .content.isError, has("error")]')" \
  '[false,true,false]'
printf '%s' "$outside" | jq -r '.result.content.content[0].text' | grep -qi 'denied\|outside\|not allowed' ||
  fail "not the server's own error: $outside"
same "inside the folder" "$(app_call 23 fs.read_text_file "{\"path\":\"$work/shared/note.txt\"}" | jq -c '.result | [.ok, .content.content[0].text]')" \
  '[true,"inside\n"]'

# --- a server that forgot its session: one fresh handshake, the call again ------------------------
same "forgotten session" "$(app_call 30 forget.echo '{"message":"again"}' | jq -c '.result | [.ok, .content.content[0].text]')" \
  '[true,"Echo: again"]'
same "handshakes and calls" "$(sed -n 's/^post //p' "$work/forget.log" | jq -r .body.method | grep -E '^(initialize|tools/call)$' | sort | uniq -c | tr -s ' ' | tr '\n' ';')" \
  " 2 initialize; 2 tools/call;"

# --- a standard-stream server that dies: the next call answers at once, a reload restarts it ------
dead_status=$(stat -c %y "$status_file")
fs_pid=$(pgrep -f "$filesystem $work/shared" | head -n 1)
[ -n "$fs_pid" ] && kill -9 "$fs_pid"
sleep 0.5
same "dead child" "$(app_call 40 fs.read_text_file "{\"path\":\"$work/shared/note.txt\"}")" \
  '{"type":"app_result","result":{"call_id":40,"ok":false,"content":{"error":"connector_closed_reconnecting"}}}'
fresh() { p=$(pgrep -f "$filesystem $work/shared" | head -n 1); [ -n "$p" ] && [ "$p" != "$fs_pid" ]; }
wait_until 20 fresh || fail "no new filesystem server"
# The new child is in the registry once its handshake is done and the reload has ended.
restarted() { has_status '.["t.fs"].state' '"connected"' && [ "$(stat -c %y "$status_file")" != "$dead_status" ]; }
wait_until 20 restarted || fail "the reload never ended"
same "new child" "$(app_call 41 fs.read_text_file "{\"path\":\"$work/shared/note.txt\"}" | jq -c '.result | [.ok, .content.content[0].text]')" \
  '[true,"inside\n"]'

# --- an unrelated file: no reload; the TERM-ignoring server removed: entry, then its group --------
before=$(stat -c %y "$status_file")
touch "$P/t.sys/unrelated.txt"
mkdir "$P/not-chosen"
sleep 1.5
same "status untouched by unrelated files" "$(stat -c %y "$status_file")" "$before"
pgrep -f "$marker" >/dev/null || fail "the second program is not running"
removed=$(now_ms)
choose '"t.sys","t.everything","t.https","t.fs","t.web","t.forget"'
wait_until 10 has_status 'has("t.stubborn")' false || fail "the entry stayed"
entry_gone=$(now_ms)
second_gone() { ! pgrep -f "$marker" >/dev/null; }
wait_until 10 second_gone || fail "the second program outlived the group kill"
group_gone=$(now_ms)
echo "entry gone after $((entry_gone - removed)) ms, group $((group_gone - entry_gone)) ms later"
[ $((entry_gone - removed)) -lt 3000 ] || fail "the entry took $((entry_gone - removed)) ms"
# The group is killed the grace period (200 ms) after the entry ended; the slack is a loaded
# machine's (1,091 ms was seen at load 50–100), and a kill left to a later event would take longer.
[ $((group_gone - entry_gone)) -lt 3000 ] || fail "the group took $((group_gone - entry_gone)) ms after the entry"

printf '\nstop\n' >&4
exec 4>&-
wait "$agent_pid"
same "exit" $? 0
sleep 0.5
for program in "node $everything" "node $filesystem" "$marker"; do
  pgrep -f "$program" >/dev/null && fail "a connector outlived the agent: $(pgrep -af "$program")"
done

# --- no connector host when the Welcome has no apps -----------------------------------------------
peer noapps '{"fence":7}'
log=$work/noapps.log
config "$work/noapps.json" "$port"
KESU_DEVICE_TOKEN=tok HOME="$home" "$agent" --config "$work/noapps.json" \
  --allow-loopback-development --start user <"$work/hold" >/dev/null 2>"$work/noapps.err" 3>&- &
pids="$pids $!"
wait_until 20 grep -qx 'device-agent connected; local commands: pause, resume, stop' "$work/noapps.err" ||
  fail "the agent never connected"
same "no application" "$(app_call 1 sys.run_command '{"command":"echo"}')" \
  '{"type":"app_result","result":{"call_id":1,"ok":false,"content":{"error":"no_application_connected"}}}'
exit $status
