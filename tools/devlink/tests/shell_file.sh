#!/bin/sh
# devlink shell-file: the shell's settings files read and written as the shell does, end to end
# on real files: configuration codes, window position, the plugin store's settings, the update
# notice and the speech verification cache.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

expect() {  # expect WHAT EXPECTED_OUTPUT EXPECTED_EXIT -- COMMAND...
  what=$1 want=$2 want_rc=$3
  shift 4
  out=$("$@")
  rc=$?
  if [ "$out" != "$want" ] || [ "$rc" != "$want_rc" ]; then
    printf '%s\n' "$what: got '$out' (exit $rc), want '$want' (exit $want_rc)"
    status=1
  fi
}

pad() {  # pad FILE SIZE TEXT: TEXT followed by spaces up to SIZE bytes
  printf '%s' "$3" > "$1"
  n=$(($2 - ${#3}))
  [ $n -gt 0 ] && head -c $n /dev/zero | tr '\0' ' ' >> "$1"
  return 0
}

# Configuration: each refusal is the code of its step.
ok='{"endpoint":"https://h.example/","device_id":"d1","first_enrollment":false,"identity_issuer":null,"identity_account_base":null}'
pad "$work/c1" 16384 '{"endpoint":"https://h.example/","device_id":"d1"}'
pad "$work/c2" 16385 '{"endpoint":"https://h.example/","device_id":"d1"}'
expect "16,384 bytes" "$ok" 0 -- "$devlink" shell-file config "$work/c1"
expect "16,385 bytes" invalid_config 1 -- "$devlink" shell-file config "$work/c2"
printf '{"endpoint":"https://h/","device_id":"d1","tenant_id":"t"}' > "$work/c3"
expect "a sixth key" invalid_config 1 -- "$devlink" shell-file config "$work/c3"
printf '{"endpoint":"http://127.0.0.1:8080","device_id":"d1"}' > "$work/c4"
expect "loopback http without the option" tls_required 1 -- "$devlink" shell-file config "$work/c4"
expect "loopback http with the option" \
  '{"endpoint":"http://127.0.0.1:8080","device_id":"d1","first_enrollment":false,"identity_issuer":null,"identity_account_base":null}' 0 \
  -- "$devlink" shell-file config --allow-loopback-development "$work/c4"
printf '{"endpoint":"http://localhost","device_id":"d1"}' > "$work/c5"
expect "localhost" tls_required 1 -- "$devlink" shell-file config --allow-loopback-development "$work/c5"
printf '{"endpoint":"https://h/","device_id":"%s"}' "$(head -c 129 /dev/zero | tr '\0' a)" > "$work/c6"
expect "a 129-byte device id" invalid_device_id 1 -- "$devlink" shell-file config "$work/c6"
printf '{"endpoint":"https://h/?q","device_id":"d1"}' > "$work/c7"
expect "a query" invalid_endpoint 1 -- "$devlink" shell-file config "$work/c7"
expect "a missing file" config_unavailable 1 -- "$devlink" shell-file config "$work/absent"
expect "no path" missing_config 1 -- "$devlink" shell-file config

# Window position.
mkdir "$work/profile"
position() {  # position TEXT EXPECTED
  printf '%s' "$1" > "$work/profile/window-position.json"
  expect "position $1" "$2" 0 -- "$devlink" shell-file window-position "$work/profile"
}
position '{"x": -1200, "y": 340}' '-1200 340'
position '{"x":1,"y":2,"w":3}' '1 2'
position '[5, 6]' '5 6'
position '{"x": 10.5, "y": 0}' none
pad "$work/profile/window-position.json" 1024 '{"x":1,"y":2}'
expect "a 1,024-byte position" none 0 -- "$devlink" shell-file window-position "$work/profile"
expect "position text" '{"x":101,"y":-21}' 0 -- "$devlink" shell-file window-position --text 100.5 -20.5

# The plugin choice: the seven-line default, a valid file too long to read, a save too long to
# be read back.
mkdir "$work/plugins"
"$devlink" shell-file choice load "$work/plugins" > "$work/out"
printf '{\n  "companion": null,\n  "theme": null,\n  "builtin_theme": null,\n  "voice": true,\n  "step_aside": true\n}\n' > "$work/want"
cmp -s "$work/out" "$work/want" || { echo "the default choice is not the seven lines"; status=1; }
pad "$work/plugins/plugins-choice.json" 4097 '{"voice": false}'
"$devlink" shell-file choice load "$work/plugins" > "$work/out"
cmp -s "$work/out" "$work/want" || { echo "a 4,097-byte choice file was read"; status=1; }
cp "$work/plugins/plugins-choice.json" "$work/before"
connectors=$(i=0; while [ $i -lt 400 ]; do printf '"connector-%03d",' $i; i=$((i + 1)); done)
printf '{"connectors":[%s"last"]}' "$connectors" > "$work/big.json"
expect "an oversize choice" plugin_choice_failed 1 -- sh -c "\"$devlink\" shell-file choice save \"$work/plugins\" < \"$work/big.json\""
cmp -s "$work/plugins/plugins-choice.json" "$work/before" || { echo "the refused save changed the file"; status=1; }
printf '{"connectors":["b","a"],"voice":false}' | "$devlink" shell-file choice save "$work/plugins"
expect "the agent reads the connectors" '{"connectors":["b","a"]}' 0 -- sh -c "\"$devlink\" decode choice < \"$work/plugins/plugins-choice.json\""
expect "a refused record" 'refused: unknown field `x`, expected one of `companion`, `theme`, `builtin_theme`, `voice`, `step_aside`, `connectors`, `start_page`, `default_companion_uninstalled`, `companion_initialized`, `uninstalled_official_companions` at line 1 column 4' 1 \
  -- sh -c "printf '{\"x\":1}' | \"$devlink\" shell-file choice save \"$work/plugins\""

# The surface state and the migrations.
mkdir "$work/s1" "$work/s2"
printf '{}' | "$devlink" shell-file surface-state save "$work/s1"
[ "$(cat "$work/s1/surface-config.json")" = "{}" ] || { echo "the default surface state is not {}"; status=1; }
expect "a bad active id" plugin_id_invalid 1 -- sh -c "printf '{\"active_id\":\"a..b\"}' | \"$devlink\" shell-file surface-state save \"$work/s2\""
[ -z "$(ls -A "$work/s2")" ] || { echo "a refused surface state wrote something"; status=1; }
printf '{"active_id":"Capital","initialized":true}' > "$work/s2/surface-config.json"
expect "a cleaned surface state" '{
  "initialized": true
}' 0 -- "$devlink" shell-file surface-state load "$work/s2"
printf '{"completed":["b","a","b"]}' | "$devlink" shell-file migrations save "$work/s2"
expect "migrations written sorted" '{
  "schema": 1,
  "completed": [
    "a",
    "b"
  ]
}' 0 -- "$devlink" shell-file migrations load "$work/s2"

# The update notice: through the cache folder of the environment, at most 4,096 bytes, no link.
notices="$work/cache/VaxoTernovaUpdateCandidate"
mkdir -p "$notices"
notice='{"schema":"vaxo.client-update-notice.v1","status":"installing","reason":"update_ready","version":"1.2.3","checked_utc":"2024-05-01T08:00:00Z"}'
shown='{"schema":"vaxo.client-update-notice.v1","status":"installing","reason":"update_ready","version":"1.2.3","update_text":null,"checked_utc":"2024-05-01T08:00:00Z"}'
expect "no notice" none 0 -- env XDG_CACHE_HOME="$work/cache" "$devlink" shell-file update-notice
pad "$notices/update-status.json" 4096 "$notice"
expect "a 4,096-byte notice" "$shown" 0 -- env XDG_CACHE_HOME="$work/cache" "$devlink" shell-file update-notice
expect "through HOME" "$shown" 0 -- env -u XDG_CACHE_HOME HOME="$work/home" sh -c "mkdir -p \"$work/home/.cache\" && ln -sfn \"$work/cache/VaxoTernovaUpdateCandidate\" \"$work/home/.cache/\" && \"$devlink\" shell-file update-notice"
pad "$notices/update-status.json" 4097 "$notice"
expect "a 4,097-byte notice" none 0 -- env XDG_CACHE_HOME="$work/cache" "$devlink" shell-file update-notice
pad "$work/notice.json" 0 "$notice"
rm "$notices/update-status.json"
ln -s "$work/notice.json" "$notices/update-status.json"
expect "a linked notice" none 0 -- env XDG_CACHE_HOME="$work/cache" "$devlink" shell-file update-notice
expect "an empty object" 'refused: missing field `schema` at line 1 column 2' 1 -- sh -c "echo '{}' | \"$devlink\" decode shell:remote-update-notice"

# The speech cache: 300 entries keep the 256 greatest paths on one line; a link is never
# written through.
entries=$(i=0; while [ $i -lt 300 ]; do printf '"/assets/%03d":{"bytes":%d,"mtime_secs":1,"mtime_nanos":2,"sha256":"ab"},' $i $i; i=$((i + 1)); done)
printf '{%s"/assets/000":{"bytes":0,"mtime_secs":1,"mtime_nanos":2,"sha256":"ab"}}' "$entries" > "$work/entries.json"
cache="$work/data/Vaxo2/speech-verify-cache.json"
"$devlink" shell-file speech-cache save "$cache" < "$work/entries.json"
[ "$(wc -l < "$cache")" -eq 0 ] || { echo "the cache is not one line"; status=1; }
[ "$(grep -o '"/assets/[0-9]*"' "$cache" | wc -l)" -eq 256 ] || { echo "the cache does not hold 256 entries"; status=1; }
grep -q '^{"schema":"vaxo.speech-verify-cache.v1","entries":{"/assets/044":{"bytes":44,' "$cache" || { echo "the smallest kept path is not /assets/044"; status=1; }
grep -q '"/assets/299":{"bytes":299,"mtime_secs":1,"mtime_nanos":2,"sha256":"ab"}}}$' "$cache" || { echo "the greatest path is not last"; status=1; }
expect "the cache as loaded" "$(cat "$cache")" 0 -- "$devlink" shell-file speech-cache load "$cache"
printf 'target' > "$work/target"
ln -s "$work/target" "$work/linked-cache.json"
expect "a linked cache" '{"schema":"vaxo.speech-verify-cache.v1","entries":{}}' 0 -- "$devlink" shell-file speech-cache load "$work/linked-cache.json"
"$devlink" shell-file speech-cache save "$work/linked-cache.json" < "$work/entries.json"
[ "$(cat "$work/target")" = target ] || { echo "the cache was written through a link"; status=1; }

# Modes never written offer no --written.
for mode in config remote-update-notice asset; do
  printf '{}' | "$devlink" decode shell:$mode --written >/dev/null 2>&1
  rc=$?
  [ $rc -eq 2 ] || { echo "decode shell:$mode --written: exit $rc, want 2"; status=1; }
done
exit $status
