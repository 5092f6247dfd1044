#!/bin/sh
# ctest: integration
# devlink connector-configs and connector against real servers: the reference servers over
# standard streams (listed as the SDK's client lists them), a program in the plugin folder, the
# SDK's server over https with a test CA, a session the server forgets, a server that ignores
# SIGTERM with a second program, and a script that prints its sealed secret and exits.
set -u
devlink=$1
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
everything=$peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js
filesystem=$peers/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || { printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"; status=1; }
}
export XDG_DATA_HOME="$work/data"  # the key store the programs share: $XDG_DATA_HOME/kesu-keychain
P=$work/plugins
plugin() {  # plugin ID CONNECTOR_JSON
  mkdir -p "$P/$1"
  printf '{"id":"%s","kind":"connector","name":"%s","connector":%s}\n' "$1" "$1" "$2" >"$P/$1/vaxo-plugin.json"
}
seal() {  # seal ID PLAINTEXT
  printf '%s' "$2" >"$work/plain"
  "$devlink" seal --keychain connector-secrets --label "vaxo.connector-secrets.v1:$1" \
    "$work/plain" "$P/$1/connector-secrets.bin" || fail "seal for $1"
  rm -f "$work/plain"
}
cd "$work"

# --- configurations: names, copied secrets, the fingerprint ----------------------------------
plugin mail '{"transport":"stdio","command":"srv","secrets":[{"name":"API_TOKEN","env":"API_TOKEN"}]}'
plugin team.mail '{"transport":"stdio","command":"srv"}'
plugin team.mail-box '{"transport":"http","url":"https://mail.example/mcp"}'
seal mail '{"API_TOKEN":"0123456789ab"}'
cp "$P/mail/connector-secrets.bin" "$P/team.mail/connector-secrets.bin"
printf '{"connectors":["mail","team.mail","team.mail-box","Mail","mail"]}' >"$P/plugins-choice.json"
"$devlink" connector-configs "$P" >"$work/configs" || fail "connector-configs status"
check "names" "mail mail mail_2 team.mail mail_box team.mail-box" \
  "$(sed -n 's/^{"plugin_id":"\([^"]*\)","name":"\([^"]*\)".*/\2 \1/p' "$work/configs" | tr '\n' ' ' | sed 's/ $//')"
check "first configuration" \
  "{\"plugin_id\":\"mail\",\"name\":\"mail\",\"spec\":{\"transport\":\"stdio\",\"url\":null,\"command\":\"srv\",\"args\":[],\"secrets\":[{\"name\":\"API_TOKEN\",\"header\":null,\"env\":\"API_TOKEN\",\"prefix\":null}]},\"plugin_dir\":\"$P/mail\",\"secrets\":{\"API_TOKEN\":12}}" \
  "$(sed -n 1p "$work/configs")"
grep -q '"plugin_id":"team.mail",.*"secrets":{}}$' "$work/configs" || fail "copied secrets open: $(sed -n 2p "$work/configs")"
check "fingerprint files" 7 "$(sed -n 4p "$work/configs" | grep -o '"path"' | wc -l | tr -d ' ')"
grep -q '"0123456789ab"' "$work/configs" && fail "a secret value was printed"

# --- server-everything over standard streams, as the SDK's client lists it -------------------
rm -rf "$P"
plugin t.everything "{\"transport\":\"stdio\",\"command\":\"node\",\"args\":[\"$everything\"]}"
plugin t.fs "{\"transport\":\"stdio\",\"command\":\"node\",\"args\":[\"$filesystem\",\"$work/shared\"]}"
mkdir -p "$work/shared" && printf 'fixture text\nline two\n' >"$work/shared/note.txt"
# A program named like the plugin's in this folder, which must not be the one started.
mkdir -p bin "$P/t.server/bin" && printf '#!/bin/sh\necho decoy >&2\nexit 3\n' >bin/server && chmod +x bin/server
printf '#!/bin/sh\nexec node %s\n' "$everything" >"$P/t.server/bin/server" && chmod +x "$P/t.server/bin/server"
plugin t.server '{"transport":"stdio","command":"bin/server"}'
printf '{"connectors":["t.everything","t.fs","t.server"]}' >"$P/plugins-choice.json"
"$devlink" connector "$P" t.everything echo '{"message":"hi"}' >"$work/out" 2>"$work/err" ||
  fail "connector t.everything: $(cat "$work/out" "$work/err")"
(cd "$peers" && node mcp/sdk-client.mjs --name everything --stdio node "$everything") >"$work/reference"
check "tool count" 13 "$(wc -l <"$work/reference" | tr -d ' ')"
check "tools as the SDK's client lists them" "$(cat "$work/reference")" "$(head -n 13 "$work/out")"
check "echo" '{"content":[{"text":"Echo: hi","type":"text"}]}' "$(sed -n 14p "$work/out")"
check "first tool" everything.echo "$(sed -n 's/^{"name":"\([^"]*\)".*/\1/p' "$work/out" | head -n 1)"

out=$("$devlink" connector "$P" t.fs read_text_file "{\"path\":\"$work/shared/note.txt\"}" 2>/dev/null | tail -n 1)
check "read_text_file" 'fixture text
line two' "$(printf '%s' "$out" | jq -j '.content[0].text')"

out=$("$devlink" connector "$P" t.server echo '{"message":"from bin/server"}' 2>&1 | tail -n 1)
check "bin/server in the plugin folder" '{"content":[{"text":"Echo: from bin/server","type":"text"}]}' "$out"

# --- a server that ignores SIGTERM and has a second program ----------------------------------
marker="kesu-second-program-$$"
cat >"$P/t.server/stubborn" <<EOS
#!/bin/sh
trap '' TERM
sh -c 'while :; do sleep 1; done' $marker &
echo \$! >second.pid
echo \$\$ >server.pid
exec node $everything
EOS
chmod +x "$P/t.server/stubborn"
plugin t.stubborn '{"transport":"stdio","command":"../t.server/stubborn"}'
mkdir -p "$P/t.stubborn"
printf '{"connectors":["t.stubborn"]}' >"$P/plugins-choice.json"
"$devlink" connector "$P" t.stubborn 2>/dev/null | {
  # The listing comes out in one piece right before the release; the programs' ids are written
  # before it starts.
  n=0; IFS= read -r line && n=1
  server=$(cat "$P/t.stubborn/server.pid")
  second=$(cat "$P/t.stubborn/second.pid")
  started=$(now_ms)
  while [ $n -lt 13 ] && IFS= read -r line; do n=$((n + 1)); done
  # gone PID: the process has ended (gone, or a zombie; the state follows the last ")" of
  # /proc/PID/stat).
  gone() {
    state=
    read -r stat 2>/dev/null <"/proc/$1/stat" && { state=${stat##*") "}; state=${state%% *}; }
    [ -z "$state" ] || [ "$state" = Z ]
  }
  # The server is killed at the release; the second program, which ignores SIGTERM as well, only
  # by the group's SIGKILL 200 ms later. The server is looked at first in each turn, so it never
  # shows as gone after the second program unless it outlived it.
  server_end= second_end= turns=0
  while [ -z "$second_end" ]; do
    [ -z "$server_end" ] && gone "$server" && server_end=$turns
    gone "$second" && second_end=$turns
    turns=$((turns + 1))
    [ $((turns % 100)) = 0 ] && [ $(($(now_ms) - started)) -ge 60000 ] && break
    sleep 0.01
  done
  cat >/dev/null
  echo "listed $n tools; turns until the server was gone: ${server_end:-none}, the second program: ${second_end:-none}"
  [ "$n" = 13 ] || echo "FAIL: the stubborn server listed $n tools"
  [ -n "$server_end" ] && [ -n "$second_end" ] && [ "$server_end" -le "$second_end" ] ||
    echo "FAIL: the server outlived its release"
  [ -n "$second_end" ] || echo "FAIL: the second program outlived the group kill"
} >"$work/stubborn"
cat "$work/stubborn"
grep -q FAIL "$work/stubborn" && status=1
pgrep -f "$marker" >/dev/null && fail "the second program is still running"

# --- a script that prints its sealed secret and exits -----------------------------------------
mkdir -p "$P/t.bad"
printf '#!/bin/sh\nenv >env.txt\necho "token=$API_TOKEN" >&2\nexit 0\n' >"$P/t.bad/server" && chmod +x "$P/t.bad/server"
plugin t.bad '{"transport":"stdio","command":"./server","secrets":[{"name":"API_TOKEN","env":"API_TOKEN"}]}'
seal t.bad '{"API_TOKEN":"S3CRET-VALUE"}'
printf '{"connectors":["t.bad"]}' >"$P/plugins-choice.json"
start=$(now_ms)
KESU_DEVICE_TOKEN=device-token TEST_API_KEY=agent-key "$devlink" connector "$P" t.bad >"$work/out" 2>"$work/err"
code=$?
took=$(($(now_ms) - start))
check "t.bad status" 1 "$code"
check "t.bad output" 'failed: connector_closed
stderr: token=[REDACTED]' "$(cat "$work/out")"
check "t.bad standard error" '{"connector":"t.bad","event":"connector_stderr","line":"token=[REDACTED]"}' "$(cat "$work/err")"
# The end of the program is the answer: not the 120 s a call would wait for a reply.
[ "$took" -lt 30000 ] || fail "t.bad took $took ms"
grep -rq S3CRET-VALUE "$work/out" "$work/err" && fail "the secret value was printed"
grep -q '^API_TOKEN=S3CRET-VALUE$' "$P/t.bad/env.txt" || fail "the secret did not reach the program"
grep -q -e '^KESU_DEVICE_TOKEN=' -e '^TEST_API_KEY=' "$P/t.bad/env.txt" && fail "scrubbed variables reached the program"

# --- the SDK's server over https ----------------------------------------------------------------
sh "$peers/make-test-ca.sh" "$work/ca"
mkfifo "$work/hold"
exec 3<>"$work/hold"
https_peer() {  # https_peer LOG SWITCHES...: starts the peer, sets $port
  log=$1; shift
  node "$peers/mcp/https-server.mjs" --cert "$work/ca/localhost.pem" --key "$work/ca/localhost.key" "$@" \
    <"$work/hold" >"$log" 2>&1 3>&- &
  pids="$pids $!"
  n=0
  until grep -q '^listening ' "$log" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
  port=$(sed -n 's/^listening //p' "$log")
}
https_peer "$work/https.log"
plugin t.https "{\"transport\":\"http\",\"url\":\"https://localhost:$port/mcp\"}"
plugin t.plain "{\"transport\":\"http\",\"url\":\"http://localhost:$port/mcp\"}"
https_peer "$work/forget.log" --forget-after 3
plugin t.forget "{\"transport\":\"http\",\"url\":\"https://localhost:$port/mcp\"}"
printf '{"connectors":["t.https","t.plain","t.forget"]}' >"$P/plugins-choice.json"
out=$(SSL_CERT_FILE="$work/ca/ca.pem" "$devlink" connector "$P" t.https echo '{"message":"hi"}' 2>&1)
check "https" '{"name":"https.echo","description":"Echoes back the input","input_schema":{"$schema":"http://json-schema.org/draft-07/schema#","properties":{"message":{"type":"string"}},"required":["message"],"type":"object"}}
{"content":[{"text":"Echo: hi","type":"text"}]}' "$out"
out=$(env -u SSL_CERT_FILE -u SSL_CERT_DIR "$devlink" connector "$P" t.https 2>&1)
check "https without the test CA" "failed: connector_unreachable" "$out"
out=$("$devlink" connector "$P" t.plain 2>&1)
check "an http:// URL" "failed: connector_url_invalid" "$out"
out=$(SSL_CERT_FILE="$work/ca/ca.pem" "$devlink" connector "$P" t.forget echo '{"message":"a"}' echo '{"message":"b"}' 2>&1)
check "a forgotten session" 'error: connector_session_expired
error: connector_http_400' "$(printf '%s\n' "$out" | tail -n 2)"
check "the call after the 404 carries no session id" '{"session":null,"method":"tools/call"}' \
  "$(grep '^post ' "$work/forget.log" | sed -n 5p | sed 's/^post //' | jq -c '{session, method: .body.method}')"
exit $status
