#!/bin/sh
# ctest: integration
# devlink login against a real OpenID provider (oidc-provider, tools/peers/oidc/provider.mjs) at
# https://id.kesu.test and the control-plane peer at https://api.kesu.test, in a network and
# mount namespace of its own (unshare -n -m, as root) where /etc/hosts names them on loopback
# addresses; the browser is tools/peers/browser.sh (curl following the provider to the launcher's
# loopback redirect) started by the platform's stand-in. The version-2 test profile of the
# build's anchors and a version-1 profile beside it; the redirect listener's answers to curl; a
# refusal in the browser; a redirect port held by socat; a cancelled login. Skipped (exit 77)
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
for tool in jq socat curl node; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
[ -d "$peers/node_modules/oidc-provider" ] || { echo "oidc-provider is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.2 id.kesu.test\n127.0.0.3 api.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

start_peer idp 443 node "$peers/oidc/provider.mjs" --host 127.0.0.2 --port 443 \
  --origin https://id.kesu.test --tls "$anchors/id.kesu.test.pem" "$anchors/id.kesu.test.key" \
  --log "$work/idp.jsonl" --redirect-port 47811 --client-id kesu-desktop-dev \
  --resource https://api.kesu.test/
echo '{}' >"$work/control.json"
start_peer control 443 env NODE_EXTRA_CA_CERTS="$anchors/ca.pem" node "$peers/control-plane/server.mjs" \
  --host 127.0.0.3 --port 443 --tls "$anchors/api.kesu.test.pem" "$anchors/api.kesu.test.key" \
  --scenario "$work/control.json" --log "$work/control.jsonl" \
  --idp https://id.kesu.test/oidc --idp https://id.kesu.test/auth/realms/main

# The stand-in's browser: tools/peers/browser.sh, or one that only notes the URL (the test then
# plays the browser itself).
cat >"$work/note-url.sh" <<'SCRIPT'
#!/bin/sh
printf '%s\n' "$1" >"$(dirname "$0")/url.tmp" && mv "$(dirname "$0")/url.tmp" "$(dirname "$0")/url"
SCRIPT
chmod 755 "$work/note-url.sh"
scenario() {  # scenario BROWSER
  printf '{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"browser":"%s"}' "$1" \
    >"$work/sim.json"
}
login() {  # login ARGS...: devlink login with the stand-in, the test CA and the browser's log
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    SSL_CERT_FILE="$anchors/ca.pem" KESU_PLATFORM_SIM="$work/sim.json" \
    BROWSER_LOG="$work/browser.log" "$devlink" login "$@"
}
wait_for() {  # wait_for FILE
  n=0
  until [ -s "$1" ] || [ $n -ge 400 ]; do sleep 0.05; n=$((n + 1)); done
}

# --- the version-2 test profile, twice in one process.
scenario "$peers/browser.sh"
login --profile "$anchors/native-login.json" --repeat 2 >"$work/v2.out" 2>"$work/v2.err"
check "v2 status" 0 $?
check "v2 runs" 2 "$(wc -l <"$work/v2.out")"
first=$(head -n 1 "$work/v2.out")
check "email_auth members in ascending order" \
  "access_expires_at,access_token,auth_time,client_id,id_token,issuer,nonce,profile_sha256,refresh_token,schema,sid,subject" \
  "$(printf '%s' "$first" | jq -r '.email_auth | keys_unsorted | join(",")')"
check "the answer" 'app user mainland 1 <redacted> <redacted> <redacted> <redacted> https://id.kesu.test/oidc user-1' \
  "$(printf '%s' "$first" | jq -r '[.context, .role, .region, .generation, .token, .email_auth.access_token, .email_auth.id_token, .email_auth.refresh_token, .email_auth.issuer, .email_auth.subject] | join(" ")')"
check "written as jq writes it" "$(printf '%s' "$first" | jq -cS .)" "$first"
check "the authorization request names the resource" 2 \
  "$(jq -r 'select(.path == "/oidc/auth") | .query' "$work/idp.jsonl" | grep -c 'resource=https%3A%2F%2Fapi.kesu.test%2F')"
check "the token request names the resource" 2 \
  "$(jq -r 'select(.path == "/oidc/token") | .body' "$work/idp.jsonl" | grep -c 'resource=https%3A%2F%2Fapi.kesu.test%2F')"
# (The launcher sends no User-Agent; the control-plane peer, which asks the provider too, does.)
check "one discovery for two logins" 1 \
  "$(jq -r 'select(.path == "/oidc/.well-known/openid-configuration" and .agent == null) | .method' "$work/idp.jsonl" | wc -l)"
check "the control plane received context and id_token" "context,id_token
context,id_token" "$(jq -r 'select(.path == "/v1/control/auth/exchange") | .body | fromjson | keys_unsorted | join(",")' "$work/control.jsonl")"
check "the id_token sent is a JWT" "app 3" \
  "$(jq -r 'select(.path == "/v1/control/auth/exchange") | .body | fromjson | "\(.context) \(.id_token | split(".") | length)"' "$work/control.jsonl" | head -n 1)"
check "the browser saw the success page" 2 "$(grep -c '登录结果已收到，可以关闭此页面并返回Tavren。' "$work/browser.log")"

# --- a version-1 profile (a Keycloak realm on the same provider): no resource, no first_screen,
# no offline_access, and the exchange body exactly {"context":"app"}.
cat >"$work/v1.json" <<'JSON'
{"schema":"vaxo.native-oidc.v1","endpoint":"https://api.kesu.test/","region":"mainland","issuer":"https://id.kesu.test/auth/realms/main","client_id":"vaxo-mainland-native","redirect_uri":"http://127.0.0.1:47811/vaxo-login/"}
JSON
pin=$(sha256sum "$work/v1.json" | cut -c 1-64)
: >"$work/browser.log"
: >"$work/control.jsonl"
login --profile "$work/v1.json" --pin "$pin" --register >"$work/v1.out" 2>"$work/v1.err"
check "v1 status" 0 $?
check "v1 answer" "user mainland https://id.kesu.test/auth/realms/main vaxo-mainland-native $pin" \
  "$(jq -r '[.role, .region, .email_auth.issuer, .email_auth.client_id, .email_auth.profile_sha256] | join(" ")' "$work/v1.out")"
v1_url=$(head -n 1 "$work/browser.log")
case "$v1_url" in
  *resource=* | *first_screen=* | *offline_access*) fail "v1 authorization URL: $v1_url" ;;
esac
case "$v1_url" in
  *'scope=openid+email+profile&prompt=login&max_age=0&client_id=vaxo-mainland-native&'*) ;;
  *) fail "v1 authorization URL: $v1_url" ;;
esac
check "v1 exchange body" '{"context":"app"}' \
  "$(jq -r 'select(.path == "/v1/control/auth/exchange") | .body' "$work/control.jsonl")"

# --- a registration with the version-2 profile asks for the sign-up screen.
: >"$work/browser.log"
login --profile "$anchors/native-login.json" --register >"$work/register.out" 2>&1
check "register status" 0 $?
case "$(head -n 1 "$work/browser.log")" in
  *'&resource=https%3A%2F%2Fapi.kesu.test%2F&first_screen=register') ;;
  *) fail "register URL: $(head -n 1 "$work/browser.log")" ;;
esac

# --- while a login waits: a stray request gets the rejected page, the login still completes.
scenario "$work/note-url.sh"
rm -f "$work/url"
login --profile "$anchors/native-login.json" >"$work/wait.out" 2>&1 &
login_pid=$!
wait_for "$work/url"
curl -sS -i http://127.0.0.1:47811/favicon.ico >"$work/favicon" 2>&1
check "favicon answer" "$(printf 'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: 30\r\n\r\n登录回调未通过校验。')" \
  "$(cat "$work/favicon")"
# The right code with another state: rejected too; the wait goes on.
curl -sS -o /dev/null -w '%{http_code}' 'http://127.0.0.1:47811/vaxo-login/?code=c&state=other' >"$work/other" 2>&1
check "another state" 400 "$(cat "$work/other")"
SSL_CERT_FILE="$anchors/ca.pem" BROWSER_LOG="$work/browser.log" sh "$peers/browser.sh" "$(cat "$work/url")"
wait "$login_pid"
check "login after the stray requests" 0 $?
check "its answer" "user" "$(jq -r .role "$work/wait.out")"

# --- the user refuses in the browser.
scenario "$peers/browser.sh"
: >"$work/browser.log"
BROWSER_ANSWER=access_denied login --profile "$anchors/native-login.json" >"$work/denied.out" 2>&1
check "denied status" 1 $?
check "denied" '{"detail":"cancelled","kind":"cancelled","network":false,"stage":"callback"}' \
  "$(cat "$work/denied.out")"
check "denied page" 1 "$(grep -c '^登录已取消；草稿保留。$' "$work/browser.log")"

# --- the redirect port held by another program: about a second of retries, then the error.
socat TCP-LISTEN:47811,bind=127.0.0.1,reuseaddr,fork /dev/null 3>&- &
socat_pid=$!
n=0
until socat -u /dev/null TCP:127.0.0.1:47811 2>/dev/null || [ $n -ge 100 ]; do
  sleep 0.05
  n=$((n + 1))
done
start=$(date +%s%N)
login --profile "$anchors/native-login.json" >"$work/held.out" 2>&1
check "held status" 1 $?
elapsed=$((($(date +%s%N) - start) / 1000000))
kill "$socat_pid"
wait "$socat_pid" 2>/dev/null
check "held" '{"detail":"bind:Address already in use (os error 98)","kind":"refused","network":false,"stage":"callback"}' \
  "$(cat "$work/held.out")"
# 19 waits of 50 ms between the 20 attempts.
[ "$elapsed" -ge 950 ] || fail "the bind retries took $elapsed ms"
echo "bind retries: $elapsed ms"

# --- a cancelled login ends (within about one 25 ms poll of the flag: printed, not judged).
scenario "$work/note-url.sh"
login --profile "$anchors/native-login.json" --cancel-after-ms 100 >"$work/cancel.out" 2>"$work/cancel.err"
check "cancel status" 1 $?
check "cancelled" '{"detail":"cancelled","kind":"cancelled","network":false,"stage":"callback"}' \
  "$(cat "$work/cancel.out")"
after=$(sed -n 's/^devlink: the login ended \([0-9]*\) ms after the cancellation flag was set$/\1/p' "$work/cancel.err")
[ -n "$after" ] || fail "cancellation: $(cat "$work/cancel.err")"
echo "cancel: $(cat "$work/cancel.err")"
exit $status
