#!/bin/sh
# devlink's remote-control commands against real counterparts: djpeg reads every frame written,
# flock(1) holds the configuration lock, and twenty devlink processes race twenty others over the
# sealed configuration. The key store lives in a private XDG_DATA_HOME.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"

contains() {  # contains NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) ;;
    *) printf '%s: "%s" not in\n%s\n' "$1" "$2" "$3"; status=1 ;;
  esac
}
rgba() {  # rgba FILE W H: random pixels
  head -c $(($2 * $3 * 4)) /dev/urandom > "$1"
}
json_value() {  # json_value KEY JSON: a number member of a flat object
  printf '%s' "$2" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}

# --- remote-frame ---------------------------------------------------------------------------
rgba "$work/big.rgba" 2560 1440
out=$("$devlink" remote-frame --size 2560x1440 --revision 7 "$work/big.rgba" "$work/f.jpg")
check "frame status" 0 $?
contains "frame message" '{"type":"frame_jpeg","revision":7,"width":1280,"height":720,"captured_at_ms":' "$out"
jpeg_bytes=$(wc -c < "$work/f.jpg")
check "jpeg_b64 is the Base64 length" $(( (jpeg_bytes + 2) / 3 * 4 )) "$(json_value jpeg_b64 "$out")"
verbose=$(djpeg -verbose "$work/f.jpg" 2>&1 >/dev/null)
contains "djpeg size" "width=1280, height=720" "$verbose"
contains "djpeg 4:2:0" "Component 1: 2hx2v" "$verbose"

rgba "$work/narrow.rgba" 1281 1
out=$("$devlink" remote-frame --size 1281x1 "$work/narrow.rgba" "$work/n.jpg")
contains "1281x1" '"revision":0,"width":1280,"height":1,' "$out"
contains "djpeg 1280x1" "width=1280, height=1" "$(djpeg -verbose "$work/n.jpg" 2>&1 >/dev/null)"

rgba "$work/fit.rgba" 1280 800
out=$("$devlink" remote-frame --size 1280x800 "$work/fit.rgba" "$work/u.jpg")
contains "1280x800 unscaled" '"width":1280,"height":800,' "$out"
contains "djpeg 1280x800" "width=1280, height=800" "$(djpeg -verbose "$work/u.jpg" 2>&1 >/dev/null)"

head -c 100 "$work/fit.rgba" > "$work/short.rgba"
out=$("$devlink" remote-frame --size 1280x800 "$work/short.rgba" "$work/s.jpg" 2>&1)
check "short buffer" "devlink: frame_rgba_invalid 1" "$out $?"
[ -e "$work/s.jpg" ] && { echo "a refused frame must write nothing"; status=1; }

# --- remote-gate ----------------------------------------------------------------------------
gate() {  # gate NAME EXPECTED MANIFEST
  rm -rf "$work/plugins"
  mkdir -p "$work/plugins/vaxo.remote-control"
  printf '%s' "$3" > "$work/plugins/vaxo.remote-control/vaxo-plugin.json"
  check "gate: $1" "$2" "$("$devlink" remote-gate "$work/plugins")"
}
rc='"id":"vaxo.remote-control","kind":"remote_control"'
mode='"remote_control":{"mode":"builtin_e2e_v1"}'
gate "the plugin" true "{\"schema\":1,$rc,$mode}"
gate "extra name and version" true "{\"name\":\"Remote\",\"version\":\"1.0.0\",\"schema\":1,$rc,$mode}"
gate "schema 2" false "{\"schema\":2,$rc,$mode}"
gate 'schema "1"' false "{\"schema\":\"1\",$rc,$mode}"
gate "no remote_control" false "{\"schema\":1,$rc}"
gate "another mode" false "{\"schema\":1,$rc,\"remote_control\":{\"mode\":\"relay_v2\"}}"
gate "repeated member" false "{\"schema\":1,\"schema\":1,$rc,$mode}"
big=$(printf "{\"schema\":1,$rc,$mode}%65537s" '' | head -c 65537)
gate "65,537 bytes" false "$big"
gate "65,536 bytes" true "$(printf '%s' "$big" | head -c 65536)"
rm -rf "$work/plugins"
check "gate: no plugin folder" false "$("$devlink" remote-gate "$work/plugins")"

# --- remote-config: files that read as the default ------------------------------------------
device=dev-1
slug=$("$devlink" slug $device)
profile="$work/profile"
mkdir -p "$profile"
config="$profile/remote-control.config.sealed"
show() { "$devlink" remote-config "$profile" $device show; }
default_shown=$(show)
contains "default slug" "\"device_slug\": \"$slug\"" "$default_shown"
contains "default off" '"enabled": false' "$default_shown"

head -c 262145 /dev/zero > "$config"
check "262,145 bytes shows the default" "$default_shown" "$(show)"
cp "$config" "$work/before"
out=$(echo tok | "$devlink" remote-config "$profile" $device record-peer p1 Phone task_dispatcher s1 2>&1)
check "no edit over an oversized file" "devlink: config_unusable 1" "$out $?"
cmp -s "$config" "$work/before" || { echo "the oversized file must stay byte for byte"; status=1; }

rm "$config"
"$devlink" remote-config "$profile" $device enable > /dev/null || status=1
mv "$config" "$work/sealed"
ln -s "$work/sealed" "$config"
check "a link shows the default" "$default_shown" "$(show)"
out=$("$devlink" remote-config "$profile" $device pair 2>&1)
check "a link target" "devlink: refused_symlink_target 1" "$out $?"
check "the link stays" "$work/sealed" "$(readlink "$config")"
rm "$config"
mv "$work/sealed" "$config"
contains "enabled again" '"enabled": true' "$(show)"

# Under another key store the file was sealed with another key.
cp "$config" "$work/before"
mkdir -p "$work/other" "$work/other-profile"
XDG_DATA_HOME="$work/other" "$devlink" remote-config "$work/other-profile" $device enable > /dev/null
check "another key shows the default" "$default_shown" \
  "$(XDG_DATA_HOME="$work/other" "$devlink" remote-config "$profile" $device show)"
out=$(echo tok | XDG_DATA_HOME="$work/other" "$devlink" remote-config "$profile" $device \
  record-peer p1 Phone task_dispatcher s1 2>&1)
check "the agent's record onto another key's file" "devlink: config_unusable 1" "$out $?"
cmp -s "$config" "$work/before" || { echo "another key's file must stay byte for byte"; status=1; }

# --- remote-config: edits -------------------------------------------------------------------
rm -f "$config"
i=0
while [ $i -lt 33 ]; do
  echo "token-$i" | "$devlink" remote-config "$profile" $device record-peer "peer-$i" "Phone $i" \
    read_only_supervisor "s$i" > /dev/null || status=1
  i=$((i + 1))
done
shown=$(show)
check "32 peers kept" 32 "$(printf '%s\n' "$shown" | grep -c '"peer_id"')"
case "$shown" in *'"peer-0"'*) echo "the oldest peer must be gone"; status=1 ;; esac
contains "the newest kept" '"peer_id": "peer-32"' "$shown"
contains "digest cut to 8 digits" "\"paired_token_sha256\": \"$(printf token-32 | sha256sum | cut -c1-8)\"" "$shown"
"$devlink" remote-config "$profile" $device decide s9 approve read_only_supervisor --peer peer-9 > /dev/null
"$devlink" remote-config "$profile" $device decide s8 reject > /dev/null
shown=$(show)
contains "decision" '"session_id": "s9",
      "peer_id": "peer-9",
      "action": "approve",
      "tier": "read_only_supervisor",' "$shown"
contains "rejection with the default tier" '"session_id": "s8",
      "peer_id": "",
      "action": "reject",
      "tier": "task_dispatcher",' "$shown"
"$devlink" remote-config "$profile" $device forget-decision s9 > /dev/null
"$devlink" remote-config "$profile" $device remove-peer peer-32 > /dev/null
"$devlink" remote-config "$profile" $device epoch > /dev/null
shown=$(show)
case "$shown" in *'"s9"'*|*'"peer-32"'*) echo "forget-decision and remove-peer must remove"; status=1 ;; esac
contains "epoch raised" '"revocation_epoch": 1,' "$shown"
out=$("$devlink" remote-config "$profile" $device decide s1 maybe 2>&1)
check "bad decision" 2 $?

# --- the lock against flock(1) ----------------------------------------------------------------
lock="$profile/remote-control.config.lock"
rm -f "$config"
hold() {  # hold SECONDS: flock(1) holds the lock; returns once it has it
  rm -f "$work/held"
  flock "$lock" sh -c "touch '$work/held'; sleep $1" &
  holder=$!
  while [ ! -e "$work/held" ]; do sleep 0.01; done
}

hold 1
start=$(now_ms)
out=$("$devlink" remote-config "$profile" $device pair)
check "pair after the release" 0 $?
elapsed=$(( $(now_ms) - start ))
[ $elapsed -ge 800 ] || { echo "pair finished after ${elapsed} ms, before the lock was released"; status=1; }
contains "nonce 1" '"pair_request_nonce": 1' "$out"
wait $holder

# Held longer than the 2 s the lock is waited for (6 s, so that a slow start of devlink on a
# loaded machine still meets the holder).
hold 6
start=$(now_ms)
out=$("$devlink" remote-config "$profile" $device pair 2>&1)
check "lock held past the wait" "devlink: config_lock_timeout 1" "$out $?"
elapsed=$(( $(now_ms) - start ))
[ $elapsed -ge 1900 ] && [ $elapsed -lt 6000 ] || { echo "gave up after ${elapsed} ms"; status=1; }
wait $holder
contains "nothing saved while held" '"pair_request_nonce": 1' "$(show)"

# --- twenty shell edits beside twenty agent records ----------------------------------------------
# Forty sanitizer-built processes starting at once on two cores hold the lock in turn for far
# longer than a real edit: they wait up to 60 s, as the point here is that no edit is lost.
rm -f "$config"
wait_ms="--lock-wait-ms 60000"
"$devlink" remote-config "$profile" $device enable > /dev/null  # the key exists before the race
racers=""
i=0
while [ $i -lt 20 ]; do
  "$devlink" remote-config "$profile" $device pair $wait_ms > /dev/null 2>"$work/pair-$i.err" &
  racers="$racers $!"
  echo "race-token-$i" | "$devlink" remote-config "$profile" $device record-peer "racer-$i" \
    "Racer $i" task_dispatcher "race-$i" $wait_ms > /dev/null 2>"$work/peer-$i.err" &
  racers="$racers $!"
  i=$((i + 1))
done
failed=0
for p in $racers; do wait "$p" || failed=$((failed + 1)); done
check "every racer saved" 0 $failed
[ $failed -eq 0 ] || cat "$work"/*.err
shown=$(show)
contains "nonce 20" '"pair_request_nonce": 20' "$shown"
check "twenty peers kept" 20 "$(printf '%s\n' "$shown" | grep -c '"peer_id": "racer-')"
contains "still enabled" '"enabled": true' "$shown"
check "nothing left behind" "remote-control.config.lock remote-control.config.sealed" \
  "$(ls -A "$profile" | tr '\n' ' ' | sed 's/ $//')"

exit $status
