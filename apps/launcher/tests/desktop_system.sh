#!/bin/sh
# ctest: integration
# VaxoLauncher on a desktop, without the stand-in, against the whole local system
# (tools/devlink/tests/lib/local_system.sh) in a network and mount namespace of its own, as user
# 65534: logind is python3-dbusmock's template on a private bus standing for the system bus (an
# active local x11 session), the session bus is private too with a StatusNotifierWatcher of
# python3-dbusmock on it, the screen is Xvfb with openbox. The browser is the desktop's: xdg-open
# finds the test browser (tools/peers/browser.sh) as the user's https handler (mimeapps.list and
# a .desktop file in the user's own XDG folders).
#
# The shell (the session probe) signs in, authorizes the device (the agent starts) and renews
# its session twice; between the two renewals logind announces sleep and wake, and the wake drops
# the launcher's pooled connection to the control plane (the peer keeps idle connections for ten
# minutes): the second renewal comes on a new connection. Once the probe has ended the item is on
# the watcher with its six items; "clicked" on the quit item (tag 6) stops the agent and the shell
# and ends the launcher. Skipped (exit 77) without Xvfb, openbox, dbus-daemon, gdbus or ss, where
# the namespaces cannot be made, not as root, or without the build's test CA and release keys.
set -u
launcher_path=$1
app_source=$(cd "$(dirname "$launcher_path")/../.." && pwd)
anchors=$(cd "$app_source/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ] || [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test CA and release keys"
  exit 77
fi
for tool in Xvfb openbox dbus-daemon gdbus ss xdg-open; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps)"; exit 77; }
done
lib=$(cd "$(dirname "$0")/../../../tools/devlink/tests/lib" && pwd)
. "$lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
[ "$(id -u)" = 0 ] || { echo "skipped: the launcher runs as another user, which needs root"; exit 77; }
peers=$(cd "$lib/../../../peers" && pwd)
. "$lib/common.sh"
. "$lib/local_system.sh"
. "$lib/desktop_buses.sh"

start_xvfb 1440x900x24
pids="$pids $xvfb_pid"
openbox >/dev/null 2>&1 &
pids="$pids $!"
system_up
# Idle connections stay open, so that only the launcher's own reset closes them.
jq '.keep_alive_ms = 600000' "$work/control.json" >"$work/control.new" && mv "$work/control.new" "$work/control.json"
logind_up
session_bus_up
on_session_bus /usr/bin/python3 -m dbusmock org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
  org.kde.StatusNotifierWatcher >"$work/watcher.log" 2>&1 &
pids="$pids $!"
watcher() {  # watcher METHOD ARGS...: one call to the watcher
  method=$1
  shift
  on_session_bus gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m "$method" "$@"
}
for _ in $(seq 400); do
  watcher org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1 && break
  sleep 0.05
done
watcher org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem \
  s '' '' >/dev/null || { echo "the watcher does not answer: $(cat "$work/watcher.log")"; exit 1; }

# The user's default browser for https, where xdg-open looks for it.
mkdir -p "$home/.config" "$home/.local/share/applications"
printf '[Default Applications]\nx-scheme-handler/https=kesu-test-browser.desktop\n' \
  >"$home/.config/mimeapps.list"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh %s %%u\n' \
  "$shared/browser.sh" >"$home/.local/share/applications/kesu-test-browser.desktop"
chown -R 65534:65534 "$home/.config" "$home/.local"

request() {  # request OPERATION CONSENT GENERATION: a request line of a probe script
  printf 'send {"consent":%s,"generation":%s,"nonce":"$NONCE","operation":"%s"}' "$2" "$3" "$1"
}
printf '%s\n' "$(request register false 0)" "$(request authorize_device true 0)" \
  "$(request renew false 1)" "wait-file $shared/woken" "$(request renew false 2)" >"$shell.script"
chmod 644 "$shell.script"
count() { cat "$1" 2>/dev/null | grep -c -- "$2"; }
wait_count() {  # wait_count FILE N PATTERN [SECONDS]: until N lines of FILE match (60 s unless told)
  n=0
  limit=$(( ${4:-60} * 20 ))
  until [ "$(count "$1" "$3")" -ge "$2" ]; do
    n=$((n + 1)); [ $n -ge $limit ] && { fail "never $2 of '$3' in $1: $(cat "$1" 2>/dev/null)"; return 1; }; sleep 0.05
  done
}
replies() { grep '"reply"' "$shell_out" | jq -c .reply; }
# The launcher's established connections to the control plane, one line each.
control_connections() { ss -tnpH state established dst 127.0.0.3:443 | grep -c "pid=$launcher_pid,"; }
wait_connections() {  # wait_connections TEST N: until TEST "$(control_connections)" N holds (20 s)
  n=0
  until [ "$(control_connections)" "$1" "$2" ]; do
    n=$((n + 1)); [ $n -ge 400 ] && { fail "the launcher's connections to the control plane: $(control_connections), wanted $1 $2"; return 1; }; sleep 0.05
  done
}

start_launcher "$work/launcher.out"
wait_count "$shell_out" 3 '"reply"' 120 || { cat "$work/launcher.out"; exit 1; }
check "the shell's arguments" "{\"arguments\":[\"--config\",\"$data/shell.json\"]}" "$(head -n 1 "$shell_out")"
check "the sign-in went through xdg-open to the test browser" "https://id.kesu.test/" \
  "$(head -n 1 "$shared/browser.log" | cut -c 1-21)"
check "register" "ready true" "$(replies | sed -n 1p | jq -r '"\(.status) \(.device_authorization_required)"')"
check "authorize_device" "ready true" "$(replies | sed -n 2p | jq -r '"\(.status) \(.device_id | startswith("dev-"))"')"
check "the first renewal" "ready 2" "$(replies | sed -n 3p | jq -r '"\(.status) \(.generation)"')"
wait_grep "$lifetime" '"operation":"device_connected"' 60
check "the agent started and connected" "device_started device_connected" \
  "$(jq -r .operation "$lifetime" | grep '^device_' | tr '\n' ' ' | sed 's/ $//')"

# Sleep, then wake: the wake drops the shared client and with it its pooled connection.
wait_connections -ge 1
logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager \
  PrepareForSleep b '[<true>]' >/dev/null
logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager \
  PrepareForSleep b '[<false>]' >/dev/null
wait_connections -eq 0
touch "$shared/woken"
wait_count "$shell_out" 4 '"reply"'
check "the second renewal" "ready 3" "$(replies | sed -n 4p | jq -r '"\(.status) \(.generation)"')"
ports=$(jq -r 'select(.path == "/v1/control/auth/renew") | .remote_port' "$work/control.jsonl")
check "two renewals logged" 2 "$(echo "$ports" | wc -l)"
[ "$(echo "$ports" | sed -n 1p)" != "$(echo "$ports" | sed -n 2p)" ] ||
  fail "the renewal after the wake came on the connection of the one before: $ports"

# The probe has ended: the item is back, on the watcher, with the six items.
items() {  # the registered item's menu: one "TAG LABEL ENABLED" line per item
  on_session_bus gdbus call --session -d "$item" -o /MenuBar -m com.canonical.dbusmenu.GetLayout \
    -- 0 -1 '[]' 2>/dev/null |
    grep -o "([0-9]*, {'label': <'[^']*'>, 'enabled': <[a-z]*>" |
    sed "s/(\([0-9]*\), {'label': <'\([^']*\)'>, 'enabled': <\([a-z]*\)>/\1 \2 \3/"
}
want_items='1 检查更新 true
2 取消更新 false
3 修复上次更新 true
4 打开或重新打开聊天 true
5 停止设备连接（保留聊天窗口） true
6 退出Tavren（停止设备和聊天窗口） true'
n=0
item=
until [ -n "$item" ] && [ "$(items)" = "$want_items" ] || [ $n -ge 1200 ]; do
  item=$(watcher org.freedesktop.DBus.Mock.GetMethodCalls RegisterStatusNotifierItem |
    grep -o "org.kde.StatusNotifierItem-[0-9]*-[0-9]*" | tail -n 1)
  n=$((n + 1))
  sleep 0.05
done
check "the item's menu" "$want_items" "$(items)"
check "and its separator before the quit item" 1 \
  "$(on_session_bus gdbus call --session -d "$item" -o /MenuBar -m com.canonical.dbusmenu.GetLayout \
    -- 0 -1 '[]' 2>/dev/null | grep -o "'type': <'separator'>, 'visible': <true>}, @av \[\])>, <(6," | wc -l)"
check "its title" "(<'Tavren'>,)" "$(on_session_bus gdbus call --session -d "$item" -o /StatusNotifierItem \
  -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title 2>&1)"

# Quit from the item: the agent stops, then the shell (already ended), and the launcher ends.
check "clicked on the quit item" "()" "$(on_session_bus gdbus call --session -d "$item" -o /MenuBar \
  -m com.canonical.dbusmenu.Event -- 6 clicked '<0>' 0 2>&1)"
n=0
until ! kill -0 "$launcher_pid" 2>/dev/null || [ $n -ge 1200 ]; do sleep 0.05; n=$((n + 1)); done
if kill -0 "$launcher_pid" 2>/dev/null; then
  fail "the launcher still runs after the quit item"
else
  wait "$launcher_pid"
  check "the launcher's status" 0 "$?"
fi
check "the agent's stop, then the shell's" "device_stop_settled shell_stop_settled" \
  "$(tail -n 2 "$lifetime" | jq -r .operation | tr '\n' ' ' | sed 's/ $//')"
[ $status = 0 ] || { echo "--- launcher"; cat "$work/launcher.out"; echo "--- shell"; cat "$shell_out"; }
exit $status
