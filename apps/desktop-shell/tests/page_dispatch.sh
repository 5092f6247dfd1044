#!/bin/sh
# ctest: integration
# The page messages' answers through the headless driver: both pages post to the bridge and the
# driver prints what each page is delivered, in order. Without a launcher session and without a
# draft store (its key store is a file), the chat page's ready restores the page with its token
# once; update and device requests are refused at once; a stale voice reply is answered; the orb
# page, showing the official minimal halo that start-up installed, may pause and resume the
# assistant's operation; and a drag from the chat page, voice_wanted, work_mode_state and
# chat_resize do nothing. A companion the user made may pause the operation but not resume it.
set -u
bin=$1
sim=$bin/kesu-shell-sim
command -v jq >/dev/null || { echo "jq is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
: >"$XDG_DATA_HOME/kesu-keychain"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

# page PAGE MESSAGE: the driver's line for one post.
page() { jq -cn --arg page "$1" --arg text "$2" '{op:"page",page:$page,text:$text}'; }
{
  echo '{"op":"load","page":"chat"}'
  echo '{"op":"load","page":"orb"}'
  page chat '{"type":"ready"}'
  page chat '{"type":"ready"}'
  page chat '{"type":"update_request"}'
  page chat '{"type":"start_device_request"}'
  page chat '{"type":"voice_reply","generation":4,"runtime_id":null,"record_id":"r1","text":"hi"}'
  page orb '{"type":"pause_operation"}'
  page orb '{"type":"resume_operation"}'
  page chat '{"type":"drag"}'
  for from in chat orb; do
    page $from '{"type":"voice_wanted","generation":0,"on":true}'
    page $from '{"type":"work_mode_state","work_mode":"auto"}'
    page $from '{"type":"chat_resize","edge":"left"}'
  done
} >"$work/script"
KESU_APP_TOKEN=T "$sim" --config "$work/shell.json" <"$work/script" >"$work/out" 2>"$work/err" ||
  fail "the driver ended with $?: $(cat "$work/err")"
check "deliveries" 'deliver chat {"surface":{"builtin":false,"id":null,"name":null,"overridden":false,"runtime":{"click_through_active":false,"click_through_suspended":false,"hotkey":"Ctrl+Shift+G","modal_open":false},"spec":null},"type":"surface"}
deliver chat {"type":"stop_reading"}
deliver chat {"reason":"draft_unavailable","saved":false,"type":"draft_status"}
deliver chat {"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":"T","type":"bootstrap"}
deliver chat {"theme":{"background":null,"base":"classic","id":null,"vars":{}},"type":"theme"}
deliver chat {"surface":{"builtin":false,"id":null,"name":null,"overridden":false,"runtime":{"click_through_active":false,"click_through_suspended":false,"hotkey":"Ctrl+Shift+G","modal_open":false},"spec":null},"type":"surface"}
deliver chat {"type":"stop_reading"}
deliver chat {"reason":"draft_unavailable","saved":false,"type":"draft_status"}
deliver chat {"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":null,"type":"bootstrap"}
deliver chat {"theme":{"background":null,"base":"classic","id":null,"vars":{}},"type":"theme"}
deliver chat {"reason":"update_operation_unconfirmed","status":"failed","type":"update_result","update_text":"当前 0.4.32；更新结果暂未确认，当前版本仍在使用。请稍后重试。","version":null}
deliver chat {"status":"unavailable","type":"device_start_result"}
deliver chat {"generation":4,"reason":"voice_reply_stale","reply_record_id":"r1","state":"ready","type":"voice_status"}
deliver chat {"action":"pause","type":"computer_action"}
deliver chat {"action":"resume","type":"computer_action"}' "$(grep '^deliver ' "$work/out")"
check "the driver's complaints" "" "$(cat "$work/err")"

printf 'picture' >"$work/me.png"
made=$("$bin/devlink" plugins create-companion me "$work/me.png" --round) || fail "no companion made"
"$bin/devlink" plugins choose companion "$made" >/dev/null || fail "$made not chosen"
{
  echo '{"op":"load","page":"chat"}'
  echo '{"op":"load","page":"orb"}'
  page orb '{"type":"pause_operation"}'
  page orb '{"type":"resume_operation"}'
} >"$work/script"
"$sim" --config "$work/shell.json" <"$work/script" >"$work/out" 2>"$work/err" ||
  fail "the driver ended with $?: $(cat "$work/err")"
check "a user's companion only pauses" 'deliver chat {"action":"pause","type":"computer_action"}' \
  "$(grep '^deliver chat' "$work/out")"
exit $status
