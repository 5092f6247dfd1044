#!/bin/sh
# ctest: integration
# devlink account against a real OpenID provider (oidc-provider, tools/peers/oidc/provider.mjs) at
# https://id.kesu.test and the control-plane peer at https://api.kesu.test (its built-in account
# routes), in a network and mount namespace of its own (unshare -n -m, as root) where /etc/hosts
# names them on loopback addresses and /etc/machine-id is a known one: the sign-in stored sealed,
# the device registration with its fingerprint (from /etc/machine-id, and from the stand-in's
# registry output or without it), bad grants that change nothing, the identity refresh, the app
# session's renewal, and the logout whose revocation the provider then enforces, also with the
# control plane down. The records are read back with python3-cryptography alone. Skipped (exit 77)
# where the namespaces cannot be made or the build's anchors have no test CA.
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/id.kesu.test.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
for tool in jq curl node sha256sum; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
python=/usr/bin/python3
"$python" -c 'import cryptography' 2>/dev/null ||
  { echo "python3-cryptography is missing (scripts/install-deps)"; exit 1; }
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
[ -d "$peers/node_modules/oidc-provider" ] || { echo "oidc-provider is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.2 id.kesu.test\n127.0.0.3 api.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }
printf '0123456789abcdef0123456789abcdef\n' >"$work/machine-id"
[ -f /etc/machine-id ] || { echo "skipped: no /etc/machine-id to mount over"; exit 77; }
mount --bind "$work/machine-id" /etc/machine-id || { echo "skipped: cannot mount over /etc/machine-id"; exit 77; }

start_peer idp 443 node "$peers/oidc/provider.mjs" --host 127.0.0.2 --port 443 \
  --origin https://id.kesu.test --tls "$anchors/id.kesu.test.pem" "$anchors/id.kesu.test.key" \
  --log "$work/idp.jsonl" --redirect-port 47811 --client-id kesu-desktop-dev \
  --resource https://api.kesu.test/
echo '{}' >"$work/control.json"
start_peer control 443 env NODE_EXTRA_CA_CERTS="$anchors/ca.pem" node "$peers/control-plane/server.mjs" \
  --host 127.0.0.3 --port 443 --tls "$anchors/api.kesu.test.pem" "$anchors/api.kesu.test.key" \
  --scenario "$work/control.json" --log "$work/control.jsonl" --idp https://id.kesu.test/oidc
control_pid=$peer_pid

display='"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}]'
printf '{%s,"browser":"%s"}' "$display" "$peers/browser.sh" >"$work/sim.json"
profile=$anchors/native-login.json
data=$work/data
store=$work/home/.local/share/kesu-keychain
dl() {  # dl ARGS...: devlink with the test CA, the key store in $work/home, no proxy
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u XDG_DATA_HOME HOME="$work/home" SSL_CERT_FILE="$anchors/ca.pem" "$devlink" "$@"
}
account() {  # account SUB ARGS...: devlink account on the data folder and the test profile
  sub=$1
  shift
  dl account "$sub" --data-dir "$data" --profile "$profile" "$@"
}
plain() { "$python" "$peers/enrollment_envelope.py" open "$store" "$data/enrollment.enc"; }
put() { dl enrollment put --data-dir "$data"; }  # put < RECORD.json
devices_sent() { jq -c 'select(.path == "/v1/control/devices") | .body | fromjson' "$work/control.jsonl"; }

# --- sign-in: the record of a fresh sign-in, stored sealed.
KESU_PLATFORM_SIM="$work/sim.json" account login --user user-1 --tenant tenant-1 >"$work/login.out" 2>"$work/login.err"
check "login status" 0 $?
check "login record" 'user-1 tenant-1 true login_required 1 <redacted> <redacted> <redacted> <redacted> user-1' \
  "$(jq -r '[.user_id, .tenant_id, .registration_pending, .auth_state, .generation, .user_token, .email_auth.access_token, .email_auth.refresh_token, .email_auth.id_token, .identity_subject] | join(" ")' "$work/login.out")"
case "$(jq -r .device_id "$work/login.out")" in pending-???????????????????????????????????????????) ;; *) fail "placeholder $(jq -r .device_id "$work/login.out")" ;; esac
check "the file is its plaintext and 36 bytes" $(($(plain | wc -c) + 36)) "$(wc -c <"$data/enrollment.enc" | tr -d ' ')"
check "the file begins with the magic" VAXOENC1 "$(head -c 8 "$data/enrollment.enc")"
check "shown as stored" "$(jq -cS . "$work/login.out")" "$(dl enrollment show --data-dir "$data")"
check "python reads what show shows" "$(cat "$work/login.out")" \
  "$(plain | jq -cS 'walk(if type == "object" then with_entries(if (.key == "token" or (.key | endswith("_token"))) then .value = "<redacted>" else . end) else . end)')"

# --- registration with /etc/machine-id.
account register --label Mac >"$work/register.out" 2>&1
check "register status" 0 $?
check "registered" 'true <redacted> false' \
  "$(jq -r '[(.device_id | test("^dev-[0-9a-f]{16}$")), .device_token, has("registration_pending")] | join(" ")' "$work/register.out")"
prefix=$(jq -r .machine_fingerprint_prefix "$anchors/anchors.json")
fingerprint=$(printf '%s01234567-89ab-cdef-0123-456789abcdef' "$prefix" | sha256sum | cut -c 1-64)
check "the control plane got the label and the fingerprint" "{\"label\":\"Mac\",\"machine_fingerprint\":\"$fingerprint\"}" \
  "$(devices_sent | tail -n 1)"
device_id=$(jq -r .device_id "$work/register.out")

# A pending record again (as after a revocation), registered under the stand-in: its registry
# output names the same machine in capitals; without one the registration goes without it.
pending() { plain | jq -c --arg old "$device_id" '.registration_pending = true | .replaced_device_id = $old' | put; }
pending
printf '{%s,"ioreg_output":"| \\"IOPlatformUUID\\" = \\"01234567-89AB-CDEF-0123-456789ABCDEF\\"\\n"}' "$display" >"$work/sim-ioreg.json"
KESU_PLATFORM_SIM="$work/sim-ioreg.json" account register --label Mac >/dev/null 2>&1
check "register with the registry output" 0 $?
check "the same machine" "{\"label\":\"Mac\",\"machine_fingerprint\":\"$fingerprint\",\"replaces\":\"$device_id\"}" \
  "$(devices_sent | tail -n 1)"
pending
KESU_PLATFORM_SIM="$work/sim.json" account register --label Mac >"$work/register-none.out" 2>&1
check "register without an identity" 0 $?
check "sent without a fingerprint" "{\"label\":\"Mac\",\"replaces\":\"$device_id\"}" "$(devices_sent | tail -n 1)"
check "replaced" "false false" "$(jq -r '[has("registration_pending"), has("replaced_device_id")] | join(" ")' "$work/register-none.out")"

# --- bad grants leave the stored record as it was.
pending
cp "$data/enrollment.enc" "$work/before.enc"
for grant in '{"device_id":"a b"}' '{"device_id":".."}' '{"expires_in":0}' '{"role":"user"}'; do
  printf '{"device_grant":%s}' "$grant" >"$work/control.json"
  account register --label Mac >"$work/grant.out" 2>&1
  check "grant $grant status" 1 $?
  check "grant $grant" '{"detail":"invalid_device_grant","kind":"failed","network":false,"stage":"registration"}' \
    "$(cat "$work/grant.out")"
  cmp -s "$work/before.enc" "$data/enrollment.enc" || fail "grant $grant changed the record"
done
echo '{}' >"$work/control.json"
sent_before=$(devices_sent | wc -l)
plain | jq -c '.user_id = "pending"' | put
check "pending user" '{"detail":"invalid_state","kind":"failed","network":false,"stage":"registration"}' \
  "$(account register --label Mac 2>&1)"
check "nothing sent for a pending user" "$sent_before" "$(devices_sent | wc -l)"
plain | jq -c '.user_id = "user-1" | del(.registration_pending, .replaced_device_id)' | put

# --- identity refresh: the same login, new tokens.
plain | jq -c .email_auth >"$work/auth-before.json"
account refresh >"$work/refresh.out" 2>&1
check "refresh status" 0 $?
plain | jq -c .email_auth >"$work/auth-after.json"
check "the same login" "$(jq -c '[.subject, .sid, .auth_time, .nonce]' "$work/auth-before.json")" \
  "$(jq -c '[.subject, .sid, .auth_time, .nonce]' "$work/auth-after.json")"
check "new tokens" "true true true" "$(jq -r --slurpfile a "$work/auth-before.json" \
  '[.access_token != $a[0].access_token, .refresh_token != $a[0].refresh_token, .id_token != $a[0].id_token] | join(" ")' "$work/auth-after.json")"
check "the refresh form" "grant_type=refresh_token&client_id=kesu-desktop-dev&refresh_token=%3Credacted%3E&resource=https%3A%2F%2Fapi.kesu.test%2F" \
  "$(jq -r 'select(.path == "/oidc/token") | .body' "$work/idp.jsonl" | tail -n 1)"

# --- renewal: the next generation of the family.
family=$(plain | jq -r .family_id)
account renew >"$work/renew.out" 2>&1
check "renew status" 0 $?
check "renewed" "app user 2 $family <redacted>" \
  "$(jq -r '[.context, .role, .generation, .family_id, .token] | join(" ")' "$work/renew.out")"
check "stored" "2 $(jq -r .expires_at "$work/renew.out")" "$(plain | jq -r '"\(.generation) \(.user_expires_at)"')"
# A record at generation 7 with a rotation nonce sends both; the control plane's family is at 2.
plain | jq -c '.generation = 7 | .renew_pending = true | .renew_rotation_nonce = "nonce-7"' | put
check "renew of generation 7" '{"detail":"409","kind":"unauthorized","network":false,"stage":"regional"}' \
  "$(account renew 2>&1)"
check "sent generation 7 and the nonce" "7 nonce-7 true true" \
  "$(jq -r 'select(.path == "/v1/control/auth/renew") | .body | fromjson | "\(.generation) \(.rotation_nonce) \(.oidc_access_token | startswith("<redacted:")) \(.id_token | startswith("<redacted:"))"' "$work/control.jsonl" | tail -n 1)"
plain | jq -c '.generation = 2 | del(.renew_pending, .renew_rotation_nonce)' | put

# --- logout: the provider refuses the old refresh token afterwards.
refresh_with() {  # refresh_with TOKEN: the provider's answer to a refresh with it
  curl -sS --cacert "$anchors/ca.pem" https://id.kesu.test/oidc/token \
    --data-urlencode grant_type=refresh_token --data-urlencode client_id=kesu-desktop-dev \
    --data-urlencode "refresh_token=$1" --data-urlencode resource=https://api.kesu.test/ |
    jq -r '.error // "accepted"'
}
old=$(plain | jq -r .email_auth.refresh_token)
account logout >"$work/logout.out" 2>&1
check "logout" "0 " "$? $(cat "$work/logout.out")"
check "the control plane was told" "{}" \
  "$(jq -r 'select(.path == "/v1/control/auth/logout") | .body' "$work/control.jsonl")"
check "the old refresh token is refused" invalid_grant "$(refresh_with "$old")"

# --- logout with the control plane down: still revoked.
KESU_PLATFORM_SIM="$work/sim.json" account login --user user-1 --tenant tenant-1 >/dev/null 2>&1
check "second login" 0 $?
old=$(plain | jq -r .email_auth.refresh_token)
kill "$control_pid"
wait "$control_pid" 2>/dev/null
account logout >"$work/down.out" 2>&1
check "logout with the control plane down: status" 1 $?
check "logout with the control plane down" \
  '{"detail":"revoke_incomplete","kind":"unauthorized","network":false,"stage":"logout"}' \
  "$(cat "$work/down.out")"
check "revoked all the same" invalid_grant "$(refresh_with "$old")"
exit $status
