#!/bin/sh
# ctest: integration
# devlink redirect-target and saved-authority: the loopback redirect's target checks and the
# stored login record's checks against the build's test profile.
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/native-login.json" ]; then
  echo "skipped: the build has no development anchors"
  exit 77
fi
. "$(dirname "$0")/lib/common.sh"
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}
issuer=https://id.kesu.test/oidc
error() {  # error DETAIL KIND: the error line
  printf '{"detail":"%s","kind":"%s","network":false,"stage":"%s"}' "$1" "$2" "${3:-callback}"
}
long=$(head -c 8192 /dev/zero | tr '\0' c)
while IFS='|' read -r target expected; do
  out=$("$devlink" redirect-target --issuer "$issuer" --state s1 "$target")
  check "$target" "$expected" "$out"
done <<EOF2
/vaxo-login/?code=abc&state=s1|code 3
/vaxo-login/?state=s1&code=a%2Bb+c&iss=https%3A%2F%2Fid.kesu.test%2Foidc|code 5
/vaxo-login/?code=$long&state=s1|code 8192
/vaxo-login/?code=${long}c&state=s1|$(error missing_code refused)
/vaxo-login?code=abc&state=s1|$(error bad_target refused)
/vaxo-login/|$(error bad_target refused)
/vaxo-login/?code=abc&state=s1#x|$(error bad_target refused)
/vaxo-login/?code=abc&state=s2|$(error state_mismatch refused)
/vaxo-login/?code=abc&state=s1&state=s1|$(error state_mismatch refused)
/vaxo-login/?code=abc&state=s1&iss=https%3A%2F%2Fid.kesu.test%2Foidc%2F|$(error issuer_mismatch refused)
/vaxo-login/?state=s1&error=access_denied|$(error cancelled cancelled)
/vaxo-login/?state=s1&error=login_required|$(error idp_error unauthorized)
/vaxo-login/?state=s1&error=access_denied&code=abc|$(error malformed_error refused)
/vaxo-login/?state=s1&error=+|$(error malformed_error refused)
/vaxo-login/?state=s1&code=+|$(error missing_code refused)
EOF2

pin=$(sha256sum "$anchors/native-login.json" | cut -c 1-64)
record() {  # record JSON-PATCH: a stored record of the test profile changed by jq
  printf '{"schema":"vaxo.native-auth.v2","issuer":"%s","client_id":"kesu-desktop-dev","profile_sha256":"%s","subject":"user-1","sid":"s","auth_time":1,"nonce":"n","refresh_token":"r","access_token":"a","id_token":"i","access_expires_at":2}' \
    "$issuer" "$pin" | jq -c "$1"
}
upper=$(printf '%s' "$pin" | tr a-f A-F)
while IFS='|' read -r patch expected; do
  out=$(record "$patch" | "$devlink" saved-authority --profile "$anchors/native-login.json")
  check "saved $patch" "$expected" "$out"
done <<EOF2
.|ok
.nonce = null|ok
del(.nonce)|$(error nonce unauthorized session)
{}|$(error schema unauthorized session)
.auth_time = 0|$(error saved_authority_mismatch unauthorized session)
.auth_time = -5|$(error saved_authority_mismatch unauthorized session)
.auth_time = 1.5|$(error saved_authority_mismatch unauthorized session)
.auth_time = 9223372036854775808|$(error saved_authority_mismatch unauthorized session)
.profile_sha256 = "$upper"|$(error saved_authority_mismatch unauthorized session)
.refresh_token = "   "|$(error saved_authority_mismatch unauthorized session)
.client_id = "other"|$(error saved_authority_mismatch unauthorized session)
EOF2
exit $status
