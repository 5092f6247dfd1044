#!/bin/sh
# ctest: integration
# devlink remote-pair (the agent's pairing task) against the loopback service's mint and
# rendezvous (tools/peers/service) and the Node mobile peer, which opens the sealed ticket with
# its own crypto (tools/peers/remote-peer.mjs mobile --ticket): the short code on both sides and
# in the status file, approve with the paired token and the recorded peer, reject, time-out,
# remote control switched off, a decision for another session, a known peer, the mint's refusals
# and its array form, and the encrypted hello's checks.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] ||
  { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
. "$root/tools/devlink/tests/lib/common.sh"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy XDG_DATA_HOME
export HOME="$work/home"
mkdir -p "$HOME"
keys="$HOME/.local/share/kesu-keychain"
device=dev-1
plugins="$work/plugins"
mkdir -p "$plugins/vaxo.remote-control"
printf '%s' '{"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}}' \
  >"$plugins/vaxo.remote-control/vaxo-plugin.json"

# wait_grep FILE PATTERN [SECONDS]: until a line of the file matches (20 s unless told).
wait_grep() {
  n=0
  limit=$(( ${3:-20} * 20 ))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge $limit ] && { fail "never saw $2 in $1"; return 1; }; sleep 0.05
  done
}
service() {  # service NAME SCENARIO-JSON: sets $port
  printf '%s' "$2" >"$work/$1.scenario.json"
  node "$root/tools/peers/service/service.mjs" --port 0 --scenario "$work/$1.scenario.json" \
    --log "$work/$1.log" </dev/null >"$work/$1.service" 2>&1 &
  pids="$pids $!"
  wait_grep "$work/$1.service" '^listening ' || return 1
  port=$(sed -n 's/^listening //p' "$work/$1.service")
}
profile() {  # profile NAME: a profile folder with remote control switched on
  mkdir -p "$work/$1.profile"
  "$devlink" remote-config "$work/$1.profile" $device enable >/dev/null || fail "enable $1"
}
pair() {  # pair NAME [OPTIONS]: devlink remote-pair, its lines in $work/NAME.out
  name=$1
  shift
  : >"$work/$name.out"  # a previous run's lines are gone before the next check
  KESU_DEVICE_TOKEN=tok "$devlink" remote-pair --profile "$work/$name.profile" --plugins "$plugins" \
    --endpoint "http://127.0.0.1:$port" --device-id $device --allow-loopback-development "$@" \
    </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  pair_pid=$!
  pids="$pids $pair_pid"
}
mobile() {  # mobile NAME PROFILE [OPTIONS]: once the ticket is there, its lines in $work/NAME.mobile
  m=$1 from=$2
  shift 2
  wait_grep "$work/$from.out" '"relay_state":"waiting_for_peer"' || return 1
  [ -f "$work/$from.profile/remote-control.ticket.sealed" ] || fail "$m: no ticket"
  ticket="$work/$m.ticket"
  cp "$work/$from.profile/remote-control.ticket.sealed" "$ticket"
  node "$root/tools/peers/remote-peer.mjs" mobile --ticket "$ticket" --keys "$keys" \
    --url "ws://127.0.0.1:$port" --peer-id "${peer_id:-phone-1}" --label "${label:-My phone}" \
    "$@" </dev/null >"$work/$m.mobile" 2>&1 &
  mobile_pid=$!
  pids="$pids $mobile_pid"
}
ended() { wait_grep "$work/$1.out" '^ended$' "${2:-20}" || cat "$work/$1.out" "$work/$1.err"; }
session_of() { sed -n 's/^{"event":"ticket","session":"\([^"]*\)".*/\1/p' "$work/$1.mobile"; }
last_status() { grep '^status ' "$work/$1.out" | tail -1 | cut -c8-; }
finish() { kill "$pair_pid" "$mobile_pid" 2>/dev/null; wait "$pair_pid" "$mobile_pid" 2>/dev/null; }

# --- the short code, approve, the paired token and the recorded peer ---------------------------
service main '{}'
profile a
pair a
printf '%s' '[{"wait_for":"ready","timeout_ms":30000},{"wait_for":"projection"},{"wait_ms":60000}]' \
  >"$work/a.json"
mobile a a --script "$work/a.json"
wait_grep "$work/a.mobile" '"type":"sas_required"'
wait_grep "$work/a.out" '"relay_state":"awaiting_sas"'
code=$(sed -n 's/^{"event":"sas","code":"\(.*\)"}$/\1/p' "$work/a.mobile")
session=$(session_of a)
printf '%s' "$code" | grep -qE '^[0-9]{3}-[0-9]{3}$' || fail "short code '$code'"
check "sas_required" "$code" "$(grep '"type":"sas_required"' "$work/a.mobile" | jq -r .sas_code)"
awaiting=$(grep '"relay_state":"awaiting_sas"' "$work/a.out" | tail -1 | cut -c8-)
check "pending short code" "$code $session phone-1" \
  "$(printf '%s' "$awaiting" | jq -r '"\(.pending_sas.sas_code) \(.pending_sas.session_id) \(.pending_sas.peer_id)"')"
"$devlink" remote-config "$work/a.profile" $device decide "$session" approve task_dispatcher >/dev/null
wait_grep "$work/a.mobile" '"type":"projection"' 30
ready=$(grep '"type":"ready"' "$work/a.mobile")
check "ready members" "device_id device_slug paired_token peer_id tier type" \
  "$(printf '%s' "$ready" | jq -r 'keys | join(" ")')"
check "ready values" "dev-1 phone-1 task_dispatcher" \
  "$(printf '%s' "$ready" | jq -r '"\(.device_id) \(.peer_id) \(.tier)"')"
token=$(printf '%s' "$ready" | jq -r .paired_token)
digest=$(printf '%s' "$token" | sha256sum | cut -c1-8)
"$devlink" remote-config "$work/a.profile" $device show >"$work/a.config"
grep -q "$digest" "$work/a.config" || fail "the configuration holds no peer with token digest $digest"
check "ticket files" "" "$(ls "$work/a.profile" | grep -e ticket -e remote-pair-ticket)"
wait_grep "$work/a.out" '^paired phone-1$'
sleep 0.3
last_status a | grep -q pending_sas && fail "the status still holds a pending short code"
check "relay state" connected "$(last_status a | jq -r .relay_state)"
grep '"event":"mint"' "$work/main.log" | head -1 | jq -c '[.authorization, .bearer_ok, .body_ok]' |
  grep -qx '\["Bearer <redacted>",true,true\]' || fail "mint request: $(grep mint "$work/main.log" | head -1)"
grep -rq "$token" "$work/a.out" "$work/a.err" "$work/main.log" && fail "the paired token reached a log"
finish

# --- a known peer: ready without a token, its stored tier, its label refreshed -----------------
pair a
printf '%s' '[{"wait_for":"ready"},{"wait_ms":60000}]' >"$work/k.json"
label="Renamed phone"
mobile k a --token "$token" --script "$work/k.json"
label=
wait_grep "$work/k.mobile" '"type":"ready"'
check "known peer's ready" "device_id device_slug peer_id tier type|task_dispatcher" \
  "$(grep '"type":"ready"' "$work/k.mobile" | jq -r '"\(keys | join(" "))|\(.tier)"')"
grep -q '"type":"sas_required"' "$work/k.mobile" && fail "a known peer was asked for a short code"
sleep 0.3
"$devlink" remote-config "$work/a.profile" $device show | grep -q "Renamed phone" ||
  fail "the known peer's label was not refreshed"
finish

# --- the ends of the confirmation: reject, time-out, switched off, another session's decision --
confirm_end() {  # confirm_end NAME WANTED [PAIR OPTIONS]: after the short code, $action, then the end
  name=$1 wanted=$2
  shift 2
  profile "$name"
  pair "$name" "$@"
  mobile "$name" "$name"
  wait_grep "$work/$name.mobile" '"type":"sas_required"' || return
  s=$(session_of "$name")
  case $action in
    reject) "$devlink" remote-config "$work/$name.profile" $device decide "$s" reject >/dev/null ;;
    disable) "$devlink" remote-config "$work/$name.profile" $device disable >/dev/null ;;
    other) "$devlink" remote-config "$work/$name.profile" $device decide "other-$s" approve \
             task_dispatcher >/dev/null ;;
  esac
  ended "$name" 30
  check "$name: revoked" "$wanted" "$(grep '"type":"revoked"' "$work/$name.mobile" | jq -r .reason)"
  grep -q '"type":"ready"' "$work/$name.mobile" && fail "$name: the peer got ready"
  check "$name: ticket files" "" "$(ls "$work/$name.profile" | grep ticket)"
  last_status "$name" | grep -q pending_sas && fail "$name: a pending short code stayed"
  finish
}
action=reject confirm_end rej sas_rejected
action=none confirm_end late sas_timeout --confirmation-ms 1500
action=disable confirm_end off remote_disabled
action=other confirm_end oth sas_timeout --confirmation-ms 1500
"$devlink" remote-config "$work/oth.profile" $device show | grep -q "other-" ||
  fail "the other session's decision is gone"

# --- the encrypted hello's checks and a blank client_hello --------------------------------------
hello_end() {  # hello_end NAME WANTED MOBILE-OPTIONS...
  name=$1 wanted=$2
  shift 2
  profile "$name"
  pair "$name"
  mobile "$name" "$name" "$@"
  ended "$name"
  check "$name: revoked" "$wanted" "$(grep '"type":"revoked"' "$work/$name.mobile" | jq -r .reason)"
  finish
}
hello_end early expected_hello --first task_submit
hello_end typo handshake_mismatch --hello-key-typo true
profile blank
pair blank
mobile blank blank --blank-first true
wait_grep "$work/blank.mobile" '"type":"sas_required"'
check "blank label ignored" "$(sed -n 's/^{"event":"sas","code":"\(.*\)"}$/\1/p' "$work/blank.mobile")" \
  "$(grep '"type":"sas_required"' "$work/blank.mobile" | jq -r .sas_code)"
finish

# --- the mint's refusals and its array form -------------------------------------------------------
for plan in '{"status":302}' '{"oversize":16385}' '{"repeat_session_id":true}' '{"expires":"now"}'; do
  service mint "{\"pair\":[$plan]}"
  rm -rf "$work/m.profile"
  profile m
  pair m
  ended m
  check "mint $plan" pair_mint_failed "$(last_status m | jq -r .relay_state)"
  [ -f "$work/m.profile/remote-control.ticket.sealed" ] && fail "mint $plan: a ticket was written"
done
service arr '{"pair":[{"array":true,"session_id":"abc"}]}'
profile arr
pair arr
wait_grep "$work/arr.out" '"relay_state":"waiting_for_peer"'
grep -q '"session":"abc"' "$work/arr.log" || fail "the rendezvous of the array form's session"
finish

exit $status
