#!/bin/sh
# devlink canon-command, endpoint and gate-run: the canonical text of a shuffled command and its
# digest (checked with sha256sum), endpoint normalisation and refusals, and a gate script through
# admission, repeat, finish, sequence reuse, expiry, stamping and refusal.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"
err=$work/err

src=device:$(printf '%064d' 0 | tr 0 a)

# --- canon-command -------------------------------------------------------------------------
canon='{"session_id":"s-1","fence":7,"command_id":"c\n1","sequence":1,"expected_source_id":"'$src'","client_clock_id":"k","expires_at_100ns":5000,"action":{"type":"press_modified_key","modifiers":["meta"],"key":"tab"}}'
out=$(printf '%s' ' { "action":["press_modified_key",[{"meta":null}],"tab"], "expires_at_100ns":5000,
  "client_clock_id":"\u006b","expected_source_id":"'$src'","sequence":1,"command_id":"c\u000a1",
  "fence":7,"session_id":"s-1","temporal_request_id":null } ' | "$devlink" canon-command)
check "canon-command exit status" 0 $?
check "canonical text" "$canon" "$(printf '%s\n' "$out" | sed -n 1p)"
digest=$(printf '%s' "$canon" | sha256sum | cut -d' ' -f1)
check "canonical digest" "sha256=$digest" "$(printf '%s\n' "$out" | sed -n 2p)"
check "two lines" 2 "$(printf '%s\n' "$out" | wc -l)"

out=$(printf '%s' '{"session_id":"s-1"}' | "$devlink" canon-command)
check "canon-command refusal status" 1 $?
check "canon-command refusal" "refused: missing field \`fence\` at line 1 column 20" "$out"

# --- endpoint ------------------------------------------------------------------------------
check "https becomes wss" "wss://example.com/v1/x" "$("$devlink" endpoint 'HTTPS://Example.com:443/v1/x')"
check "loopback http" "ws://127.0.0.1:8080/" "$("$devlink" endpoint --allow-loopback 'http://127.0.0.1:8080')"
check "ipv6 loopback" "ws://[::1]/" "$("$devlink" endpoint --allow-loopback 'ws://[::1]/')"
for bad in "http://127.0.0.1:8080/" "--allow-loopback ws://localhost/" "wss://u@example.com/" \
           "wss://example.com/?q" "wss://example.com/#" "ftp://example.com/" "example.com"; do
  # shellcheck disable=SC2086
  out=$("$devlink" endpoint $bad 2>/dev/null)
  code=$?
  check "endpoint $bad" "invalid 1" "$out $code"
done
if "$devlink" endpoint >/dev/null 2>"$err" || [ ! -s "$err" ]; then
  echo "endpoint without a URL must fail with a message"; status=1
fi

# --- gate-run ------------------------------------------------------------------------------
cmd() {  # cmd ID SEQUENCE [FENCE]
  printf '{"session_id":"s-1","fence":%s,"command_id":"%s","sequence":%s,"expected_source_id":"%s","client_clock_id":"k","expires_at_100ns":5000,"action":{"type":"click_at","x":1,"y":2}}' \
    "${3:-7}" "$1" "$2" "$src"
}
r() {  # r ID SEQUENCE SOURCE BEGUN COMPLETED ENTERED OUTCOME CODE
  printf '{"session_id":"s-1","fence":7,"command_id":"%s","sequence":%s,"client_clock_id":"k","source_id":%s,"begun_100ns":%s,"completed_100ns":%s,"entered_input":%s,"outcome":"%s","code":"%s"}' "$@"
}
pending=$(r c-1 3 null null null false unknown execution_unconfirmed)
done_=$(r c-1 3 '"'$src'"' 110 120 true executed ok)
expired=$(r c-3 5 null null null false rejected action_expired_or_clock_unavailable)
stamped=$(r c-3 5 '"'$src'"' null 900 false rejected action_expired_or_clock_unavailable)

script=$(cat <<SCRIPT
{"identity":["t","d","s-1","k"],"fence":7}
{"begin":$(cmd c-1 3),"clock_available":true,"now_100ns":100}
{"begin":$(cmd c-1 3),"clock_available":true,"now_100ns":100}
{"finish":$done_}
{"begin":$(cmd c-1 3),"now_100ns":100}
{"begin":$(cmd c-2 3),"clock_available":true,"now_100ns":100}
{"pending_receipt":"c-2"}
{"begin":$(cmd c-3 5),"clock_available":true,"now_100ns":5000,"link_lost":true}
{"stamp_rejection":"c-3","source_id":"$src","completed_100ns":900}
{"stamp_rejection":"c-3","source_id":null,"completed_100ns":null}
{"stamp_rejection":"c-9","source_id":null,"completed_100ns":null}
{"begin":$(cmd c-4 6 8),"clock_available":true,"now_100ns":100}
{"begin":$(cmd c-5 7),"clock_available":true,"now_100ns":100}
{"begin":$(cmd c-3 5),"clock_available":true,"now_100ns":100}
SCRIPT
)
expected=$(cat <<EXPECTED
admitted $pending
receipt $pending
receipt $done_
receipt $done_
receipt $(r c-2 3 null null null false rejected command_sequence_already_used)
none
receipt $expired
receipt $stamped
receipt $stamped
refused invalid
refused mismatch
refused invalid
receipt $stamped
EXPECTED
)
out=$(printf '%s\n' "$script" | "$devlink" gate-run)
check "gate-run exit status" 0 $?
check "gate-run" "$expected" "$out"

for bad in '{"identity":["t","d","s 1","k"],"fence":7}' \
           '{"identity":["t","d","s-1","k"],"fence":7}
{"pending_receipt":"c-1","finish":null,"begin":null,"stamp_rejection":"c-1"}' \
           '{"identity":["t","d","s-1","k"],"fence":7}
{"begin":{"session_id":"s-1"}}' \
           '{"identity":["t","d","s-1","k"],"fence":7}
{"bogus":1}' ''; do
  if printf '%s\n' "$bad" | "$devlink" gate-run >/dev/null 2>"$err"; then
    echo "gate-run accepted: $bad"; status=1
  elif [ ! -s "$err" ]; then
    echo "gate-run gave no message for: $bad"; status=1
  fi
done
exit $status
