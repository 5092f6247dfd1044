#!/bin/sh
# ctest: integration
# The bundle's real desktop shell under VaxoLauncher, as `scripts/run` runs it: user
# 65534 with a fresh HOME, in a network and mount namespace of its own where the local system's
# peers answer on their test names (tools/devlink/tests/lib/local_system.sh), on an Xvfb screen
# of the script's own. The chat window loads the stand-in chat page from https://api.kesu.test
# (the control-plane peer logs what the page reports), finds the bridge there and is delivered
# the launcher session's bootstrap; its main menu's quit ends it. Skipped (exit 77) without Xvfb, where the namespaces cannot
# be made or the trust bundle cannot be mounted over, not as root, or without the build's test CA
# and release keys.
set -u
launcher_path=$1
app_source=$(cd "$(dirname "$launcher_path")/../.." && pwd)
anchors=$(cd "$app_source/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ] || [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test CA and release keys"
  exit 77
fi
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is missing (scripts/install-deps)"; exit 77; }
lib=$(cd "$(dirname "$0")/../../../tools/devlink/tests/lib" && pwd)
. "$lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
[ "$(id -u)" = 0 ] || { echo "skipped: the launcher runs as another user, which needs root"; exit 77; }
peers=$(cd "$lib/../../../peers" && pwd)
. "$lib/common.sh"
. "$lib/local_system.sh"
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"
real_shell=1
system_up
chat_page_up || { echo "skipped: cannot mount over the system trust bundle"; exit 77; }

start_launcher "$work/launcher.out"
# The page's reports, each the body of a request the control-plane peer logged.
reports() {
  jq -c 'select(.method == "POST" and .path == "/report") | .body | fromjson' "$work/control.jsonl" 2>/dev/null
}
wait_grep "$work/control.jsonl" 'bootstrap' 120 || { cat "$work/launcher.out"; exit 1; }
check "the page loaded over https with the bridge" '{"bridge":true,"report":"loaded"}' \
  "$(reports | jq -cS 'select(.report == "loaded")')"
check "the bootstrap delivered to the page" '{"first_enrollment":true,"installed_version":"0.4.32"}' \
  "$(reports | jq -cS 'select(.report == "received" and .data.type == "bootstrap") |
    .data | {first_enrollment, installed_version}')"
# The main menu's quit ("退出Tavren", Control-Q in the chat window) ends the shell, and the
# launcher records that it ended.
chat=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tavren · 和我聊聊$' | head -n1)
if [ -n "$chat" ]; then
  xdotool windowfocus --sync "$chat" key ctrl+q
  wait_grep "$lifetime" '"operation":"shell_exited"' 60 || fail "no shell_exited after 退出Tavren"
else
  fail "the chat window never showed"
fi
[ $status = 0 ] || cat "$work/launcher.out"
exit $status
