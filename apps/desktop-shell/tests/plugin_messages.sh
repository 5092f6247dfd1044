#!/bin/sh
# ctest: integration
# The chat page's plugin and remote-control messages through the headless driver, with the
# dialogs' answers scripted and the device agent's files played by the script (its status file
# with a pending pairing code), and devlink's remote commands on the same profile folder, read
# back with the agent's own reader (devlink remote-config … show). No plugins folder: install is
# unavailable and opens no panel. A connector is added only after "启用". A pairing code is
# approved only through the dialog and only while the agent's request is current. The
# configuration lock of the agent makes the shell wait, and gives up after 2 s leaving the file.
set -u
bin=$1
sim=$bin/kesu-shell-sim
devlink=$bin/devlink
command -v jq >/dev/null || { echo "jq is missing (scripts/install-deps)"; exit 1; }
command -v flock >/dev/null || { echo "skipped: flock is missing"; exit 77; }
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"

page() { jq -cn --arg text "$1" '{op:"page",page:"chat",text:$text}'; }
# run SCRIPT-LINES...: the driver on those lines after the chat page loaded; its output in out.
run() {
  { echo '{"op":"load","page":"chat"}'; for line in "$@"; do echo "$line"; done; } >"$work/script"
  "$sim" --config "$work/shell.json" <"$work/script" >"$work/out" 2>"$work/err" ||
    fail "the driver ended with $?: $(cat "$work/err")"
}
results() { grep '^deliver chat {.*"type":"plugin_result"' "$work/out" | cut -d' ' -f3-; }

# Without a plugins folder (a file in its place).
mkdir -p "$XDG_DATA_HOME/Vaxo2"
: >"$XDG_DATA_HOME/Vaxo2/plugins"
run "$(page '{"type":"plugin_install"}')"
check "install without a plugins folder" \
  '{"action":"unavailable","ok":false,"reason":"plugin_folder_unavailable","type":"plugin_result"}' \
  "$(results)"
check "no panel opened" "" "$(grep '"effect":"open_panel"' "$work/out")"
rm "$XDG_DATA_HOME/Vaxo2/plugins"

# A connector: "取消", then "启用".
add='{"type":"plugin_connector_add","name":"Files","connector":{"transport":"stdio","command":"/usr/bin/mcp-files","args":["--root","/home/me/my docs"]},"secrets":{}}'
run '{"op":"alert_answers","answers":[1,0]}' "$(page "$add")" "$(page "$add")"
check "connector answers" \
  '{"action":"connector_add","ok":false,"reason":"cancelled","type":"plugin_result"}
{"action":"connector_add","ok":true,"reason":"","type":"plugin_result"}' "$(results)"
check "the dialogs" \
  '{"answer":1,"buttons":["启用","取消"],"effect":"alert","style":"warning","text":"连接方式：stdio\n它会在这台电脑上运行下面的命令：\n/usr/bin/mcp-files --root \"/home/me/my docs\"\n\n只在你信任这个连接器时选择“启用”。","title":"启用连接器 Files？"}
{"answer":0,"buttons":["启用","取消"],"effect":"alert","style":"warning","text":"连接方式：stdio\n它会在这台电脑上运行下面的命令：\n/usr/bin/mcp-files --root \"/home/me/my docs\"\n\n只在你信任这个连接器时选择“启用”。","title":"启用连接器 Files？"}' \
  "$(grep '"effect":"alert"' "$work/out" | jq -cS .)"
connectors=$("$devlink" plugins --device dev-1 view |
  jq -c '[.plugins[] | select(.kind == "connector") | {name, enabled}]')
check "the connector is installed and on" '[{"name":"Files","enabled":true}]' "$connectors"

# Remote control: installed from the market, switched on, a pending request from the agent.
profile=$(find "$XDG_DATA_HOME/Vaxo2" -mindepth 1 -maxdepth 1 -type d ! -name plugins)
echo '{"id":"vaxo.remote-control","name":"远程控制","version":"1.0.0","author":"Vaxo","description":"","remote_control":{"mode":"builtin_e2e_v1"}}' |
  "$devlink" plugins --device dev-1 market-install remote-control >/dev/null ||
  fail "the remote-control plugin was not installed"
check "switched on" ok "$("$devlink" plugins --device dev-1 remote enable on)"
status() {  # status EXPIRES_AT_MS: the agent's status with session s1's request
  jq -cn --argjson e "$1" '{plugin_installed:true,enabled:true,connected_peers:[],
    pending_sas:{session_id:"s1",peer_id:"p1",peer_label:"Pixel",sas_code:"123-456",
    expires_at_ms:$e},relay_state:"awaiting_sas",revocation_epoch:0,updated_at_ms:1}' \
    >"$profile/remote-control.status.json"
}
confirm=$(page '{"type":"remote_control_confirm_sas","session_id":"s1","approve":true}')
config=$profile/remote-control.config.sealed
for expires in 1 absent; do
  if [ $expires = absent ]; then rm -f "$profile/remote-control.status.json"; else status $expires; fi
  cp "$config" "$work/before"
  run "$confirm"
  check "confirming with the request $expires" \
    '{"action":"remote_confirm_sas","ok":false,"reason":"remote_session_invalid","type":"plugin_result"}' \
    "$(results)"
  cmp -s "$config" "$work/before" || fail "the configuration changed (request $expires)"
done
status $(( $(date +%s) * 1000 + 600000 ))
run '{"op":"alert_answers","answers":[0]}' "$confirm"
check "confirmed" \
  '{"action":"remote_confirm_sas","ok":true,"reason":"","type":"plugin_result"}' "$(results)"
check "the dialog" '{"buttons":["允许","拒绝"],"text":"请确认手机上显示的配对码与下面一致：\n123-456\n\n不一致时请选择“拒绝”。","title":"允许 Pixel 远程控制这台电脑？"}' \
  "$(grep '"effect":"alert"' "$work/out" | jq -cS '{buttons,text,title}')"
check "what the agent reads" '{"session_id":"s1","peer_id":"p1","action":"approve"}' \
  "$("$devlink" remote-config "$profile" dev-1 show | jq -c '.sas_decisions[0] | {session_id, peer_id, action}')"

# The agent's configuration lock: released after a second, then held past the 2 s limit.
flock "$profile/remote-control.config.lock" sh -c ": >'$work/held1'; sleep 1" &
until [ -e "$work/held1" ]; do sleep 0.02; done
check "after the release" ok "$("$devlink" plugins --device dev-1 remote enable on)"
flock "$profile/remote-control.config.lock" sh -c ": >'$work/held2'; exec sleep 30" &
holder=$!
pids="$pids $holder"
until [ -e "$work/held2" ]; do sleep 0.02; done
cp "$config" "$work/before"
check "held past the limit" remote_config_save_failed \
  "$("$devlink" plugins --device dev-1 remote enable off)"
cmp -s "$config" "$work/before" || fail "the configuration changed while the lock was held"
pkill -P $holder 2>/dev/null
wait $holder 2>/dev/null

# Rejections s1 to s21 keep the 16 newest.
for i in $(seq 21); do "$devlink" plugins --device dev-1 remote reject s$i >/dev/null; done
check "decisions kept" "$(seq -s' ' -f 's%g' 6 21)" \
  "$("$devlink" remote-config "$profile" dev-1 show | jq -r '[.sas_decisions[].session_id] | join(" ")')"
# Switching off twice: the epoch 2 higher, no decisions, the peer kept; no pairing while off.
echo token-1 | "$devlink" remote-config "$profile" dev-1 record-peer p9 Phone task_dispatcher sx >/dev/null
"$devlink" plugins --device dev-1 remote enable off >/dev/null
"$devlink" plugins --device dev-1 remote enable off >/dev/null
check "after switching off twice" '{"epoch":2,"decisions":0,"peers":["p9"]}' \
  "$("$devlink" remote-config "$profile" dev-1 show |
    jq -c '{epoch: .revocation_epoch, decisions: (.sas_decisions | length), peers: [.paired_peers[].peer_id]}')"
echo ticket >"$profile/remote-control.ticket.sealed"
check "pairing while off" remote_control_disabled "$("$devlink" plugins --device dev-1 remote pair)"
check "the ticket stays" ticket "$(cat "$profile/remote-control.ticket.sealed")"

# Slugs; a slug change deletes the ticket, revoking a peer does not.
for slug in abc "$(printf 'a%.0s' $(seq 48))"; do
  check "slug of ${#slug}" ok "$("$devlink" plugins --device dev-1 remote slug "$slug")"
done
for slug in "$(printf 'a%.0s' $(seq 49))" -a- Abc; do
  check "slug $slug" remote_slug_invalid "$("$devlink" plugins --device dev-1 remote slug "$slug")"
done
check "the ticket after slug changes" "" "$(ls "$profile" | grep ticket)"
echo ticket >"$profile/remote-control.ticket.sealed"
check "revoking p9" ok "$("$devlink" plugins --device dev-1 remote revoke-peer p9)"
check "the ticket after revoking a peer" ticket "$(cat "$profile/remote-control.ticket.sealed")"

# Without the plugin the view says so.
"$devlink" plugins remove vaxo.remote-control >/dev/null
check "view without the plugin" uninstalled \
  "$("$devlink" plugins --device dev-1 remote view | jq -r .relay_state)"
exit $status
