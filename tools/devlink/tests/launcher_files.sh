#!/bin/sh
# devlink's launcher commands: private files, the endpoint and start-up checks, time stamps,
# JSON-lines appends, the agent's last refusal and the update notice.
set -u
devlink=$1
scenarios=$(cd "$(dirname "$0")/../../../libs/platform/sim/scenarios" && pwd)
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"

expect() {  # expect NAME WANTED_STATUS WANTED_OUTPUT COMMAND...
  name=$1 want_rc=$2 want=$3
  shift 3
  got=$("$@" 2>&1)
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, wanted $want_rc"
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
}

# --- private files
printf '{"tenant_id":"t1","device_id":"d1","endpoint":"https://a.example/"}' |
  "$devlink" private json "$work/D" device.json || fail "private json"
expect "device.json bytes" 0 '{"device_id":"d1","endpoint":"https://a.example/","tenant_id":"t1"}' \
  cat "$work/D/device.json"
[ "$(tail -c 1 "$work/D/device.json" | od -An -c | tr -d ' ')" = "}" ] || fail "device.json ends in a line feed"
expect "device.json mode" 0 600 stat -c %a "$work/D/device.json"

printf 'target' >"$work/target"
ln -s "$work/target" "$work/D/link.json"
expect "json over a link" 1 "devlink: symlink_refused:$work/D/link.json" \
  sh -c "printf '{}' | '$devlink' private json '$work/D' link.json"
expect "link kept" 0 "$work/target" readlink "$work/D/link.json"
expect "link target kept" 0 target cat "$work/target"
expect "write over a link" 1 "devlink: symlink_refused:$work/D/link.json" \
  sh -c "printf new | '$devlink' private write '$work/D/link.json'"
expect "no temporary file left" 0 "device.json
link.json" ls -A "$work/D"

head -c 262136 /dev/zero | tr '\0' x >"$work/pad"
{ printf '{"a":"'; cat "$work/pad"; printf '"}'; } >"$work/max.json"
{ printf '{"a":"'; cat "$work/pad"; printf 'x"}'; } >"$work/over.json"
expect "262144 bytes size" 0 262144 stat -c %s "$work/max.json"
"$devlink" private read "$work/max.json" >/dev/null || fail "262144 bytes are read"
expect "262145 bytes" 1 "devlink: enrollment_file_invalid" "$devlink" private read "$work/over.json"
expect "missing file" 1 "devlink: enrollment_stat_failed:No such file or directory (os error 2)" \
  "$devlink" private read "$work/none.json"
expect "read sorts" 0 '{"a":[1,2.5,null],"b":"é"}' \
  sh -c "printf '{\"b\":\"\\\\u00e9\",\"a\":[1,2.5,null]}' | '$devlink' private write '$work/c.json' && '$devlink' private read '$work/c.json'"
printf '[1]' | "$devlink" private write "$work/array.json"
expect "array" 1 "devlink: enrollment_not_object" "$devlink" private read "$work/array.json"

mkdir -m 755 "$work/open"
"$devlink" private ensure-dir "$work/open" || fail "ensure-dir 0755"
expect "0755 becomes 0700" 0 700 stat -c %a "$work/open"
mkdir "$work/with-link"
ln -s /etc "$work/with-link/etc"
expect "child link" 1 "devlink: child_symlink_refused" "$devlink" private ensure-dir "$work/with-link"
if [ "$(id -u)" = 0 ]; then
  mkdir -m 755 "$work/theirs"
  chown 65534:65534 "$work/theirs"
  expect "another user's folder" 1 "devlink: directory_owner_mismatch" \
    "$devlink" private ensure-dir "$work/theirs"
  expect "its mode unchanged" 0 755 stat -c %a "$work/theirs"
fi

# --- endpoint and start-up checks
expect "endpoint" 0 "https://api.example.com:8443/" "$devlink" launcher-endpoint 'https://API.Example.com:8443/'
expect "endpoint path" 1 "devlink: endpoint_not_clean_origin" "$devlink" launcher-endpoint 'https://api.example.com/x'
expect "endpoint query" 1 "devlink: endpoint_not_clean_origin" "$devlink" launcher-endpoint 'https://api.example.com/?q'
expect "endpoint localhost" 1 "devlink: endpoint_requires_https" \
  "$devlink" launcher-endpoint --development http://localhost:9/
expect "endpoint loopback" 0 "http://127.0.0.1:9/" "$devlink" launcher-endpoint --development http://127.0.0.1:9/
expect "endpoint loopback without development" 1 "devlink: endpoint_requires_https" \
  "$devlink" launcher-endpoint http://127.0.0.1:9/
expect "endpoint not a URL" 1 "devlink: invalid_endpoint" "$devlink" launcher-endpoint api.example.com

too_old='"此设备需运行 macOS 13.0 (Ventura) 或更高版本，才能运行Tavren。"'
# The check needs an ordinary user: as root it runs as nobody.
. "$(dirname "$0")/lib/as_user.sh"
user_devlink=$(reachable "$devlink")
expect "prerequisites as a user" 0 "{\"console_session\":true,\"version_problem\":$too_old}" \
  as_user env KESU_PLATFORM_SIM="$(reachable "$scenarios/old-system.json")" "$user_devlink" prerequisites
if [ "$(id -u)" = 0 ]; then
  expect "prerequisites as root" 0 "{\"console_session\":false,\"version_problem\":$too_old}" \
    env KESU_PLATFORM_SIM="$scenarios/old-system.json" "$devlink" prerequisites
fi
sed 's/"12.7.6"/"14.6.1"/' "$scenarios/old-system.json" >"$work/new-system.json"
chmod 644 "$work/new-system.json"
expect "prerequisites on a new system" 0 '{"console_session":true,"version_problem":null}' \
  as_user env KESU_PLATFORM_SIM="$work/new-system.json" "$user_devlink" prerequisites
# Without the stand-in, Linux has no system version to check; whether this is the console session
# is the machine's own answer (logind), so only the version is looked at.
got=$(env -u KESU_PLATFORM_SIM "$devlink" prerequisites | jq -c .version_problem)
[ "$got" = null ] || fail "prerequisites without a backend: version_problem $got"

# --- time stamps and JSON lines
expect "rfc3339 fraction" 0 "2023-11-14T22:13:20.25Z" "$devlink" rfc3339 1700000000 250000000
expect "rfc3339 whole second" 0 "2023-11-14T22:13:20Z" "$devlink" rfc3339 1700000000 0
expect "rfc3339 beyond four digits" 0 "1970-01-01T00:00:00Z" "$devlink" rfc3339 253402300800 0

printf '{"code":"stop_hotkey","b":1}' | "$devlink" jsonl-append "$work/log.jsonl" || fail "jsonl-append"
printf ' [ "x" ] ' | "$devlink" jsonl-append "$work/log.jsonl" || fail "jsonl-append again"
expect "jsonl lines" 0 '{"b":1,"code":"stop_hotkey"}
["x"]' cat "$work/log.jsonl"
expect "jsonl mode" 0 600 stat -c %a "$work/log.jsonl"
ln -s "$work/log.jsonl" "$work/log-link.jsonl"
expect "jsonl over a link" 1 "devlink: symlink_refused:$work/log-link.jsonl" \
  sh -c "printf '{}' | '$devlink' jsonl-append '$work/log-link.jsonl'"

# --- the agent's last refusal
refused='{"close_code":1008,"code":"link_refused","reason":"region_device_capacity"}'
mkdir "$work/device"
printf '{"code":"account_signed_in_elsewhere"}\n' >"$work/device/client-device-errors.jsonl"
offset=$(stat -c %s "$work/device/client-device-errors.jsonl")
printf '%s\n' "$refused" >>"$work/device/client-device-errors.jsonl"
expect "refusal" 0 region_device_capacity "$devlink" device-refusal "$work/device" "$offset"
expect "refusal from the start" 0 region_device_capacity "$devlink" device-refusal "$work/device" 0
printf '%s\n' '{"close_code":1000,"code":"link_refused","reason":"region_device_capacity"}' \
  >>"$work/device/client-device-errors.jsonl"
expect "close code 1000" 0 none "$devlink" device-refusal "$work/device" "$offset"
{ head -c 65537 /dev/zero | tr '\0' '\n'; printf '%s\n' "$refused"; } >>"$work/device/client-device-errors.jsonl"
expect "grown past 65,536 bytes" 0 none "$devlink" device-refusal "$work/device" "$offset"
expect "no log" 0 none "$devlink" device-refusal "$work/nothing" 0

# --- the update notice
expect "notice text" 0 "当前 0.4.32；请等当前任务结束后再安装更新。更新未安装。" \
  "$devlink" notice text available --reason update_end_current_task_normally_first --installed 0.4.32
written=$("$devlink" notice write "$work/C" done --installed 0.4.32) || fail "notice write"
stamp=$(printf '%s' "$written" | sed 's/.*"checked_utc":"\([^"]*\)"}$/\1/')
expect "notice written" 0 \
  "{\"schema\":\"vaxo.client-update-notice.v1\",\"status\":\"failed\",\"reason\":\"update_operation_unconfirmed\",\"version\":null,\"update_text\":\"当前 0.4.32；无法确认更新是否完成，请核对当前版本和诊断日志。\",\"checked_utc\":\"$stamp\"}" \
  printf '%s' "$written"
case $stamp in 20*Z) ;; *) fail "checked_utc '$stamp'" ;; esac
expect "notice file mode" 0 "700 600" sh -c "echo \$(stat -c %a '$work/C' '$work/C/update-status.json')"
expect "notice read" 0 "$written" "$devlink" notice read "$work/C/update-status.json"
expect "notice current" 0 \
  "\"version\":null,\"update_text\":\"当前 0.4.33，已是最新版本。\"" \
  sh -c "'$devlink' notice write '$work/C' current --installed 0.4.33 --offered 0.4.34 | grep -o '\"version\":null,\"update_text\":\"[^\"]*\"'"

notice='{"schema":"vaxo.client-update-notice.v1","status":"ready","reason":null,"version":null,"update_text":"t","checked_utc":"c"}'
pad() {  # pad SIZE: the notice padded with blanks to SIZE bytes
  printf '%s' "${notice%\}}"
  head -c $(($1 - ${#notice})) /dev/zero | tr '\0' ' '
  printf '}'
}
pad 4096 >"$work/n4096.json"
pad 4097 >"$work/n4097.json"
expect "4096-byte notice" 0 "$notice" "$devlink" notice read "$work/n4096.json"
expect "4097-byte notice" 0 none "$devlink" notice read "$work/n4097.json"
printf '%s' "${notice%\}},\"status\":\"ready\"}" >"$work/twice.json"
expect "repeated status" 0 none "$devlink" notice read "$work/twice.json"
expect "missing notice" 0 none "$devlink" notice read "$work/none.json"
exit $status
