#!/bin/sh
# ctest: integration
# devlink session, device-start, login-flow and child-configs against real counterparts, in a
# network and mount namespace of its own (unshare -n -m, as root) where /etc/hosts names them on
# loopback addresses: the OpenID provider (oidc-provider) at https://id.kesu.test, the control-plane
# peer at https://api.kesu.test handing its WebSocket upgrades to the device link's service peer
# (one origin, as in production), and the real kesu-device-agent. Covered: the renewal on request
# with its generation and nonce and the answers that keep or end the session, the renew timer
# and the power monitor waking it after a wake from sleep, the device credential's rotation
# (held, refused, unreachable) before the agent starts with the token on disk, the revocation,
# the login flow's checks and the children's configuration files.
# The sealed records are read with python3-cryptography alone. Skipped (exit 77) where the
# namespaces cannot be made or the build's anchors have no test CA.
set -u
devlink=$1
bin=$(cd "$(dirname "$devlink")" && pwd)
agent=$bin/kesu-device-agent
anchors=$(cd "$bin/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
[ -x "$agent" ] || { echo "kesu-device-agent is not built beside devlink"; exit 1; }
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
for tool in jq node sha256sum socat; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
python=/usr/bin/python3
"$python" -c 'import cryptography' 2>/dev/null ||
  { echo "python3-cryptography is missing (scripts/install-deps)"; exit 1; }
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
[ -d "$peers/node_modules/oidc-provider" ] || { echo "oidc-provider is missing (scripts/install-deps)"; exit 1; }
[ -d "$peers/node_modules/ws" ] || { echo "ws is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.2 id.kesu.test\n127.0.0.3 api.kesu.test\n127.0.0.4 down.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

. "$(dirname "$0")/lib/local_system.sh"
identity_and_control_up

display='"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}]'
printf '{%s,"browser":"%s"}' "$display" "$peers/browser.sh" >"$work/sim.json"
export KESU_PLATFORM_SIM="$work/sim.json" BROWSER_LOG="$work/browser.log"
profile=$anchors/native-login.json
data=$work/data
store=$work/home/.local/share/kesu-keychain
dl() {  # dl ARGS...: devlink with the test CA, the key store in $work/home, no proxy
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u XDG_DATA_HOME HOME="$work/home" SSL_CERT_FILE="$anchors/ca.pem" "$devlink" "$@"
}
on() {  # on COMMAND ARGS...: a devlink command on the data folder and the test profile
  cmd=$1
  shift
  dl "$cmd" "$@" --data-dir "$data" --profile "$profile"
}
plain() { "$python" "$peers/enrollment_envelope.py" open "$store" "$data/enrollment.enc"; }
put() { dl enrollment put --data-dir "$data"; }  # put < RECORD.json
edit() { plain | jq -c "$@" | put; }            # edit JQ-ARGS...: changes the stored record
sent() { jq -c "select(.path | test(\"$1\"))" "$work/control.jsonl" | wc -l | tr -d ' '; }
last_body() { jq -r "select(.path | test(\"$1\")) | .body" "$work/control.jsonl" | tail -n 1; }
now() { date +%s; }
# at_second MEMBER SECONDS [JQ]: stores the record with MEMBER set SECONDS past the second after
# next (and the jq filter applied), then waits for that second to begin, so that a command run
# at once reads the clock in that second or, on a loaded machine, one or two seconds later.
# SLACK: the seconds added where a later clock would change the outcome (the exact boundaries
# are the unit tests', under a scripted clock).
SLACK=${KESU_CLOCK_SLACK:-10}
at_second() {
  t=$(($(now) + 2))
  edit --argjson v $((t + $2)) ".$1 = \$v ${3:+| $3}"
  while [ "$(now)" -lt "$t" ]; do sleep 0.01; done
}

# --- no record at all.
check "session without a record" \
  '{"account_saved":false,"expires_at":0,"generation":0,"status":"login_required"}' \
  "$(on session session 2>&1)"

# --- a signed-in, registered, active record.
dl account login --data-dir "$data" --profile "$profile" --user user-1 --tenant tenant-1 >/dev/null 2>&1 ||
  { echo "FAIL: sign-in: $(cat "$work/control.err")"; exit 1; }
dl account register --data-dir "$data" --profile "$profile" --label Mac >/dev/null 2>&1 ||
  { echo "FAIL: registration"; exit 1; }
edit '.auth_state = "active"'
check "session of the active record" "ready 1 true true" \
  "$(on session session | jq -r '[.status, .generation, .account_saved, (.device_id | startswith("dev-"))] | join(" ")')"
family=$(plain | jq -r .family_id)

# --- renewal on request: a pending renewal of generation 1 with its nonce and a valid identity
# access token goes on without a refresh and takes the answer of generation 2.
renews=$(sent /auth/renew)
identity_tokens() { jq -c 'select(.path == "/oidc/token")' "$work/idp.jsonl" | wc -l | tr -d ' '; }
tokens=$(identity_tokens)
edit --argjson t $(($(now) + 60)) --argjson a $(($(now) + 3000)) \
  '.renew_pending = true | .renew_rotation_nonce = "nonce-1" | .user_expires_at = $t | .email_auth.access_expires_at = $a'
check "renew of generation 1" "ready 2" "$(on session renew --generation 1 | jq -r '"\(.status) \(.generation)"')"
check "one renewal sent" $((renews + 1)) "$(sent /auth/renew)"
check "with generation 1 and the nonce" "1 nonce-1" "$(last_body /auth/renew | jq -r '"\(.generation) \(.rotation_nonce)"')"
check "no identity refresh" "$tokens" "$(identity_tokens)"
check "stored without the markers" "false false 2" \
  "$(plain | jq -r '"\(has("renew_pending")) \(has("renew_rotation_nonce")) \(.generation)"')"
plain >"$work/gen2.json"

# An answer of the same generation ends the session.
expires=$(($(now) + 3600))
printf '{"me":{"id":"user-1"},"routes":{"POST /v1/control/auth/renew":{"body":{"context":"app","role":"user","region":"mainland","family_id":"%s","generation":2,"expires_at":%s,"family_expires_at":%s,"token":"stale"}}}}' \
  "$family" "$expires" "$expires" >"$work/control.json"
edit --argjson t $(($(now) + 60)) '.renew_pending = true | .renew_rotation_nonce = "nonce-2" | .user_expires_at = $t'
check "renew answered with the same generation" "login_required" "$(on session renew --generation 2 | jq -r .status)"
check "stored without the app token" "false login_required 0" \
  "$(plain | jq -r '"\(has("user_token")) \(.auth_state) \(.user_expires_at)"')"
echo '{"me":{"id":"user-1"}}' >"$work/control.json"

# 61 seconds left (and the slack) and another generation: answered at once.
put <"$work/gen2.json"
renews=$(sent /auth/renew)
at_second user_expires_at $((61 + SLACK))
check "61 s left, another generation" ready "$(on session renew --generation 7 | jq -r .status)"
check "nothing sent" "$renews" "$(sent /auth/renew)"

# --- the renew timer: user_expires_at 30 is due at once; the renewal fails, and the same due
# time is not tried again.
printf '{"me":{"id":"user-1"},"routes":{"POST /v1/control/auth/renew":{"status":503,"body":{"error":"busy"}}}}' >"$work/control.json"
jq -c '.user_expires_at = 30' "$work/gen2.json" | put
renews=$(sent /auth/renew)
until_sent() {  # until_sent N: until N renewals were sent, at most 60 s
  until_ms=$(($(date +%s%3N) + 60000))
  until [ "$(sent /auth/renew)" -ge "$1" ] || [ "$(date +%s%3N)" -ge $until_ms ]; do sleep 0.05; done
}
# The timer runs ten seconds: the renewal goes at its start, and the failed due time is not tried
# again in the rest (a loaded machine can take seconds to send the first).
on session timer 10 >"$work/timer.out" 2>&1 &
timer=$!
until_sent $((renews + 1))
wait "$timer"
check "timer prints nothing" "" "$(cat "$work/timer.out")"
check "one renewal for the due time" $((renews + 1)) "$(sent /auth/renew)"
check "the renewal stays pending" "true 30" "$(plain | jq -r '"\(.renew_pending) \(.user_expires_at)"')"
# A wake from sleep (a "powered_on" on the stand-in's control socket) makes the timer forget the
# due time it tried and ask again at once.
printf '{%s,"browser":"%s","socket":"%s"}' "$display" "$peers/browser.sh" "$work/power.sock" >"$work/power.json"
# The timer runs until the wake's renewal has come and three seconds more (at most a minute).
renews=$(sent /auth/renew)
KESU_PLATFORM_SIM="$work/power.json" on session timer 60 >"$work/timer.out" 2>&1 &
timer=$!
until_sent $((renews + 1))
check "the due renewal" $((renews + 1)) "$(sent /auth/renew)"
until_ms=$(($(date +%s%3N) + 30000))
until [ -S "$work/power.sock" ] || [ "$(date +%s%3N)" -ge $until_ms ]; do sleep 0.05; done
check "power message" ok "$(printf '{"op":"power","message":"powered_on"}\n' | socat - "UNIX-CONNECT:$work/power.sock")"
until_sent $((renews + 2))
sleep 3
p=$timer  # devlink itself, below the shell function's subshell
while [ -n "$p" ] && [ "$(cat /proc/$p/comm 2>/dev/null)" != devlink ]; do p=$(pgrep -P "$p" | head -n 1); done
[ -n "$p" ] && kill "$p"
wait "$timer"
check "asked again after the wake, once" $((renews + 2)) "$(sent /auth/renew)"
check "timer with the monitor prints nothing" "" "$(grep -vx Terminated "$work/timer.out")"  # but the shell's word of the kill
# Without power notifications the timer runs alone, and no monitor thread is left.
printf '{%s,"browser":"%s","knobs":{"power_register_fails":true}}' "$display" "$peers/browser.sh" >"$work/nopower.json"
KESU_PLATFORM_SIM="$work/nopower.json" on session timer 2 >"$work/timer.out" 2>"$work/timer.err" &
timer=$!
sleep 1
p=$timer  # devlink itself, below the shell function's subshell
while [ -n "$p" ] && [ "$(cat /proc/$p/comm 2>/dev/null)" != devlink ]; do p=$(pgrep -P "$p" | head -n 1); done
[ -n "$p" ] || fail "devlink's process not found"
check "no power thread" "" "$(cat /proc/$p/task/*/comm 2>/dev/null | grep vaxo-power)"
wait "$timer"
check "registration failed" "devlink: power: iokit_register_power_failed" "$(cat "$work/timer.err")"
echo '{"me":{"id":"user-1"}}' >"$work/control.json"
# The refresh token was spent by the timer's identity refresh: the stored record keeps going. On a
# loaded machine the two-second timer can end while that refresh is in flight, leaving its marker,
# which rightly makes the next start ask for a sign-in and skip the rotations below: drop it too.
edit --argjson t $(($(now) + 3000)) '.user_expires_at = $t | del(.renew_pending, .renew_rotation_nonce, .idp_refresh_pending)'
plain >"$work/active.json"

# --- device start. wait_line FILE TEXT: until the file holds the line, at most 30 s.
wait_line() {
  n=0
  until grep -qxF "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 600 ] && { fail "never saw '$2' in $1: $(cat "$1")"; return 1; }; sleep 0.05
  done
}
connected="device-agent connected; local commands: pause, resume, stop"
runs=0
# start_device NAME [PROFILE PIN]: device-start in the background, its standard input a FIFO
# that $work/NAME.in feeds; its output in $work/NAME.out.
start_device() {
  mkfifo "$work/$1.in"
  if [ $# -gt 1 ]; then
    dl device-start --kind user --agent "$agent" --data-dir "$data" --profile "$2" --pin "$3" \
      <"$work/$1.in" >"$work/$1.out" 2>&1 3>&- &
  else
    on device-start --kind user --agent "$agent" <"$work/$1.in" >"$work/$1.out" 2>&1 3>&- &
  fi
  device_pid=$!
  exec 4>"$work/$1.in"
}
stop_device() {  # stop_device NAME: asks the agent to stop, waits for devlink
  printf '\nstop\n' >&4
  exec 4>&-
  wait "$device_pid"
  check "$1: devlink's status" 0 $?
  check "$1: the agent's end" "exit 0" "$(tail -n 1 "$work/$1.out")"
}
# The authorization of the newest control-channel connection.
last_bearer() { jq -r 'select(.event == "connection" and .channel == "control") | .authorization' "$work/service.jsonl" | tail -n 1; }

# Exactly three days left: one rotation, marked on disk while the control plane holds its answer
# (until the script has looked).
printf '{"me":{"id":"user-1"},"rotate":{"release_file":"%s"}}' "$work/rotate.release" >"$work/control.json"
old_token=$(plain | jq -r .device_token)
device_id=$(plain | jq -r .device_id)
rotations=$(sent /rotate)
at_second device_expires_at 259200
start_device held
n=0
until [ "$(plain 2>/dev/null | jq -r .device_rotation_pending)" = true ] || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
check "the rotation's marker on disk while the answer is held" "true 43" \
  "$(plain | jq -r '"\(.device_rotation_pending) \(.device_rotation_nonce | length)"')"
check "no agent before the answer" "" "$(cat "$work/held.out")"
touch "$work/rotate.release"
wait_line "$work/held.out" "$connected"
new_token=$(plain | jq -r .device_token)
check "one rotation" $((rotations + 1)) "$(sent /rotate)"
check "rotated with the old token and the marker's nonce" \
  "<redacted:$(printf '%s' "$old_token" | sha256sum | cut -c 1-12)> true" \
  "$(last_body /rotate | jq -r '"\(.device_token) \(.rotation_nonce | length == 43)"')"
check "the rotation path" "/v1/control/devices/$device_id/rotate" "$(jq -r 'select(.path | test("/rotate")) | .path' "$work/control.jsonl" | tail -n 1)"
check "a new token, stored without markers" "true false false" \
  "$(plain | jq -r --arg old "$old_token" '"\(.device_token != $old) \(has("device_rotation_pending")) \(has("device_rotation_nonce"))"')"
check "started first" "started $device_id" "$(head -n 1 "$work/held.out")"
check "the agent connected with the new token" "Bearer $new_token" "$(last_bearer)"
check "device.json" "{\"device_id\":\"$device_id\",\"endpoint\":\"https://api.kesu.test\",\"tenant_id\":\"tenant-1\"}" \
  "$(cat "$data/device.json")"
stop_device held

# A minute more: no rotation. (The exact boundary is the unit tests', under a scripted clock; here
# the start reads the clock after a renewal of the app session, many seconds later on a loaded
# machine.)
echo '{"me":{"id":"user-1"}}' >"$work/control.json"
rotations=$(sent /rotate)
at_second device_expires_at $((259200 + 60))
start_device later
wait_line "$work/later.out" "$connected"
check "no rotation a minute further" "$rotations" "$(sent /rotate)"
check "connected with the stored token" "Bearer $new_token" "$(last_bearer)"
check "the stored token unchanged" "$new_token" "$(plain | jq -r .device_token)"
stop_device later

# A rotation answer for a user, not a device: refused, the marker stays.
echo '{"me":{"id":"user-1"},"rotate":{"role":"user"}}' >"$work/control.json"
at_second device_expires_at 259200
check "a user's token is no device credential" "devlink: login_required" \
  "$(on device-start --kind user --agent "$agent" </dev/null 2>&1)"
check "the marker stays" "true $new_token" "$(plain | jq -r '"\(.device_rotation_pending) \(.device_token)"')"
check "a later start is refused too" "devlink: login_required" \
  "$(on device-start --kind user --agent "$agent" </dev/null 2>&1)"

# The control plane cannot be reached: the markers go and the agent starts with the old token.
# A copy of the profile names a control plane where nothing listens; the record's endpoint, where
# the agent connects, stays.
jq '.endpoint = "https://down.kesu.test/"' "$profile" >"$work/down-login.json"
down_pin=$(sha256sum "$work/down-login.json" | cut -c 1-64)
echo '{"me":{"id":"user-1"}}' >"$work/control.json"
rotations=$(sent /rotate)
at_second device_expires_at 259200 'del(.device_rotation_pending)'
start_device down "$work/down-login.json" "$down_pin"
wait_line "$work/down.out" "$connected"
check "no markers after the unsent rotation" "false false" \
  "$(plain | jq -r '"\(has("device_rotation_pending")) \(has("device_rotation_nonce"))"')"
check "nothing reached the control plane" "$rotations" "$(sent /rotate)"
check "the agent connected with the old token" "Bearer $new_token" "$(last_bearer)"
stop_device down
edit --argjson e $(($(now) + 30 * 86400)) '.device_expires_at = $e'

# --- login flow.
browsers() { wc -l <"$BROWSER_LOG" 2>/dev/null | tr -d ' ' || echo 0; }
opened=$(browsers)
check "enroll when registered" \
  '{"detail":"enroll_already_registered","kind":"failed","network":false,"stage":"login"}' \
  "$(on login-flow enroll 2>&1)"
cp "$data/enrollment.enc" "$work/registered.enc"
edit '.registration_pending = true | .profile_sha256 = "0000000000000000000000000000000000000000000000000000000000000000"'
check "a pending record of another profile" \
  '{"detail":"profile_mismatch","kind":"failed","network":false,"stage":"configuration"}' \
  "$(on login-flow login 2>&1)"
check "no browser opened" "$opened" "$(browsers)"
cp "$work/registered.enc" "$data/enrollment.enc"
for me in '{"id":"user-1","role":"admin"}' '{"id":"   "}'; do
  printf '{"me":%s}' "$me" >"$work/control.json"
  check "account $me" '{"detail":"invalid_me_response","kind":"failed","network":false,"stage":"regional"}' \
    "$(on login-flow login 2>&1)"
done
check "the browser opened for those" $((opened + 2)) "$(browsers)"
echo '{"me":{"id":"user-1"}}' >"$work/control.json"
on login-flow login >"$work/again.out" 2>&1
check "the same user again keeps the device" "$device_id <redacted> user-1 tenant-1 1 <redacted>" \
  "$(jq -r '[.device_id, .device_token, .user_id, .tenant_id, .generation, .user_token] | join(" ")' "$work/again.out")"
check "and the record on disk is untouched" same "$(cmp "$work/registered.enc" "$data/enrollment.enc" && echo same)"

# --- revocation: nothing sent for a pending record; the DELETE for a registered one.
deletes=$(jq -c 'select(.method == "DELETE")' "$work/control.jsonl" | wc -l | tr -d ' ')
edit '.registration_pending = true'
check "revoke of a pending record" "ready true" \
  "$(on session revoke-device | jq -r '"\(.status) \(.device_authorization_required)"')"
check "nothing sent" "$deletes" "$(jq -c 'select(.method == "DELETE")' "$work/control.jsonl" | wc -l | tr -d ' ')"
edit 'del(.registration_pending)'
on session revoke-device >"$work/revoke.out" 2>&1
check "revoked" "ready true" "$(jq -r '"\(.status) \(.device_authorization_required)"' "$work/revoke.out")"
check "the DELETE" "DELETE /v1/control/devices/$device_id" \
  "$(jq -r 'select(.method == "DELETE") | "\(.method) \(.path)"' "$work/control.jsonl" | tail -n 1)"
check "a new pending registration" "$device_id 51 true true false" \
  "$(plain | jq -r '"\(.replaced_device_id) \(.device_id | length) \(.device_id | startswith("pending-")) \(.registration_pending) \(has("device_token"))"')"

# --- the children's configuration files.
jq -c '.endpoint = "https://API.Example.com:8443/" | .device_id = "d1" | .tenant_id = "t1" | .email_login = false' \
  "$work/active.json" | put
on child-configs
check "device.json" '{"device_id":"d1","endpoint":"https://api.example.com:8443","tenant_id":"t1"}' \
  "$(cat "$data/device.json")"
check "shell.json" '{"device_id":"d1","endpoint":"https://api.example.com:8443","first_enrollment":false,"identity_account_base":null,"identity_issuer":null}' \
  "$(cat "$data/shell.json")"
jq -c '.email_login = true | .registration_pending = true' "$work/active.json" | put
on child-configs
check "shell.json with the profile's identity" "true https://id.kesu.test/account https://id.kesu.test/oidc" \
  "$(jq -r '"\(.first_enrollment) \(.identity_account_base) \(.identity_issuer)"' "$data/shell.json")"
check "modes" "600 600" "$(stat -c %a "$data/device.json") $(stat -c %a "$data/shell.json")"
exit $status
