#!/bin/sh
# ctest: integration
# devlink's single-instance commands against real peers: the launcher's folders, the
# session-owner lock held by flock(1), the prerequisites by mode and a second instance on the
# platform's stand-in (alerts in its log), --forget-local, the reopen socket with socat as a
# silent or answering launcher and as a foreign client, byte copies of devlink and of socat named
# "VaxoUpdateWorker", and executable identities after an in-place rewrite (touch -d).
set -u
devlink=$1
for tool in socat flock setpriv; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"
uid=$(id -u)
scenario() {  # scenario FILE LOG [MEMBERS]: a stand-in scenario logging alerts to LOG
  printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"alert_log":"%s"%s}' \
    "$2" "${3:-}" >"$1"
  chmod 644 "$1"
}
alert_line() {  # alert_line TITLE TEXT BUTTONS ANSWER STYLE
  printf '{"title":"%s","text":"%s","style":"%s","buttons":%s,"answer":%s}' "$1" "$2" "$5" "$3" "$4"
}
until_exists() {  # until_exists PATH: at most 30 s
  n=0
  until [ -e "$1" ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
}

# --- folders
expect "paths" 0 "{\"data_dir\":\"/h/.local/share/VaxoTernovaClientCandidate\",\"legacy_dir\":\"/h/.local/share/Vaxo2\",\"runtime_dir\":\"/tmp/vaxo-$uid\",\"update_cache\":\"/h/.cache/VaxoTernovaUpdateCandidate\"}" \
  env -u TMPDIR -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME=/h "$devlink" paths
# A TMPDIR of N bytes joins to N + 6 + the digits of the user id ("/vaxo-" + uid).
tmp_for() {  # tmp_for LENGTH: a TMPDIR whose runtime path is LENGTH bytes long
  printf '/%*s' $(($1 - 7 - ${#uid})) '' | tr ' ' t
}
t50=$(tmp_for 50)
t51=$(tmp_for 51)
expect "runtime path of 50 bytes" 0 "$t50/vaxo-$uid" \
  sh -c "env TMPDIR='$t50' HOME=/h '$devlink' paths | sed 's/.*\"runtime_dir\":\"\\([^\"]*\\)\".*/\\1/'"
check "50 bytes" 50 "$(printf '%s' "$t50/vaxo-$uid" | wc -c)"
expect "runtime path of 51 bytes" 0 "/tmp/vaxo-$uid" \
  sh -c "env TMPDIR='$t51' HOME=/h '$devlink' paths | sed 's/.*\"runtime_dir\":\"\\([^\"]*\\)\".*/\\1/'"
expect "relative XDG ignored" 0 "/h/.local/share/VaxoTernovaClientCandidate" \
  sh -c "env XDG_DATA_HOME=rel HOME=/h '$devlink' paths | sed 's/.*\"data_dir\":\"\\([^\"]*\\)\".*/\\1/'"
expect "no HOME" 1 "" env -u HOME XDG_DATA_HOME=/x "$devlink" paths
check "no HOME says" "devlink: missing_home_directory" "$(cat "$work/err")"

# --- the lock
data=$work/data
mkdir -m 700 "$data"
# -o: the lock stays with flock(1); its command says the lock is taken.
flock -n -o "$data/session-owner.lock" sh -c 'touch "$1"; exec sleep 60' sh "$work/flocked" &
holder=$!
pids="$pids $holder"
until_exists "$work/flocked"
expect "busy under flock(1)" 0 busy "$devlink" lock "$data"
kill $(pgrep -P "$holder") "$holder"  # its sleep too
wait "$holder" 2>/dev/null
expect "held once it is gone" 0 held "$devlink" lock "$data"
# Held far longer than the checks take on any machine; ended once they are done.
"$devlink" lock "$data" --hold 600 >"$work/held" &
taker=$!
pids="$pids $taker"
n=0; until [ -s "$work/held" ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
check "held by devlink" held "$(cat "$work/held")"
flock -n "$data/session-owner.lock" true && fail "flock(1) took a lock devlink holds"
kill "$taker"
mkdir -m 700 "$work/linked"
ln -s "$work/target" "$work/linked/session-owner.lock"
expect "a link at the lock path" 1 "" "$devlink" lock "$work/linked"
check "a link says" "devlink: symlink_refused:$work/linked/session-owner.lock" "$(cat "$work/err")"
check "the link stays" "$work/target" "$(readlink "$work/linked/session-owner.lock")"
[ -e "$work/target" ] && fail "the link's target was created"

# --- prerequisites
mkdir -m 777 "$work/u"
too_old="此设备需运行 macOS 13.0 (Ventura) 或更高版本，才能运行Tavren。"
scenario "$work/u/old.json" "$work/u/old.log" ',"console_session":true,"product_version":"12.6"'
. "$(dirname "$0")/lib/as_user.sh"
user_devlink=$(reachable "$devlink")
if [ "$uid" = 0 ]; then
  expect "root" 0 1633 env KESU_PLATFORM_SIM="$work/u/old.json" "$devlink" prerequisites --mode check-prerequisites
fi
expect "too old, checking" 0 5100 \
  as_user env KESU_PLATFORM_SIM="$work/u/old.json" "$user_devlink" prerequisites --mode check-prerequisites
expect "too old, login item" 0 5100 \
  as_user env KESU_PLATFORM_SIM="$work/u/old.json" "$user_devlink" prerequisites --mode login-item
check "no alert" "" "$(cat "$work/u/old.log" 2>/dev/null)"
expect "too old, interactive" 0 5100 \
  as_user env KESU_PLATFORM_SIM="$work/u/old.json" "$user_devlink" prerequisites --mode interactive
check "the alert" "$(alert_line Tavren "$too_old" '["确定"]' 0 warning)" "$(cat "$work/u/old.log")"
scenario "$work/u/new.json" "$work/u/new.log" ',"console_session":true,"product_version":"13.0.1"'
expect "new enough" 0 0 \
  as_user env KESU_PLATFORM_SIM="$work/u/new.json" "$user_devlink" prerequisites --mode interactive

# --- a second instance
rt=$work/rt
mkdir -m 700 "$rt"
scenario "$work/second.json" "$work/second.log"
# The word is read before the answer: a listener that answers first can lose it to a broken pipe.
socat UNIX-LISTEN:"$rt/reopen.sock" SYSTEM:'head -c 13 >/dev/null; printf ok' &
pids="$pids $!"
until_exists "$rt/reopen.sock"
expect "answered" 0 1618 env KESU_PLATFORM_SIM="$work/second.json" "$devlink" second-instance interactive "$rt"
check "nothing shown" "" "$(cat "$work/second.log" 2>/dev/null)"
rm -f "$rt/reopen.sock"
socat UNIX-LISTEN:"$rt/reopen.sock" SYSTEM:'sleep 10' &
silent=$!
pids="$pids $silent"
until_exists "$rt/reopen.sock"
expect "silent" 0 1618 env KESU_PLATFORM_SIM="$work/second.json" "$devlink" second-instance interactive "$rt"
check "already running" "$(alert_line Tavren 'Tavren已经在运行。请从菜单栏图标打开聊天窗口。' '["确定"]' 0 informational)" \
  "$(cat "$work/second.log")"
kill "$silent" 2>/dev/null
rm -f "$work/second.log" "$rt/reopen.sock"
expect "register" 0 1618 env KESU_PLATFORM_SIM="$work/second.json" "$devlink" second-instance register "$rt"
check "quit first" "$(alert_line Tavren 'Tavren已在运行。更改设备登记前，请先退出当前客户端。' '["确定"]' 0 informational)" \
  "$(cat "$work/second.log")"
rm -f "$work/second.log"
expect "login item" 0 1618 env KESU_PLATFORM_SIM="$work/second.json" "$devlink" second-instance login-item "$rt"
check "login item shows nothing" "" "$(cat "$work/second.log" 2>/dev/null)"

# --- forget-local
forget=$work/forget
mkdir -m 700 "$forget"
for f in enrollment.enc device.json shell.json client-lifetime-events.jsonl; do printf x >"$forget/$f"; done
scenario "$work/cancel.json" "$work/cancel.log"
expect "cancelled" 0 0 env KESU_PLATFORM_SIM="$work/cancel.json" "$devlink" forget-local "$forget"
check "nothing deleted" "client-lifetime-events.jsonl device.json enrollment.enc session-owner.lock shell.json" \
  "$(ls "$forget" | tr '\n' ' ' | sed 's/ $//')"
check "the question" "$(alert_line 删除本地登记信息 '请先在账号页面撤销此设备并退出账号。要删除当前 macOS 用户保存的Tavren登记信息吗？此操作不会删除云端记录或其他应用数据。' '["确定","取消"]' 1 informational)" \
  "$(cat "$work/cancel.log")"
scenario "$work/yes.json" "$work/yes.log" ',"alert_answers":[0]'
expect "confirmed" 0 0 env KESU_PLATFORM_SIM="$work/yes.json" "$devlink" forget-local "$forget"
check "three deleted" "client-lifetime-events.jsonl session-owner.lock" "$(ls "$forget" | tr '\n' ' ' | sed 's/ $//')"

# --- the reopen socket
serve_rt=$work/serve
"$devlink" reopen serve "$serve_rt" >"$work/serve.out" 2>"$work/serve.err" &
server=$!
pids="$pids $server"
until_exists "$serve_rt/reopen.sock"
check "socket mode" 600 "$(stat -c %a "$serve_rt/reopen.sock")"
expect "activate" 0 ok "$devlink" reopen activate "$serve_rt"
sock="UNIX-CONNECT:$serve_rt/reopen.sock"
check "socat's activate_chat" "" "$(printf activate_chat | socat -t3 - "$sock")"
check "with a line feed" "" "$(printf 'activate_chat\n' | socat -t3 - "$sock")"
check "socat's install_request" refused "$(printf install_request | socat -t3 - "$sock")"
mkdir "$work/cache" "$work/other"
cp "$devlink" "$work/cache/VaxoUpdateWorker"
cp "$(command -v socat)" "$work/other/VaxoUpdateWorker"
expect "the devlink copy" 0 ok "$work/cache/VaxoUpdateWorker" reopen install "$serve_rt"
check "socat named so" refused "$(printf install_request | "$work/other/VaxoUpdateWorker" -t3 - "$sock")"
check "the server's handlers" "activate_chat
install_request" "$(cat "$work/serve.out")"
kill -TERM "$server"
n=0; while [ -e "$serve_rt/reopen.sock" ] && [ $n -lt 20 ]; do sleep 0.05; n=$((n + 1)); done
[ -e "$serve_rt/reopen.sock" ] && fail "reopen.sock still there 1 s after the stop"
wait "$server"
check "serve's status" 0 $?
expect "no launcher: install goes on" 0 ok "$devlink" reopen install "$serve_rt"

"$devlink" reopen serve "$serve_rt" --install-answer false >/dev/null 2>&1 &
server=$!
pids="$pids $server"
until_exists "$serve_rt/reopen.sock"
expect "install refused by the handler" 0 update_client_shutdown_refused \
  "$work/cache/VaxoUpdateWorker" reopen install "$serve_rt"
kill -TERM "$server"
wait "$server"

# --- executable identity, before and after an in-place rewrite with the old time put back
printf 'first version' >"$work/tool"
touch -d '2020-01-02 03:04:05' "$work/tool"
mkfifo "$work/again"
"$devlink" exe-identity "$work/tool" <"$work/again" >"$work/identity" &
pids="$pids $!"
exec 5>"$work/again"
n=0; until [ "$(wc -l <"$work/identity")" -ge 1 ] || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
sleep 0.1  # a later change time
printf 'FIRST' | dd of="$work/tool" conv=notrunc status=none
touch -d '2020-01-02 03:04:05' "$work/tool"
echo >&5
exec 5>&-
wait $!
first=$(printf 'first version' | sha256sum | cut -d' ' -f1)
second=$(printf 'FIRST version' | sha256sum | cut -d' ' -f1)
check "identities" "{\"path\":\"$work/tool\",\"sha256\":\"$first\"}
{\"path\":\"$work/tool\",\"sha256\":\"$second\"}" "$(cat "$work/identity")"
expect "missing" 1 "" "$devlink" exe-identity "$work/none"
check "missing says" "devlink: canonicalize_binary:No such file or directory (os error 2)" "$(cat "$work/err")"
exit $status
