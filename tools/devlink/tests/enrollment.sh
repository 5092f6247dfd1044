#!/bin/sh
# ctest: integration
# devlink enrollment put/show and account forget: "enrollment.enc" is its plaintext plus 36 bytes,
# begins with "VAXOENC1" and opens with python3-cryptography alone (tools/peers/
# enrollment_envelope.py, with the key from the key store's file); a key replaced in the store is
# picked up by the next show; an empty store gives keychain_key_missing; tokens are shown
# redacted; forget deletes the launcher's three files and stops at a symbolic link.
set -u
devlink=$1
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
python=/usr/bin/python3
"$python" -c 'import cryptography' 2>/dev/null ||
  { echo "python3-cryptography is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/lib/common.sh"
dl() { env -u XDG_DATA_HOME HOME="$work/home" "$devlink" "$@"; }
envelope() { "$python" "$peers/enrollment_envelope.py" "$@"; }
store=$work/home/.local/share/kesu-keychain
data=$work/data

record='{"user_id":"user-1","device_id":"dev-1","user_token":"app-secret","device_token":"dev-secret","generation":7,"email_auth":{"subject":"sub-1","access_token":"at","refresh_token":"rt","id_token":"h.p.s","auth_time":5}}'
printf '%s' "$record" | dl enrollment put --data-dir "$data"
check "put status" 0 $?
plain=$(printf '%s' "$record" | jq -cS .)
check "size" $((${#plain} + 36)) "$(wc -c <"$data/enrollment.enc" | tr -d ' ')"
check "magic" VAXOENC1 "$(head -c 8 "$data/enrollment.enc")"
check "mode" 600 "$(stat -c %a "$data/enrollment.enc")"
check "opened by python3-cryptography" "$plain" "$(envelope open "$store" "$data/enrollment.enc")"
grep -q secret "$data/enrollment.enc" && check "no plaintext on disk" absent present
check "show" '{"device_id":"dev-1","device_token":"<redacted>","email_auth":{"access_token":"<redacted>","auth_time":5,"id_token":"<redacted>","refresh_token":"<redacted>","subject":"sub-1"},"generation":7,"user_id":"user-1","user_token":"<redacted>"}' \
  "$(dl enrollment show --data-dir "$data")"

# Another key in the store, and a record sealed under it: the next show opens it.
envelope new-key "$store"
check "the old record no longer opens" "devlink: sealed_decrypt_failed" \
  "$(dl enrollment show --data-dir "$data" 2>&1)"
printf '{"user_id":"user-2"}' | envelope seal "$store" "$data/enrollment.enc"
check "a replaced key is picked up" '{"user_id":"user-2"}' "$(dl enrollment show --data-dir "$data")"
# And devlink seals under it.
printf '{"n":1}' | dl enrollment put --data-dir "$data"
check "sealed under the new key" '{"n":1}' "$(envelope open "$store" "$data/enrollment.enc")"

rm "$store"/*
check "empty store" "devlink: keychain_key_missing" "$(dl enrollment show --data-dir "$data" 2>&1)"
dl enrollment show --data-dir "$data" >/dev/null 2>&1
check "empty store status" 1 $?
check "bad record" "devlink: standard input: the record is no JSON object" \
  "$(printf '[1]' | dl enrollment put --data-dir "$data" 2>&1)"

# forget: only shell.json there.
mkdir -p "$work/f1"
echo '{}' >"$work/f1/shell.json"
echo '{}' >"$work/f1/client-lifetime-events.jsonl"
dl account forget --data-dir "$work/f1"
check "forget status" 0 $?
check "forget deletes shell.json only" "client-lifetime-events.jsonl" "$(ls "$work/f1")"
# device.json a symbolic link: stopped before shell.json.
mkdir -p "$work/f2"
echo x >"$work/f2/enrollment.enc"
echo '{}' >"$work/f2/shell.json"
ln -s /etc/hostname "$work/f2/device.json"
check "a link stops it" "devlink: symlink_refused:$work/f2/device.json" \
  "$(dl account forget --data-dir "$work/f2" 2>&1)"
check "nothing deleted" "device.json enrollment.enc shell.json" "$(ls "$work/f2" | tr '\n' ' ' | sed 's/ $//')"
exit $status
