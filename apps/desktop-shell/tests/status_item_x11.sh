#!/bin/sh
# ctest: integration
# kesu-desktop-shell's status item on a private session bus whose StatusNotifierWatcher is
# python3-dbusmock's, on an Xvfb server of the script's own, read and clicked with gdbus as a panel
# would: the item registers; its tooltip follows the chat page's state ("Tavren · 尚未连接", then
# the page failure's label); Activate shows the chat window;
# Control+H hides it; the exported menu (rebuilt when the host is about to show it) lists the
# status menu, and clicking its "打开主页面" shows the chat again; ContextMenu pops the menu up
# at the pointer (first before anything, for a picture kept in $KESU_SHOTS when set, closed with
# Escape; then again), where the keyboard chooses "退出Tavren": the shell ends with 0.
# Control+Q ends a second run with 0.
set -u
bin=$1
shell=$bin/kesu-desktop-shell
for tool in Xvfb xdotool xwininfo xwd dbus-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "python3-dbusmock is missing"; exit 1; }
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
. "$(dirname "$0")/../../../tools/devlink/tests/lib/x11_screen.sh"
unset KESU_PLATFORM_SIM DISPLAY XDG_DATA_HOME KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home"
mkdir -p "$HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

# The bus and its watcher.
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus"
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
pids="$pids $(sed -n 2p "$work/bus")"
/usr/bin/python3 -m dbusmock org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
  org.kde.StatusNotifierWatcher >"$work/watcher.log" 2>&1 &
pids="$pids $!"
watcher() {  # watcher METHOD ARGS...
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m "$@"
}
until_true watcher org.freedesktop.DBus.Introspectable.Introspect
watcher org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher \
  RegisterStatusNotifierItem s '' '' >/dev/null || fail "no watcher"

wait_logs="$work/shell.out $work/watcher.log"
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"

# start: the shell, then its item's bus name once it registered.
start() {
  "$shell" --config "$work/shell.json" >"$work/shell.out" 2>&1 &
  shell_pid=$!
  pids="$pids $shell_pid"
  until_true registered
}
registered() {
  item=$(watcher org.freedesktop.DBus.Mock.GetMethodCalls RegisterStatusNotifierItem |
    grep -o "org.kde.StatusNotifierItem-$shell_pid-[0-9]*" | head -n1)
  [ -n "$item" ]
}
item_call() { gdbus call --session -d "$item" -o /StatusNotifierItem -m "$@"; }
menu_call() { gdbus call --session -d "$item" -o /MenuBar -m "$@"; }
visible_chat() { xdotool search --onlyvisible --name '^Tavren · 和我聊聊$' 2>/dev/null | head -n1; }
chat_is() {  # chat_is shown|hidden; the window's id in $chat (taken in the same step)
  chat=$(visible_chat)
  { [ "$1" = shown ] && [ -n "$chat" ]; } || { [ "$1" = hidden ] && [ -z "$chat" ]; }
}
wait_chat() { until_true chat_is "$1"; }  # wait_chat shown|hidden

# popup: the menu popped up at the pointer, its window in $popup.
popup() {
  xdotool mousemove 600 300
  item_call org.kde.StatusNotifierItem.ContextMenu 600 300 >/dev/null || fail "ContextMenu"
  until_true popped_up
}
popped_up() {
  popup=$(xwininfo -root -children | awk '/"kesu-desktop-shell"/{print $1}' | while read -r w; do
    xwininfo -id "$w" | grep -q 'Override Redirect State: yes' &&
      xwininfo -id "$w" | grep -q 'Map State: IsViewable' && echo "$w"
  done | head -n1)
  [ -n "$popup" ]
}

start
# The first pop-up, for the picture (when $KESU_SHOTS is set) once it has painted more than one
# colour; Escape closes it.
popup
if [ -n "${KESU_SHOTS:-}" ] && command -v xwdtopnm >/dev/null; then
  menu_painted() { [ "$(xwd -id "$popup" -silent | xwdtopnm 2>/dev/null | ppmhist -noheader | wc -l)" -gt 1 ]; }
  until_true menu_painted
  xwd -root -silent >"$work/menu.xwd" || fail "xwd"
  mkdir -p "$KESU_SHOTS" && xwdtopnm "$work/menu.xwd" 2>/dev/null | pnmtopng >"$KESU_SHOTS/status_menu.png"
fi
xdotool key Escape
# The tooltip: "尚未连接" until the chat page (whose address does not resolve here) has failed,
# then the failure's label.
tooltip=$(item_call org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip)
case $tooltip in
  "(<('', @a(iiay) [], 'Tavren', 'Tavren · 尚未连接')>,)") ;;
  "(<('', @a(iiay) [], 'Tavren', 'Tavren · 区域界面暂时不可用，请从菜单栏重新打开。')>,)") ;;
  *) fail "the tooltip: $tooltip" ;;
esac
check "more than a menu" "(<false>,)" \
  "$(item_call org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ItemIsMenu)"
check "no chat yet" "" "$(visible_chat)"
item_call org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate"
wait_chat shown
until_true has_keyboard "$chat"
xdotool key ctrl+h
wait_chat hidden

menu_call com.canonical.dbusmenu.AboutToShow 0 >/dev/null || fail "AboutToShow"
layout=$(menu_call com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
labels=$(printf '%s' "$layout" | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | tr '\n' '|')
check "the exported menu" '状态同步中 · 连接中|全自动|沟通后操作|只出声音（不弹对话）|语音收听|朗读回复|打开主页面|显示 / 隐藏伙伴|设置|登录|更多|套餐与付款|插件|检查更新|退出Tavren|' "$labels"
menu_call com.canonical.dbusmenu.Event -- 2 clicked '<0>' 0 >/dev/null || fail "Event"
wait_chat shown

# The pop-up at the pointer; the keyboard takes the last item.
popup
xdotool key Up key Return
until_true ended "$shell_pid"
wait "$shell_pid"
check "exit after 退出Tavren" 0 $?
check "nothing printed" "" "$(cat "$work/shell.out")"

# Control+Q in the chat window.
start
item_call org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate"
wait_chat shown
until_true has_keyboard "$chat"
xdotool key ctrl+q
until_true ended "$shell_pid"
wait "$shell_pid"
check "exit after Control+Q" 0 $?
exit $status
