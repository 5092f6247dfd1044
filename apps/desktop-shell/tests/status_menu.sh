#!/bin/sh
# ctest: integration
# The status item and its menus through the headless driver: the item is made at start with the
# tooltip "Tavren · 尚未连接"; a right click pops the status menu up as a JSON tree; a command
# chosen before the chat page sent any menu state acts once the first one arrives; "朗读回复" in
# voice-only mode switches both off; Control+Q (the main menu's quit) and a termination signal
# each run the teardown once: the item goes, the windows are ordered out, the orb's position is
# saved, and the driver exits 0.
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

page() { jq -cn --arg page "$1" --arg text "$2" '{op:"page",page:$page,text:$text}'; }
state='{"type":"menu_state","work_mode":"after_conversation","screen_state":"live","listening":false,"read_aloud":true,"voice_only":true,"reading":false,"acting":false,"paused":false,"remaining_ai_operations":12345}'
{
  echo '{"op":"load","page":"chat"}'
  page chat '{"type":"ready"}'
  echo '{"op":"status_click","button":"right"}'
  echo '{"op":"menu_choose","tag":17}'
  page chat "$state"
  echo '{"op":"status_click","button":"left","control":true}'
  echo '{"op":"menu_choose","tag":20}'
  echo '{"op":"key","key":"q"}'
} >"$work/script"
"$sim" --sim-screen 0,0,1920,1080 --config "$work/shell.json" <"$work/script" >"$work/out" \
  2>"$work/err" || fail "the driver ended with $?: $(cat "$work/err")"
check "the driver's complaints" "" "$(cat "$work/err")"
check "the item at start" '{"effect":"status_item","icon":"sparkles","image":null,"template":false,"title":"Tavren","tooltip":"Tavren · 尚未连接"}
{"effect":"status_tooltip","tooltip":"Tavren · 尚未连接"}' "$(grep '"effect":"status_' "$work/out" | head -n2)"
# The menus as "title #tag" lines, checked ones marked (the orb shows the official companion, so
# "显示 / 隐藏伙伴" is there; the waiting "全自动" has acted by the second menu).
menus=$(grep '"effect":"menu"' "$work/out" | jq -r '[.items[] | if .separator then "-" else
  ((if .checked then "[x] " else "" end) + .title + (if .tag then " #\(.tag)" else "" end)) end] | join(" | ")')
check "the menu before and after the page's state" \
  '状态同步中 · 连接中 | - | 全自动 #17 | 沟通后操作 #18 | - | 只出声音（不弹对话） #26 | 语音收听 #19 | 朗读回复 #20 | - | 打开主页面 #1 | 显示 / 隐藏伙伴 #2 | 设置 #9 | 登录 #12 | - | 更多 | - | 退出Tavren #6
全自动 · 实时 · 约 12,345 次 | - | [x] 全自动 #17 | 沟通后操作 #18 | - | [x] 只出声音（不弹对话） #26 | 语音收听 #19 | [x] 朗读回复 #20 | - | 打开主页面 #1 | 显示 / 隐藏伙伴 #2 | 设置 #9 | 登录 #12 | - | 更多 | - | 退出Tavren #6' \
  "$menus"
check "what the commands relayed" 'deliver chat {"type":"work_mode_set","work_mode":"auto"}
deliver chat {"on":false,"type":"read_aloud_set"}
deliver chat {"enabled":false,"type":"voice_only_set"}' \
  "$(grep -E '^deliver chat \{"(on|type|enabled)"' "$work/out" | grep -v voice_status | grep -v stop_reading)"
check "the teardown, once" '{"effect":"status_item_removed"}
{"effect":"order_out","id":1}
{"effect":"order_out","id":2}' "$(sed -n '/status_item_removed/,$p' "$work/out" | grep -v '^deliver')"
position=$(find "$XDG_DATA_HOME/Vaxo2" -name window-position.json)
[ -n "$position" ] && jq -e '.x and .y' "$position" >/dev/null || fail "no orb position saved"

# A termination signal: the same teardown, once, and exit 0.
rm -f "$position"
printf '%s\n' '{"op":"load","page":"chat"}' '{"op":"signal"}' '{"op":"signal"}' >"$work/script"
"$sim" --sim-screen 0,0,1920,1080 --config "$work/shell.json" <"$work/script" >"$work/out" \
  2>"$work/err" || fail "the driver ended with $? after the signal: $(cat "$work/err")"
check "the teardown after a signal" '1' "$(grep -c status_item_removed "$work/out")"
[ -f "$position" ] || fail "no orb position saved after the signal"
exit $status
