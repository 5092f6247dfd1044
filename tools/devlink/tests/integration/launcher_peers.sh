#!/bin/sh
# devlink's launcher commands against real counterparts: jq re-reads every JSON file written,
# other processes race the writers, and a shell script stands in for the device agent.
set -u
devlink=$1
command -v jq >/dev/null || { echo "jq is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../lib/common.sh"
trap 'for p in $pids; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
check() {  # check NAME EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: got '$3', wanted '$2'"
}

# --- jq re-reads: the launcher's compact sorted form is jq's -cS form, byte for byte.
printf '{"z":{"b":[1,-2,0.5,true,null],"a":"\\u001f\\"\\\\/é\\u2028"},"tenant_id":"t1","":1}' |
  "$devlink" private json "$work" state.json || fail "private json"
check "state.json as jq writes it" "$(jq -cS . "$work/state.json")" "$(cat "$work/state.json")"
check "private read as jq writes it" "$(jq -cS . "$work/state.json")" \
  "$("$devlink" private read "$work/state.json")"
printf '{"b":"\\t","a":2}' | "$devlink" jsonl-append "$work/log.jsonl"
printf '{"code":"stop_hotkey"}' | "$devlink" jsonl-append "$work/log.jsonl"
check "jsonl lines as jq writes them" "$(jq -cS . "$work/log.jsonl")" "$(cat "$work/log.jsonl")"
"$devlink" notice write "$work/cache" downloading --installed 0.4.32 --offered 0.4.33 >/dev/null
# The notice keeps its member order: jq without -S writes it the same.
check "notice as jq writes it" "$(jq -c . "$work/cache/update-status.json")" \
  "$(cat "$work/cache/update-status.json")"
check "notice members" "schema,status,reason,version,update_text,checked_utc" \
  "$(jq -r 'keys_unsorted | join(",")' "$work/cache/update-status.json")"

# --- a second writer races the target: a reader only ever sees one whole version, a link put
# in place of the target is never written through, nothing temporary is left.
head -c 102400 /dev/zero | tr '\0' a >"$work/a"
head -c 102400 /dev/zero | tr '\0' b >"$work/b"
mkdir "$work/race"
"$devlink" private write "$work/race/target" <"$work/a"
writer() {  # writer SOURCE: rewrites the target 30 times
  i=0
  while [ $i -lt 30 ]; do "$devlink" private write "$work/race/target" <"$1" || exit 1; i=$((i + 1)); done
}
writer "$work/a" & pa=$!
writer "$work/b" & pb=$!
pids="$pa $pb"
torn=0
while kill -0 "$pa" 2>/dev/null || kill -0 "$pb" 2>/dev/null; do
  cat "$work/race/target" >"$work/seen"
  cmp -s "$work/seen" "$work/a" || cmp -s "$work/seen" "$work/b" || torn=1
done
wait "$pa" || fail "writer a failed"
wait "$pb" || fail "writer b failed"
check "every read whole" 0 "$torn"
check "only the target left" target "$(ls -A "$work/race")"

printf 'victim' >"$work/victim"
linker() {
  i=0
  while [ $i -lt 120 ]; do ln -sfn "$work/victim" "$work/race/swapped"; rm -f "$work/race/swapped"; i=$((i + 1)); done
}
linker & pl=$!
pids="$pl"
i=0
while [ $i -lt 30 ]; do printf 'written' | "$devlink" private write "$work/race/swapped" 2>/dev/null; i=$((i + 1)); done
wait "$pl"
check "the link's target is never written" victim "$(cat "$work/victim")"
check "no temporary file left" "" "$(ls -A "$work/race" | grep '\.tmp$')"

# Appenders in several processes: every line stays one JSON record.
long=$(head -c 3000 /dev/zero | tr '\0' x)
appender() {
  i=0
  while [ $i -lt 30 ]; do printf '{"code":"%s","n":%d}' "$1$long" $i | "$devlink" jsonl-append "$work/race.jsonl"; i=$((i + 1)); done
}
appender a & p1=$!
appender b & p2=$!
appender c & p3=$!
pids="$p1 $p2 $p3"
wait "$p1" "$p2" "$p3"
check "appended records" 90 "$(jq -c .n "$work/race.jsonl" 2>/dev/null | wc -l)"
check "lines" 90 "$(wc -l <"$work/race.jsonl")"

# --- a script agent: its lines (200 KiB, one of them not UTF-8), arguments and environment.
cat >"$work/agent" <<'AGENT'
#!/bin/sh
dir=$(dirname "$2")
cat "$dir/lines" >&2
echo "args:$*" >&2
env | sort | sed 's/^/env:/' >&2
echo "to standard output"
end=$(cat "$dir/end")
[ "$end" = signal ] && kill -TERM $$
exit "$end"
AGENT
chmod 755 "$work/agent"
mkdir "$work/data"
{
  awk 'BEGIN { for (i = 0; i < 2000; i++) printf "device-agent line %05d ....................................\n", i }'
  printf 'bad \377\376 line\r\n'
  awk 'BEGIN { for (i = 2000; i < 4000; i++) printf "device-agent line %05d ....................................\n", i }'
} >"$work/data/lines"
echo 3 >"$work/data/end"
[ "$(stat -c %s "$work/data/lines")" -gt 204800 ] || fail "the agent's lines are under 200 KiB"

run_agent() {  # run_agent KIND [--development]: the agent's run, as devlink prints it
  printf 'tok-123\n' | KESU_OUTSIDE_VARIABLE=1 HOME="$work/home" timeout 60 \
    "$devlink" spawn-agent --agent "$work/agent" --data-dir "$work/data" --kind "$@"
}
run_agent user >"$work/out" 2>"$work/err"
check "spawn status" 0 $?
check "every valid line handed on" 4000 "$(grep -c '^device-agent line' "$work/out")"
check "the lines in order" "device-agent line 03999 ...................................." \
  "$(grep '^device-agent line' "$work/out" | tail -n 1)"
check "the odd line skipped" 0 "$(grep -c 'bad' "$work/out")"
check "arguments" "args:--config $work/data/device.json --start user" "$(grep '^args:' "$work/out")"
check "HOME" "env:HOME=$work/home" "$(grep '^env:HOME=' "$work/out")"
check "token" "env:KESU_DEVICE_TOKEN=tok-123" "$(grep '^env:KESU_DEVICE_TOKEN=' "$work/out")"
check "no outside variable" "" "$(grep '^env:KESU_OUTSIDE_VARIABLE' "$work/out")"
check "standard output discarded" "" "$(grep 'to standard output' "$work/out")"
check "exit code" "exit 3" "$(tail -n 1 "$work/out")"

echo signal >"$work/data/end"
run_agent automatic --development >"$work/out" 2>"$work/err"
check "development arguments" \
  "args:--config $work/data/device.json --allow-loopback-development --start automatic" \
  "$(grep '^args:' "$work/out")"
check "signal" "signal 15" "$(tail -n 1 "$work/out")"

run_agent Automatic >"$work/out" 2>"$work/err"
check "Automatic status" 1 $?
check "Automatic" "devlink: invalid_device_start_kind" "$(cat "$work/err")"
exit $status
