#!/bin/sh
# ctest: integration
# The update worker's whole run against real peers, in a network and mount namespace of its own
# (unshare -n -m, as root) where /etc/hosts names the Node control-plane peer on 127.0.0.1:443
# as the update origin (a signed 0.4.33 release made by make-release.sh) and as the control
# plane answering GET /v1/app/status/ID. The worker is a byte copy of devlink named
# VaxoUpdateWorker run as an ordinary user (setpriv) on the platform's stand-in's console; devlink
# reopen serve plays the running launcher answering the install request "closed"; flock(1)
# holds the session-owner lock. Checked: the install with its intent, notice and relaunch of
# the new bundle's VaxoLauncher (a script recording its start), a read-only folder of the bundle
# (no intent left), a package folder holding an intent, the repair, a tampered kept package, "稍后", the background mode, a busy task, unclean exit
# evidence and a lock never released. Skipped (exit 77) where the namespaces cannot be made or
# the build's anchors have no test CA and release keys.
set -u
devlink=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/updates.kesu.test.pem" ] ||
  [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test CA and release keys"
  exit 77
fi
for tool in setpriv flock; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
[ "$(id -u)" = 0 ] || { echo "skipped: the worker runs as another user, which needs root"; exit 77; }
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 updates.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The 0.4.33 release: its VaxoLauncher records each start.
mkdir -m 777 "$work/rec"
bundle() {  # bundle PATH VERSION
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '#!/bin/sh\necho "%s $#" >>%s/rec/started\n' "$2" "$work" >"$1/Contents/MacOS/VaxoLauncher"
  for program in kesu-desktop-shell kesu-device-agent; do
    printf '#!/bin/sh\necho %s %s\n' "$program" "$2" >"$1/Contents/MacOS/$program"
  done
  chmod 755 "$1/Contents/MacOS/"*
  cp "$anchors/native-login.json" "$1/Contents/Resources/"
  printf '{"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"%s"}' \
    "$2" >"$1/Contents/Resources/payload-manifest.json"
}
mkdir -p "$work/site"
bundle "$work/new/VAXO.app" 0.4.33
RELEASE_OUT="$work/site" "$peers/make-release.sh" "$work/new/VAXO.app" 0.4.33 primary \
  "$anchors/update-primary.key" || fail "make-release"
sha=$(jq -r .package_sha256 "$work/site/payload.json")
prefix=/downloads/client-update/macos
status_route='{"status": 409}'
scenario() {
  jq -n --arg prefix "$prefix" --argjson status "$status_route" '{
    routes: {("GET " + $prefix + "/manifest.json"): {file: "site/manifest.json"},
             "GET /v1/app/status/d1": $status},
    files: {($prefix + "/VAXO-0.4.33.zip"): "site/VAXO-0.4.33.zip"}}' >"$work/scenario.new"
  mv "$work/scenario.new" "$work/scenario.json"
}
scenario
start_peer origin 443 node "$peers/control-plane/server.mjs" --port 443 --scenario "$work/scenario.json" \
  --log "$work/requests.jsonl" --tls "$anchors/updates.kesu.test.pem" "$anchors/updates.kesu.test.key"

# The user's folders, the installed 0.4.32 bundle and the worker copy.
home=$work/home
data=$home/.local/share/VaxoTernovaClientCandidate
cache=$home/.cache/VaxoTernovaUpdateCandidate
folder=$cache/0.4.33-$(printf '%s' "$sha" | cut -c1-16)
runtime=$work/tmp/vaxo-65534
app=$work/apps/VAXO.app
mkdir -p "$home" "$work/tmp" "$work/w" "$data" "$work/apps"
chmod 700 "$data"
cp "$devlink" "$work/w/VaxoUpdateWorker"
chown -R 65534:65534 "$home" "$work/tmp" "$work/w" "$work/apps"
install_old() {
  rm -rf "$app"
  as_user sh -c "$(printf 'mkdir -p %s/Contents/MacOS && printf "#!/bin/sh\\necho old\\n" >%s/Contents/MacOS/VaxoLauncher && chmod 755 %s/Contents/MacOS/VaxoLauncher' "$app" "$app" "$app")"
}
install_old
clean_stops() {
  for op in device_stop_settled shell_stop_settled; do
    jq -cn --arg op $op --argjson code "${1:-0}" '{crash_record_exists: null, exit_code: $code,
      forced: false, normal: ($code == 0), operation: $op, pid: 40, reason: null,
      schema: "vaxo.client-lifetime.v1", terminated: true, utc: "2024-05-01T08:00:00Z"}'
  done >"$data/client-lifetime-events.jsonl"
  chown 65534:65534 "$data/client-lifetime-events.jsonl"
}
clean_stops
sim() {  # sim ANSWER: the stand-in's scenario, answering the install question with ANSWER
  printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"console_session":true,"alert_log":"%s","alert_answers":[%s]}' \
    "$work/rec/alerts" "$1" >"$work/sim.json"
  chmod 644 "$work/sim.json"
  rm -f "$work/rec/alerts"
}
worker() {  # worker [VAR=VALUE...]: the worker copy's exit code
  as_user env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR -u KESU_UPDATE_BACKGROUND SSL_CERT_FILE="$anchors/ca.pem" \
    HOME="$home" TMPDIR="$work/tmp" KESU_PLATFORM_SIM="$work/sim.json" KESU_UPDATE_TARGET_APP="$app" \
    "$@" "$work/w/VaxoUpdateWorker" update-worker
}
repair() {  # the repair worker copy's exit code
  as_user env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR -u KESU_UPDATE_BACKGROUND SSL_CERT_FILE="$anchors/ca.pem" \
    HOME="$home" TMPDIR="$work/tmp" KESU_PLATFORM_SIM="$work/sim.json" KESU_UPDATE_TARGET_APP="$app" \
    "$work/w/VaxoUpdateWorker" update-worker --repair
}
notice() { jq -r '"\(.status) \(.reason) \(.version)"' "$cache/update-status.json"; }
until_exists() {  # until_exists PATH: at most 5 s
  n=0
  until [ -e "$1" ] || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
}
# The running launcher: its reopen socket, answering the install request "closed".
as_user "$devlink" reopen serve "$runtime" --install-answer true >"$work/reopen.out" 2>&1 &
pids="$pids $!"
until_exists "$runtime/reopen.sock"

# --- the bundle's folder read-only: refused before anything changed, and no intent left to
# refuse the next run
chmod 555 "$work/apps"
sim 0
expect "a read-only folder" 67 "" worker
chmod 755 "$work/apps"
check "access denied" "failed update_access_denied 0.4.33" "$(notice)"
[ -e "$folder/install-intent.json" ] && fail "a refused install left its intent"
check "still old when refused" old "$(sh "$app/Contents/MacOS/VaxoLauncher")"
: >"$work/reopen.out"

# --- the install
sim 0
expect "the install" 0 "" worker
check "the install request" install_request "$(cat "$work/reopen.out")"
check "the notice" "current null null" "$(notice)"
check "the text" "当前 0.4.33" "$(jq -r '.update_text | split("，")[0] | split("；")[0]' "$cache/update-status.json")"
check "the question" 'Tavren更新|["现在安装","稍后"]|informational|当前 0.4.32，可更新到 0.4.33' \
  "$(jq -r '"\(.title)|\(.buttons | tojson)|\(.style)|\(.text | split("，")[0:2] | join("，"))"' "$work/rec/alerts")"
case $(jq -r .text "$work/rec/alerts") in
  *" 现在安装吗？约 1 分钟，安装后自动重新打开，账号和记录都会保留。") ;;
  *) fail "the question's text: $(jq -r .text "$work/rec/alerts")" ;;
esac
check "the intent" "false false false $sha vaxo.client-update-install-intent.v2 0.4.33 true" \
  "$(jq -r '"\(.automatic_retry) \(.credentials_recorded) \(.forced_exit) \(.package_sha256) \(.schema) \(.version) \(.utc | test("Z$"))"' "$folder/install-intent.json")"
check "the intent's keys in order" '["automatic_retry","credentials_recorded","forced_exit","package_sha256","schema","utc","version"]' \
  "$(jq -c keys_unsorted "$folder/install-intent.json")"
check "the intent's mode" 600 "$(stat -c %a "$folder/install-intent.json")"
check "the new bundle" 0.4.33 "$(jq -r .version "$app/Contents/Resources/payload-manifest.json")"
until_exists "$work/rec/started"
check "the relaunch" "0.4.33 0" "$(cat "$work/rec/started" 2>/dev/null)"
flock -n "$data/session-owner.lock" true || fail "the lock was not released"
[ -z "$(ls -A "$work/apps" | grep -v '^VAXO.app$')" ] || fail "leftovers beside the bundle: $(ls -A "$work/apps")"
check "the package folder keeps only the intent" install-intent.json "$(ls -A "$folder")"

# --- the same version again: nothing to do
sim 0
expect "already current" 0 "" worker
check "current" "current null null" "$(notice)"
[ -e "$work/rec/alerts" ] && fail "asked although current"

# --- a package folder holding an intent (the install's archive was removed: downloaded again)
install_old
sim 0
expect "a prior intent" 67 "" worker
check "no retry" "failed update_prior_install_requires_reconciliation_no_retry 0.4.33" "$(notice)"
check "still old" old "$(sh "$app/Contents/MacOS/VaxoLauncher")"
check "two downloads" 2 "$(grep -c "VAXO-0.4.33.zip" "$work/requests.jsonl")"

# --- the repair: a leftover staging copy goes, and with the bundle whole the intent too
as_user mkdir -p "$work/apps/.VAXO.app.new-77/Contents"
expect "the repair" 0 "" repair
check "beside the bundle after the repair" VAXO.app "$(ls -A "$work/apps")"
[ -e "$folder/install-intent.json" ] && fail "the repair kept the intent"

# --- a tampered kept package
printf x >>"$folder/update.app.zip"
sim 0
expect "a tampered package" 67 "" worker
check "mismatch" "failed update_package_hash_or_size_mismatch 0.4.33" "$(notice)"
[ -e "$folder/update.app.zip" ] && fail "the tampered package was kept"
[ -e "$work/rec/alerts" ] && fail "asked with a tampered package"

# --- "稍后": downloaded again, ready, declined
sim 1
expect "later" 66 "" worker
check "ready" "ready null 0.4.33" "$(notice)"
check "three downloads" 3 "$(grep -c "VAXO-0.4.33.zip" "$work/requests.jsonl")"

# --- the background: no question, no install request
sim 0
: >"$work/reopen.out"
expect "the background" 0 "" worker KESU_UPDATE_BACKGROUND=1
check "ready in the background" "ready null 0.4.33" "$(notice)"
[ -e "$work/rec/alerts" ] && fail "asked in the background"
check "no install request" "" "$(cat "$work/reopen.out")"

# --- a task in progress on the control plane
jq -cn --argjson f "$(($(date +%s) + 3600))" '{auth_state: "active", user_expires_at: $f,
  user_token: "t0123456789abcdef", endpoint: "https://updates.kesu.test", device_id: "d1"}' >"$work/record.json"
as_user env HOME="$home" "$devlink" enrollment put --data-dir "$data" <"$work/record.json" >/dev/null ||
  fail "enrollment put"
status_route='{"body": {"device_id": "d1", "projection": {"run_state": "ready", "request_stage": "tool_calling"}}}'
scenario
expect "a busy task" 0 "" worker
check "available" "available update_end_current_task_normally_first 0.4.33" "$(notice)"
check "the status request" "Bearer <redacted>" \
  "$(jq -r 'select(.path == "/v1/app/status/d1") | .headers.authorization' "$work/requests.jsonl" | tail -n 1)"
[ -e "$work/rec/alerts" ] && fail "asked during a task"
status_route='{"status": 409}'
scenario

# --- unclean exit evidence, then a lock never released
clean_stops 23
expect "exit code 23" 67 "" worker
check "no evidence" "failed update_normal_client_exit_evidence_required 0.4.33" "$(notice)"
clean_stops
flock -n -o "$data/session-owner.lock" sleep 30 &
holder=$!
pids="$pids $holder"
sleep 0.2
started=$(date +%s)
expect "the lock held" 67 "" worker
check "not closed" "failed update_close_original_client_normally_first 0.4.33" "$(notice)"
took=$(($(date +%s) - started))
[ "$took" -ge 3 ] || fail "gave up on the lock after $took s"
check "still old at the end" old "$(sh "$app/Contents/MacOS/VaxoLauncher")"
exit $status
