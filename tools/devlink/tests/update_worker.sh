#!/bin/sh
# ctest: integration
# devlink's update-worker commands without a network: the worker's start (a script in place of
# the launcher records its arguments, folder and environment; "runner-" folders aged with
# touch -d), a disabled policy in the background and in the foreground, the diagnostic's line,
# the repair worker as an ordinary user on the console (setpriv, the platform's stand-in), the
# task states of app status answers, the enrollment record's local checks and the lifetime
# log's exit evidence. Skipped (exit 77) when the build's anchors carry no update policy.
set -u
devlink=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/update-policy.json" ]; then
  echo "skipped: the build's anchors have no update policy"
  exit 77
fi
command -v setpriv >/dev/null || { echo "setpriv is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"
pin() { sha256sum "$1" | cut -d' ' -f1; }
jq --indent 2 '.enabled = false | .schema = "other" | .manifest_url = "" | .release_origin = ""
  | .release_path_prefix = "" | del(.native_profile_sha256)' "$anchors/update-policy.json" \
  >"$work/disabled.json"
disabled="--policy $work/disabled.json --pin $(pin "$work/disabled.json")"
until_exists() {  # until_exists PATH: at most 30 s
  n=0
  until [ -e "$1" ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n + 1)); done
}
bundle() {  # bundle PATH VERSION: a bundle the target check accepts
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '#!/bin/sh\n' >"$1/Contents/MacOS/VaxoLauncher"
  chmod 755 "$1/Contents/MacOS/VaxoLauncher"
  printf '{"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"%s"}' \
    "$2" >"$1/Contents/Resources/payload-manifest.json"
}
app=$work/Applications/VAXO.app
bundle "$app" 0.4.31

# --- the start: pruning, the copy, its folder, arguments and environment
cache=$work/cache
mkdir -m 700 "$cache"
for age in 1 2 3 700; do
  mkdir "$cache/runner-$age-1"
  touch -d "@$(($(date +%s) - age))" "$cache/runner-$age-1"
done
cat >"$work/worker.sh" <<SCRIPT
#!/bin/sh
{ echo "\$#|\$1|\$(pwd)|\$KESU_UPDATE_TARGET_APP|\${KESU_UPDATE_BACKGROUND-unset}"; } >"$work/started.new"
mv "$work/started.new" "$work/started"
SCRIPT
chmod 750 "$work/worker.sh"
expect "a start" 0 ok env KESU_UPDATE_BACKGROUND=1 \
  "$devlink" worker-start --cache "$cache" --target "$app/" --executable "$work/worker.sh"
until_exists "$work/started"
runner=$(ls "$cache" | grep -v -x -e runner-1-1 -e runner-2-1)
check "the folders left" "3" "$(ls "$cache" | wc -l)"
case $runner in runner-[0-9]*-[0-9]*) ;; *) fail "the new folder is '$runner'" ;; esac
check "the worker's record" "1|--update-worker|$cache/$runner|$app|unset" "$(cat "$work/started")"
check "a byte copy" "$(sha256sum <"$work/worker.sh")" "$(sha256sum <"$cache/$runner/VaxoUpdateWorker")"
check "its mode" "750 700" "$(stat -c %a "$cache/$runner/VaxoUpdateWorker") $(stat -c %a "$cache/$runner")"
rm -f "$work/started"
expect "a background repair" 0 ok \
  "$devlink" worker-start --cache "$cache" --target "$app" --repair --background --executable "$work/worker.sh"
until_exists "$work/started"
check "repair in the background" "1|--repair-update-worker|" "$(cut -d'|' -f1,2 "$work/started")|"
check "background" "1" "$(cut -d'|' -f5 "$work/started")"
expect "no such target" 1 update_entrypoint_changed \
  "$devlink" worker-start --cache "$cache" --target "$work/none.app" --executable "$work/worker.sh"

# --- check-updates: a copy of devlink starts as the worker and writes its notice
expect "check-updates" 0 "" env HOME="$work/c" "$devlink" check-updates "$app"
notice=$work/c/.cache/VaxoTernovaUpdateCandidate/update-status.json
n=0
while [ $n -lt 400 ]; do
  [ -s "$notice" ] && [ "$(jq -r .status "$notice")" != checking ] && break
  sleep 0.05; n=$((n + 1))
done
# As root the console check stops it; as a user, the origin's name does not resolve here.
case $(jq -r '"\(.status) \(.reason)"' "$notice" 2>/dev/null) in
  "blocked update_interactive_user_required" | "failed update_network_unavailable") ;;
  *) fail "the worker's notice: $(cat "$notice" 2>/dev/null)" ;;
esac
check "the worker is devlink" "$(sha256sum <"$devlink")" \
  "$(sha256sum <"$(ls -d "$work/c/.cache/VaxoTernovaUpdateCandidate/"runner-*)/VaxoUpdateWorker")"

# --- a disabled policy
rm -rf "$cache" "$work/started"
expect "disabled in the background" 0 ok \
  "$devlink" worker-start --cache "$cache" --target "$app" --background --executable "$work/worker.sh" $disabled
[ -e "$cache" ] && fail "a background start with a disabled policy wrote $(ls "$cache")"
expect "disabled in the foreground" 0 ok \
  "$devlink" worker-start --cache "$cache" --target "$app" --executable "$work/worker.sh" $disabled
check "its notice" "disabled update_channel_disabled 当前 0.4.31" \
  "$(jq -r '"\(.status) \(.reason) \(.update_text | split("，")[0])"' "$cache/update-status.json")"
check "only the notice" update-status.json "$(ls "$cache")"
sleep 0.5
[ -e "$work/started" ] && fail "a worker started with a disabled policy"
rm -rf "$cache"
expect "the diagnostic" 0 '{"reason":"update_channel_disabled","schema":"vaxo.client-update-result.v1","status":"disabled"}' \
  env HOME="$work/h" "$devlink" update-diagnostic "$app" $disabled
check "the diagnostic's notice" "disabled update_channel_disabled" \
  "$(jq -r '"\(.status) \(.reason)"' "$work/h/.cache/VaxoTernovaUpdateCandidate/update-status.json")"

# --- the repair worker, as a user on the console
uid=$(id -u)
. "$(dirname "$0")/lib/as_user.sh"
user_devlink=$(reachable "$devlink")
printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"console_session":true}' >"$work/console.json"
mkdir -p "$work/Applications/.VAXO.app.new-123/Contents" "$work/Applications/.VAXO.app.new" "$work/u"
touch "$work/Applications/.VAXO.app.new-"
[ "$uid" = 0 ] && chown -R 65534:65534 "$work/Applications" "$work/u"
expect "the repair worker" 0 "" as_user env HOME="$work/u" KESU_PLATFORM_SIM="$work/console.json" \
  KESU_UPDATE_TARGET_APP="$app" "$user_devlink" update-worker --repair
check "leftovers gone" ".VAXO.app.new VAXO.app" "$(ls -A "$work/Applications" | tr '\n' ' ' | sed 's/ $//')"
[ -e "$work/u/.cache/VaxoTernovaUpdateCandidate/update-status.json" ] && fail "the repair wrote a notice"
expect "the repair worker as devlink's first argument" 0 "" as_user env HOME="$work/u" \
  KESU_PLATFORM_SIM="$work/console.json" KESU_UPDATE_TARGET_APP="$app" "$user_devlink" --repair-update-worker
if [ "$uid" = 0 ]; then
  expect "root is no console user" 97 "" env HOME="$work/u" KESU_PLATFORM_SIM="$work/console.json" \
    KESU_UPDATE_TARGET_APP="$app" "$devlink" update-worker --repair
fi
expect "no target" 67 "" env -u KESU_UPDATE_TARGET_APP HOME="$work/v" "$devlink" update-worker
check "no target's notice" "failed update_entrypoint_changed" \
  "$(jq -r '"\(.status) \(.reason)"' "$work/v/.cache/VaxoTernovaUpdateCandidate/update-status.json")"
expect "switched off" 89 "" env HOME="$work/v" KESU_UPDATE_TARGET_APP="$app" "$devlink" update-worker $disabled

# --- the app status answer
state() {  # state NAME WANTED ANSWER
  expect "$1" "$([ "$2" = ok ] && echo 0 || echo 1)" "$2" sh -c "printf '%s' '$3' | '$devlink' task-state --device-id d1"
}
state "idle" ok '{"device_id":"d1","projection":{"run_state":"idle","request_stage":"tool_calling"}}'
state "ready, calling a tool" update_end_current_task_normally_first \
  '{"device_id":"d1","projection":{"run_state":"ready","request_stage":"tool_calling"}}'
state "ready, between requests" ok '{"device_id":"d1","projection":{"run_state":"ready","request_stage":"done"}}'
state "waiting, truncated" update_end_current_task_normally_first \
  '{"device_id":"d1","projection":{"run_state":"waiting"},"output_truncated":true}'
state "another device" update_original_status_unavailable '{"device_id":"d2","projection":{"run_state":"idle"}}'

# --- the enrollment record's local checks (sealed with the key store of HOME)
future=$(($(date +%s) + 3600))
session() {  # session NAME WANTED MEMBERS_JQ
  rm -rf "$work/e"
  jq -cn --argjson f "$future" "{auth_state: \"active\", user_expires_at: \$f,
    user_token: \"t0123456789abcdef\", endpoint: \"https://control.kesu.test\", device_id: \"d1\"} + $3" |
    HOME="$work/e" "$devlink" enrollment put --data-dir "$work/e/data" >/dev/null ||
    fail "$1: enrollment put"
  expect "$1" "$([ "$2" = ok ] && echo 0 || echo 1)" "$2" env HOME="$work/e" "$devlink" original-session "$work/e/data"
}
session "a 15-byte token" update_original_session_invalid '{user_token: "t0123456789abcd"}'
session "an http endpoint" update_original_tls_required '{endpoint: "http://control.kesu.test"}'
session "a pending device" ok '{endpoint: "http://control.kesu.test", device_id: "pending-1"}'
session "expired" ok '{endpoint: "http://control.kesu.test", user_expires_at: 1}'
expect "no record" 0 ok "$devlink" original-session "$work/none"

# --- the lifetime log
event() {  # event OPERATION [EXIT_CODE]: one line as the supervisor writes it
  code=${2:-0}
  jq -cn --arg op "$1" --argjson code "$code" '{crash_record_exists: null, exit_code: $code,
    forced: false, normal: ($code == 0), operation: $op, pid: 40, reason: null,
    schema: "vaxo.client-lifetime.v1", terminated: true, utc: "2024-05-01T08:00:00Z"}'
}
log=$work/log/client-lifetime-events.jsonl
mkdir -p "$work/log"
{ event device_stop_settled; event shell_stop_settled; } >"$log"
expect "clean stops" 0 ok "$devlink" exit-evidence "$work/log"
{ event device_stop_settled; event device_stop_settled 23; printf 'not json\n\n'; event shell_stop_settled; } >"$log"
expect "exit code 23 last" 1 update_normal_client_exit_evidence_required "$devlink" exit-evidence "$work/log"
{ event device_stop_settled; event shell_stop_settled; event shell_started; } >"$log"
expect "a shell started after" 1 update_client_restarted_after_exit "$devlink" exit-evidence "$work/log"
rm "$log"
ln -s "$work/elsewhere" "$log"
expect "a link" 1 update_reparse_refused "$devlink" exit-evidence "$work/log"
exit $status
