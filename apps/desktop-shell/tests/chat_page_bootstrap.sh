#!/bin/sh
# ctest: integration
# The real shell under the stand-in launcher (tools/peers/fake-launcher), on an Xvfb screen of
# the script's own, on the loopback test chat page (tools/peers/chat-page): the launcher hands it
# the app token "T" and no session, and the key store is a file, so there is no draft store. The
# page's ready is answered with draft_status, then bootstrap with the token; a second ready
# (posted by the page on command) carries a null token. The page reports what it received.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
for tool in python3 Xvfb node jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps)"; exit 77; }
done
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../../tools/peers
. "$here/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME/.local/share"
: >"$HOME/.local/share/kesu-keychain"

# received COUNT: waits for the page's COUNT-th theme (the last event a ready brings), then prints
# every event the page received, a line repeated at once printed once (the surface view comes both
# when the window first shows and with the ready, and which of the two comes first is timing).
received() {
  wait_grep "$work/page.out" "\"report\":\"received\"" 120 || return
  n=0
  until [ "$(jq -r 'select(type == "object" and .report == "received") | .data.type' "$work/page.out" |
    grep -c '^theme$')" -ge "$1" ]; do
    n=$((n + 1))
    [ $n -ge 2400 ] && { fail "the page received fewer than $1 themes"; break; }
    sleep 0.05
  done
  jq -c 'select(type == "object" and .report == "received") | .data' "$work/page.out" | uniq
}

# The page bridge's web extension, where the shell looks for it beside Contents/MacOS.
extensions=$bin/../Frameworks/WebExtensions
[ -f "$extensions/libkesu_web_extension.so" ] || { echo "the web extension is not built"; exit 1; }
mkdir -p "$work/bundle/Contents/Frameworks/WebExtensions"
cp "$extensions/libkesu_web_extension.so" "$work/bundle/Contents/Frameworks/WebExtensions/"

start_xvfb 1280x800x24
pids="$pids $xvfb_pid"
port=$(free_port)
start_peer page "$port" node "$peers/chat-page/server.mjs" --port "$port" || exit 1
python3 "$peers/fake-launcher/fake_launcher.py" --bundle "$work/bundle" --child "$shell" \
  --out "$work/shell.out" --app-token T --no-session \
  --config-json "{\"endpoint\":\"http://127.0.0.1:$port/\",\"device_id\":\"dev-1\"}" \
  -- --config @CONFIG --allow-loopback-development --show-chat &
launcher=$!
pids="$pids $launcher"

# Each ready sends the surface and pauses the voice (stop_reading) before the draft and the
# bootstrap, then the theme.
first='{"surface":{"builtin":false,"id":null,"name":null,"overridden":false,"runtime":{"click_through_active":false,"click_through_suspended":false,"hotkey":"Ctrl+Shift+G","modal_open":false},"spec":null},"type":"surface"}
{"type":"stop_reading"}
{"reason":"draft_unavailable","saved":false,"type":"draft_status"}
{"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":"T","type":"bootstrap"}
{"theme":{"background":null,"base":"classic","id":null,"vars":{}},"type":"theme"}'
check "the first ready" "$first" "$(received 1)"
echo '{"do":"post","message":{"type":"ready"}}' >"$work/hold"
check "the second ready" "$first
{\"surface\":{\"builtin\":false,\"id\":null,\"name\":null,\"overridden\":false,\"runtime\":{\"click_through_active\":false,\"click_through_suspended\":false,\"hotkey\":\"Ctrl+Shift+G\",\"modal_open\":false},\"spec\":null},\"type\":\"surface\"}
{\"type\":\"stop_reading\"}
{\"reason\":\"draft_unavailable\",\"saved\":false,\"type\":\"draft_status\"}
{\"first_enrollment\":false,\"installed_version\":\"0.4.32\",\"protocol\":17,\"session_owner\":false,\"token\":null,\"type\":\"bootstrap\"}
{\"theme\":{\"background\":null,\"base\":\"classic\",\"id\":null,\"vars\":{}},\"type\":\"theme\"}" \
  "$(received 2)"
# The launcher passes SIGTERM on and ends with the shell.
kill -TERM "$launcher"
wait "$launcher"
check "exit after SIGTERM" 0 $?
check "nothing printed" "" "$(cat "$work/shell.out")"
exit $status
