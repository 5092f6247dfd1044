#!/bin/sh
# ctest: integration
# devlink's account commands against real counterparts: the outcome texts; control-plane calls
# to the Node control-plane peer over TLS with the development test CA; the login profile the
# build pins; ID tokens and key sets minted by Node's crypto, the key set served by the peer.
# Skipped (exit 77) when the build's anchors carry no test CA (a deployment's anchors).
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/ca.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
peers=$(cd "$(dirname "$0")/../../peers/control-plane" && pwd)
. "$(dirname "$0")/lib/common.sh"
clean() {
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR SSL_CERT_FILE="$anchors/ca.pem" "$@"
}

# --- outcome texts ---------------------------------------------------------------------------
expect "failed callback" 0 \
  '{"error":{"code":"login_timeout","message":"等待浏览器登录已超时，请重新登录；草稿保留。","stage":"callback"},"status":"temporarily_unavailable"}' \
  "$devlink" outcome-text failed callback
expect "refused callback" 0 \
  '{"error":{"code":"callback_unavailable","message":"本机登录回调不可用，请关闭其他登录窗口后重新登录。","stage":"callback"},"status":"temporarily_unavailable"}' \
  "$devlink" outcome-text refused callback
expect "unauthorized device" 0 \
  '{"error":{"code":"login_required","message":"登录授权已失效，请重新登录；草稿保留。","stage":"device"},"status":"login_required"}' \
  "$devlink" outcome-text unauthorized device
expect "failed session" 0 \
  '{"error":{"code":"session_operation_failed","message":"客户端未能读取登录状态，请稍后再试；草稿保留。","stage":"session"},"status":"temporarily_unavailable"}' \
  "$devlink" outcome-text failed session

# --- the control-plane peer ------------------------------------------------------------------
padded=$(printf '{"code":"release_not_available"}%4100s' '')
jq -n --arg padded "$padded" '{routes: {
  "GET /v1/control/moved": {status: 301, headers: {Location: "/v1/control/target"}},
  "GET /v1/control/target": {body: {}},
  "GET /v1/control/missing": {status: 404, type: "text/html", body: "<p>no</p>"},
  "GET /v1/control/release": {status: 403, body: {code: "release_not_available"}},
  "GET /v1/control/padded": {status: 403, body: $padded},
  "GET /v1/control/none": {status: 204},
  "GET /v1/control/empty": {status: 200, body: ""},
  "DELETE /v1/control/devices/d1": {status: 204}
}, files: {"/jwks": "jwks.json"}}' >"$work/scenario.json"
# The peer ends when its standard input does: a FIFO this script holds open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/server.mjs" --port 0 --scenario "$work/scenario.json" --log "$work/requests.jsonl" \
  --tls "$anchors/localhost.pem" "$anchors/localhost.key" <"$work/hold" >"$work/server.out" 2>&1 3>&- &
pids="$pids $!"
n=0
until [ -s "$work/server.out" ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
port=$(head -n 1 "$work/server.out")
origin="https://localhost:$port"

call() { printf 't0ken\n' | clean "$devlink" control-call --endpoint "$origin/" "$@"; }
expect "301" 1 \
  '{"detail":"http_not_sent:captive_portal_http_301 Moved Permanently","kind":"failed","network":false,"stage":"regional"}' \
  call --path /v1/control/moved
grep -q '"/v1/control/target"' "$work/requests.jsonl" && fail "the redirect was followed"
expect "404 text/html" 1 '{"detail":"http_404 Not Found","kind":"failed","network":false,"stage":"regional"}' \
  call --path /v1/control/missing
expect "403 release" 1 \
  '{"detail":"release_not_available","kind":"not_enabled","network":false,"stage":"regional"}' \
  call --path /v1/control/release
expect "403 padded past 4096 bytes" 1 \
  '{"detail":"http_403","kind":"unauthorized","network":false,"stage":"regional"}' \
  call --path /v1/control/padded
expect "204" 0 '{}' call --path /v1/control/none
expect "200 empty" 1 \
  '{"detail":"json:EOF while parsing a value at line 1 column 0","kind":"failed","network":false,"stage":"regional"}' \
  call --path /v1/control/empty
expect "DELETE with a body" 0 '{}' call --path /v1/control/devices/d1 --method DELETE --body '{"a":1}'
expect "DELETE reached the peer" 0 'DELETE {"a":1} Bearer <redacted>' \
  jq -r 'select(.path == "/v1/control/devices/d1") | "\(.method) \(.body) \(.headers.authorization)"' \
  "$work/requests.jsonl"
grep -q t0ken "$work/requests.jsonl" && fail "the token reached the log"

# --- the login profile -----------------------------------------------------------------------
cp "$anchors/native-login.json" "$work/copy.json"
pin=$(sha256sum "$anchors/native-login.json" | cut -c1-64)
expect "the shipped profile" 0 \
  "{\"account_base\":\"https://id.kesu.test/account\",\"client_id\":\"kesu-desktop-dev\",\"discovery_uri\":\"https://id.kesu.test/oidc/.well-known/openid-configuration\",\"endpoint\":\"https://api.kesu.test/\",\"issuer\":\"https://id.kesu.test/oidc\",\"profile_sha256\":\"$pin\",\"provider\":\"logto\",\"redirect_uri\":\"http://127.0.0.1:47811/vaxo-login/\",\"region\":\"mainland\",\"resource\":\"https://api.kesu.test/\"}" \
  "$devlink" login-profile "$work/copy.json"
sed 's/mainland/mainlanD/' "$work/copy.json" >"$work/changed.json"
expect "one byte changed" 1 \
  '{"detail":"profile_sha256_mismatch","kind":"failed","network":false,"stage":"configuration"}' \
  "$devlink" login-profile "$work/changed.json"
sed 's/127.0.0.1:47811/127.0.0.1:80/' "$work/copy.json" >"$work/port80.json"
expect "a redirect on port 80" 1 \
  '{"detail":"profile_redirect_invalid","kind":"failed","network":false,"stage":"configuration"}' \
  "$devlink" login-profile --pin "$(sha256sum "$work/port80.json" | cut -c1-64)" "$work/port80.json"
expect "a pin that is no digest" 1 \
  '{"detail":"bad_expected_hash","kind":"failed","network":false,"stage":"configuration"}' \
  "$devlink" login-profile --pin abc "$work/copy.json"

# --- ID tokens -------------------------------------------------------------------------------
now=$(date +%s)
issuer=https://id.kesu.test/oidc
client=kesu-desktop-dev
# The claims of a good token, changed by a jq filter.
claims() {
  jq -cn --argjson now "$now" --arg iss "$issuer" --arg aud "$client" \
    "{iss: \$iss, sub: \"user-1\", aud: \$aud, exp: (\$now + 300), iat: \$now,
      auth_time: (\$now - 10), nonce: \"n-1\", email_verified: true, sid: \"sid-1\"} | $1"
}
token() {  # token KEY KID CLAIMS_FILTER
  printf '{"key":"%s","kid":"%s","claims":%s}' "$1" "$2" "$(claims "$3")"
}
cat >"$work/spec.json" <<EOF
{"keys": {"main": {"bits": 2048, "file": "$work/main.pem"}, "small": {"bits": 1024},
          "later": {"bits": 2048}},
 "jwks": {"first": [{"key": "main", "kid": "main"}, {"key": "small", "kid": "small"}],
          "second": [{"key": "main", "kid": "main"}, {"key": "small", "kid": "small"},
                     {"key": "later", "kid": "later"}]},
 "tokens": {"iat60": $(token main main '.iat = $now + 60'),
            "iat61": $(token main main '.iat = $now + 61'),
            "small": $(token small small '.'),
            "text": $(token main main '.email_verified = "true"'),
            "exp300": $(token main main '.'),
            "later": $(token later later '.')}}
EOF
node "$peers/mint.mjs" <"$work/spec.json" >"$work/minted.json" || fail "mint.mjs"
jq -c .jwks.first "$work/minted.json" >"$work/jwks.json"
answer() {  # answer TOKEN_NAME: the token endpoint's answer carrying that ID token
  jq -c --arg name "$1" '{token_type: "Bearer", access_token: "at-1", refresh_token: "rt-1",
    expires_in: 3600, id_token: .tokens[$name]}' "$work/minted.json"
}
id_token() {
  clean "$devlink" id-token --profile "$anchors/native-login.json" --jwks-url "$origin/jwks" \
    --nonce n-1 --now "$now"
}
redacted='"access_token":"<redacted>"'
record() {  # the record of a good token with these access_expires_at and auth_time
  echo "{\"access_expires_at\":$1,$redacted,\"auth_time\":$((now - 10)),\"client_id\":\"$client\",\"id_token\":\"<redacted>\",\"issuer\":\"$issuer\",\"nonce\":\"n-1\",\"profile_sha256\":\"$pin\",\"refresh_token\":\"<redacted>\",\"schema\":\"vaxo.native-auth.v2\",\"sid\":\"sid-1\",\"subject\":\"user-1\"}"
}
check() {  # check ANSWER_NAME...: id-token on those answers, one per line
  for a in "$@"; do answer "$a"; done | id_token
}
expect "iat now+60" 0 "$(record $((now + 300)))" check iat60
expect "iat now+61" 1 '{"detail":"jwt_claims_invalid","kind":"failed","network":false,"stage":"identity"}' \
  check iat61
expect "a 1024-bit key" 1 \
  '{"detail":"jwk_modulus_size_invalid","kind":"failed","network":false,"stage":"identity"}' check small
expect "email_verified as text" 1 \
  '{"detail":"jwt_email_not_verified","kind":"failed","network":false,"stage":"identity"}' check text
expect "expires_in 3600, exp now+300" 0 "$(record $((now + 300)))" check exp300
# One process: the key set is fetched for the first answer, served from the cache for the
# second, and fetched again for a token naming a key the cached set lacks.
before=$(grep -c '"path":"/jwks"' "$work/requests.jsonl")
expect "a new key id fetches the key set again" 1 "$(record $((now + 300)))
$(record $((now + 300)))
{\"detail\":\"jwk_kid_not_found\",\"kind\":\"failed\",\"network\":false,\"stage\":\"identity\"}" \
  check exp300 exp300 later
after=$(grep -c '"path":"/jwks"' "$work/requests.jsonl")
[ $((after - before)) = 2 ] || fail "key set fetched $((after - before)) times for three answers, wanted 2"

for bad in "outcome-text" "outcome-text 3 callback" "control-call --path /x" \
           "control-call --endpoint e --path p --repeat 0" "login-profile" "id-token --nonce n" \
           "id-token --profile p --jwks-url u --nonce n --now soon"; do
  # shellcheck disable=SC2086
  if "$devlink" $bad >/dev/null 2>&1 </dev/null; then fail "accepted: $bad"; fi
done
exit $status
