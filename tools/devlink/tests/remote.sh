#!/bin/sh
# devlink slug, pair-fragment and decode of the remote peer's messages: known slugs, a fragment
# with its 87- and 22-character values, the refusals in their checking order with the remote
# error's display text, and the handshake, session-message and notice forms written back with
# tokens redacted.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"
err=$work/err

# --- slug ----------------------------------------------------------------------------------
check "slug abc" "desktop-q9w1dfw-azure-grove" "$("$devlink" slug abc)"
check "slug of the empty seed" "desktop-werc8gm-swift-stone" "$("$devlink" slug '')"
if "$devlink" slug >/dev/null 2>"$err" || [ ! -s "$err" ]; then
  echo "slug without a seed must fail with a message"; status=1
fi

# --- pair-fragment -------------------------------------------------------------------------
# An uncompressed point: 0x04 and 64 bytes of 0x11, as unpadded base64url.
key=BBERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERE
check "key text is 87 characters" 87 "$(printf '%s' "$key" | wc -c)"
out=$("$devlink" pair-fragment S_1-x desk-one "$key" fbfbfbfbfbfbfbfbfbfbfbfbfbfbfbfb 1700000000)
check "fragment status" 0 $?
check "fragment" "v=1&t=S_1-x&s=desk-one&p=$key&k=-_v7-_v7-_v7-_v7-_v7-w&e=1700000000" "$out"
k=$(printf '%s' "$out" | sed 's/.*&k=\([^&]*\)&.*/\1/')
check "k is 22 characters" 22 "$(printf '%s' "$k" | wc -c)"

psk=00112233445566778899aabbccddeeff
refuse() {  # refuse NAME EXPECTED SESSION SLUG KEY
  out=$("$devlink" pair-fragment "$3" "$4" "$5" $psk 1 2>&1)
  code=$?
  check "$1" "devlink: $2 1" "$out $code"
}
long=$(printf '%0129d' 0)
refuse "129-character session" "invalid pairing URL or fragment" "$long" desk-one "$key"
refuse "dot in session" "invalid pairing URL or fragment" "a.b" desk-one "$key"
refuse "session checked first" "invalid pairing URL or fragment" "" -desk bad
refuse "slug before key" "invalid device slug" sess -desk bad
refuse "padded key" "invalid P-256 public key encoding or format" sess desk-one "$key="
out=$("$devlink" pair-fragment "$(printf '%0128d' 0)" abc "$key" $psk 18446744073709551615)
check "128-character session, largest expiry" 0 $?
check "largest expiry" "&e=18446744073709551615" "$(printf '%s' "$out" | grep -o '&e=.*')"

for bad in "sess desk-one $key 0011 1" "sess desk-one $key ${psk}00 1" \
           "sess desk-one $key $psk -1" "sess desk-one $key $psk"; do
  # shellcheck disable=SC2086
  if "$devlink" pair-fragment $bad >/dev/null 2>"$err"; then
    echo "pair-fragment $bad must fail"; status=1
  elif [ ! -s "$err" ]; then
    echo "pair-fragment $bad must say why"; status=1
  fi
done

# --- decode --------------------------------------------------------------------------------
decode() {  # decode NAME KIND INPUT EXPECTED [STATUS]
  out=$(printf '%s' "$3" | "$devlink" decode "$2")
  code=$?
  check "$1" "$4" "$out"
  check "$1 status" "${5:-0}" "$code"
}
decode "client hello, token redacted" handshake \
  '{"paired_token":"tok-secret","peer_label":"L","peer_id":"P","type":"client_hello","peer_pubkey_b64":"K"}' \
  '{"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":"<redacted>"}'
decode "client hello without token" handshake '["client_hello","K","P","L",null]' \
  '{"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L"}'
decode "server hello with white space after" handshake \
  '{"type":"server_hello","desktop_pubkey_b64":"D"}
  ' '{"type":"server_hello","desktop_pubkey_b64":"D"}'
decode "handshake trailing characters" handshake '{"type":"server_hello","desktop_pubkey_b64":"D"} x' \
  'refused: trailing characters at line 1 column 50' 1
decode "hello, token redacted" remote-to-desktop \
  '["hello","P","L","K","tok-secret"]' \
  '{"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":"<redacted>"}'
decode "hello without token" remote-to-desktop \
  '{"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K"}' \
  '{"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":null}'
decode "ping, type last" remote-to-desktop '{"ts_ms":5,"type":"ping"}' '{"type":"ping","ts_ms":5}'
decode "pause ignores members" remote-to-desktop '{"type":"pause","x":[1]}' '{"type":"pause"}'
decode "session message trailing characters" remote-to-desktop '{"type":"stop"} ]' \
  'refused: trailing characters at line 1 column 17' 1
decode "set_stream number" remote-to-desktop '{"type":"set_stream","frames":1}' \
  'refused: invalid type: integer `1`, expected a boolean' 1
decode "notice ignores members" notice '{"type":"mobile_detached","at":1}' '{"type":"mobile_detached"}'
decode "notice array" notice '["mobile_reattached"]' '{"type":"mobile_reattached"}'
decode "notice unknown" notice '{"type":"gone"}' \
  'refused: unknown variant `gone`, expected `mobile_detached` or `mobile_reattached` at line 1 column 14' 1

exit $status
