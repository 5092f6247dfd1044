#!/bin/sh
# kesu-device-agent's version line and its start-up failures, end to end: each run prints only
# "device-agent stopped: CODE" on standard error and exits with 1 before anything starts.
set -u
agent=$1
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"

# --- the version line ------------------------------------------------------------------------
out=$("$agent" --version --config nowhere 2>"$work/err"); rc=$?
[ "$rc" = 0 ] && [ "$out" = "kesu-device-agent 0.4.32" ] && [ ! -s "$work/err" ] ||
  fail "--version: rc=$rc out='$out' err='$(cat "$work/err")'"

# --- failures: ARGS... -> CODE -----------------------------------------------------------------
ok='{"endpoint":"wss://svc.example","tenant_id":"t1","device_id":"d1"}'
printf '%s' "$ok" >"$work/dev.json"
printf '%s' '{"endpoint":"wss://svc.example","tenant_id":"t1","device_id":"d1","x":1}' >"$work/extra.json"
printf '%s' '{"endpoint":"wss://svc.example","tenant_id":"t1","device_id":"bad id"}' >"$work/badid.json"
printf '%s' '{"endpoint":"http://localhost:9","tenant_id":"t1","device_id":"d1"}' >"$work/localhost.json"
head -c 16385 /dev/zero | tr '\0' ' ' >"$work/big.json"
expect() {  # expect TOKEN|- CODE ARGS...
  token=$1 code=$2
  shift 2
  if [ "$token" = - ]; then
    env -u KESU_DEVICE_TOKEN HOME="$work" "$agent" "$@" >"$work/out" 2>"$work/err" </dev/null
  else
    env KESU_DEVICE_TOKEN="$token" HOME="$work" "$agent" "$@" >"$work/out" 2>"$work/err" </dev/null
  fi
  rc=$?
  want="device-agent stopped: $code"
  got=$(cat "$work/err")
  [ "$rc" = 1 ] && [ "$got" = "$want" ] && [ ! -s "$work/out" ] ||
    fail "$*: rc=$rc err='$got', wanted '$want'"
}
usage=usage_config_path_and_optional_allow_loopback_development
expect tok missing_config_path
expect tok "$usage" "$work/dev.json"
expect tok "$usage" --config "$work/dev.json" --version
expect tok "$usage" --versions
expect tok "$usage" --config "$work/dev.json" "$(printf 'x\377')"
expect tok invalid_start_mode --config "$work/dev.json" --start resume
expect tok missing_config_path --start user --config
expect tok missing_probe_duration --config "$work/dev.json" --probe-seconds
expect tok invalid_probe_duration --config "$work/dev.json" --probe-seconds 121
expect tok config_unreadable --config "$work/missing.json"
expect tok config_too_large --config "$work/big.json"
expect tok invalid_config --config "$work/extra.json"
expect tok probe_duration_requires_probe_mode --config "$work/dev.json" --probe-seconds 31
expect tok probe_requires_loopback --config "$work/localhost.json" --transport-probe \
  --allow-loopback-development
expect - device_token_missing --config "$work/dev.json"
expect "$(printf 'tok\377')" device_token_missing --config "$work/dev.json"
expect "tok en" invalid_device_token --config "$work/dev.json"
expect tok invalid_identity --config "$work/badid.json"
# Nothing was written anywhere: the checks come before every folder.
[ -z "$(find "$work" -name Vaxo2)" ] || fail "a data folder was made"
exit $status
