#!/bin/sh
# The shell's side of the files it shares with the device agent, against real counterparts: a
# Node script using only Node's crypto opens the input drafts written here, flock(1) holds the
# capture lock and the remote-control configuration lock from another process, and the agent's
# own readers (hotkeys load, capture-held) and sealer (seal) meet what the shell saves and opens.
# The key store lives in a private XDG_DATA_HOME.
set -u
devlink=$1
peers=$(cd "$(dirname "$0")/../../../peers" && pwd)
. "$(dirname "$0")/../lib/common.sh"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"

outcome() {  # outcome COMMAND...: its output, a space and its exit status
  out=$("$@")
  rc=$?
  printf '%s %s' "$out" "$rc"
}

# --- input drafts -----------------------------------------------------------------------------
profile="$work/profile"
mkdir -m 700 "$profile"
endpoint="https://service.example/v1"
device="dev/1"
draft() {  # draft save|load [ENDPOINT]
  "$devlink" draft "$1" --profile "$profile" --endpoint "${2:-$endpoint}" --device "$device"
}
node_opens() { node "$peers/draft-open.mjs" "$XDG_DATA_HOME/kesu-keychain" "$profile" "$endpoint" "$device"; }

check "no draft yet" "none 0" "$(outcome draft load)"
check "save" "true 0" "$(printf 你好 | outcome draft save)"
check "load" "你好 0" "$(outcome draft load)"
check "drafts folder mode" 700 "$(stat -c %a "$profile/private-drafts")"
files=$(ls -A "$profile/private-drafts")
case "$files" in
  draft-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].enc) ;;
  *) echo "one draft file expected, found: $files"; status=1 ;;
esac
file="$profile/private-drafts/$files"
check "draft file mode" 600 "$(stat -c %a "$file")"
check "Node opens the draft" "你好" "$(node_opens)"

chmod 750 "$profile/private-drafts"
check "folder 0750" "draft_security_unavailable 1" "$(outcome draft load)"
check "folder 0750, save" "draft_security_unavailable 1" "$(printf x | outcome draft save)"
chmod 700 "$profile/private-drafts"
mv "$file" "$work/real.enc"
ln -s "$work/real.enc" "$file"
check "linked draft file" "draft_security_unavailable 1" "$(outcome draft load)"
rm "$file"
mv "$work/real.enc" "$file"

head -c 1048576 /dev/zero | tr '\0' a > "$work/largest"
check "1,048,576 bytes" "true" "$(draft save < "$work/largest")"
node_opens > "$work/opened"
cmp -s "$work/largest" "$work/opened" || { echo "Node opens the largest draft differently"; status=1; }
cp "$work/largest" "$work/over"
printf a >> "$work/over"
check "one byte more" "true false" "$(draft save < "$work/largest") $(draft save < "$work/over")"
long=$(head -c 16385 /dev/zero | tr '\0' e)
check "endpoint of 16,385 bytes" "draft_unavailable 1" "$(outcome draft load "$long")"
check "the previous draft stays" "1048576" "$(draft load | head -c 1048576 | tr -d '\n' | wc -c)"

# --- capture lock -----------------------------------------------------------------------------
hk="$work/hotkeys"
mkdir "$hk"
lock="$hk/hotkeys-capture.lock"
mkfifo "$work/release"
flock -n "$lock" sh -c 'echo > "$1"; read x < "$2"' sh "$work/held" "$work/release" &
holder=$!
while [ ! -s "$work/held" ]; do sleep 0.01; done
# flock holds the lock until the release below: an answer at all shows capture-lock did not wait
# for it; a minute is the room a wait-and-fail would need to show.
out=$(outcome timeout 60 "$devlink" hotkeys capture-lock "$hk" --hold-ms 5000)
check "capture-lock while flock holds it" "Resource temporarily unavailable (os error 11) 1" "$out"
check "the agent sees it held" true "$("$devlink" hotkeys capture-held "$hk")"
echo go > "$work/release"
wait $holder

check "capture-lock after the release" "locked 0" "$(outcome "$devlink" hotkeys capture-lock "$hk" --hold-ms 0)"
[ -e "$lock" ] && { echo "the released lock file must be gone"; status=1; }

# devlink holds the lock until its standard input ends, when the script is done looking.
mkfifo "$work/taker.in"
"$devlink" hotkeys capture-lock "$hk" --hold-stdin < "$work/taker.in" > "$work/lock.out" &
taker=$!
exec 5> "$work/taker.in"
while [ ! -s "$work/lock.out" ] && kill -0 $taker 2>/dev/null; do sleep 0.01; done
check "held by devlink" "locked" "$(cat "$work/lock.out")"
check "the agent sees devlink hold it" true "$("$devlink" hotkeys capture-held "$hk")"
printf other > "$work/other.lock"
mv "$work/other.lock" "$lock"
exec 5>&-
wait $taker
check "a file moved into its place stays" other "$(cat "$lock" 2>&1)"
rm -f "$lock"
check "a folder link" "hotkeys directory must be a regular directory 1" \
  "$(ln -s "$hk" "$work/hk-link"; outcome "$devlink" hotkeys capture-lock "$work/hk-link" --hold-ms 0)"

# --- hotkey settings and status ---------------------------------------------------------------
settings='{"revision":7,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"P"},"stop":{"enabled":false,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Escape"},"orb_background":{"enabled":true,"ctrl":true,"alt":false,"shift":true,"win":false,"key":"F9"}}'
check "save" " 0" "$(printf '%s' "$settings" | outcome "$devlink" hotkeys save "$hk")"
check "the agent loads the same settings" "$settings" "$("$devlink" hotkeys load "$hk")"
printf '%s' "$settings" | "$devlink" decode shell:hotkeys --written > "$work/written"
printf '\n' > "$work/newline"
cat "$hk/hotkeys.json" "$work/newline" | cmp -s - "$work/written" || { echo "hotkeys.json is not the written text"; status=1; }
cp "$hk/hotkeys.json" "$work/before"
unknown=$(printf '%s' "$settings" | sed 's/"F9"/"Enter"/')
check "unknown key" "unknown_key 1" "$(printf '%s' "$unknown" | outcome "$devlink" hotkeys save "$hk")"
cmp -s "$hk/hotkeys.json" "$work/before" || { echo "a refused save changed hotkeys.json"; status=1; }
check "no temporary file left" "hotkeys.json" "$(ls -A "$hk")"

check "no status" none "$("$devlink" hotkeys status "$hk")"
state='{"revision":3,"pause":{"disabled":null},"stop":"registered"}'
printf '%s' "$state" > "$hk/hotkeys-status.json"
check "status" '{"revision":3,"pause":"disabled","stop":"registered","orb_background":null}' \
  "$("$devlink" hotkeys status "$hk")"
{ printf '%s' "$state"; head -c $((4097 - ${#state})) /dev/zero | tr '\0' ' '; } > "$hk/hotkeys-status.json"
check "4,097 bytes" "4097 none" "$(wc -c < "$hk/hotkeys-status.json") $("$devlink" hotkeys status "$hk")"
"$devlink" hotkeys save-status "$hk" 7 registered unavailable
check "the agent's status" '{"revision":7,"pause":"registered","stop":"unavailable","orb_background":null}' \
  "$("$devlink" hotkeys status "$hk")"

# --- pair ticket and status -------------------------------------------------------------------
head -c 32 /dev/urandom > "$work/K"
head -c 32 /dev/urandom > "$work/K2"
printf '%s' '{"session_id":"sess-1","pair_url_fragment":"v=1&t=sess-1&k=TOPSECRET","device_slug":"desk-one","expires_at_ms":1700000000000,"created_at_ms":1699999999000,"revocation_epoch":2}' > "$work/ticket.json"
"$devlink" seal --key-file "$work/K" --label vaxo.remote-control.ticket.v1 "$work/ticket.json" "$work/ticket.sealed"
shown='{"session_id":"sess-1","pair_url_fragment":"<redacted>","device_slug":"desk-one","expires_at_ms":1700000000000,"created_at_ms":1699999999000,"revocation_epoch":2}'
check "ticket" "$shown 0" "$(outcome "$devlink" pair-ticket --key-file "$work/K" "$work/ticket.sealed")"
check "another key" "sealed remote state operation failed: sealed_decrypt_failed 1" \
  "$(outcome "$devlink" pair-ticket --key-file "$work/K2" "$work/ticket.sealed")"
head -c 35 "$work/ticket.sealed" > "$work/short"
check "35 bytes" "sealed remote state operation failed: sealed_envelope_invalid 1" \
  "$(outcome "$devlink" pair-ticket --key-file "$work/K" "$work/short")"
mkdir -p "$work/empty"
check "empty key store" "sealed remote state operation failed: keychain_key_missing 1" \
  "$(outcome env XDG_DATA_HOME="$work/empty" "$devlink" pair-ticket "$work/ticket.sealed")"
check "no item created" "" "$(ls -A "$work/empty")"
"$devlink" seal --keychain remote-control --label vaxo.remote-control.ticket.v1 "$work/ticket.json" "$work/store.sealed"
check "the key store's key" "$shown" "$("$devlink" pair-ticket "$work/store.sealed")"
case "$("$devlink" pair-ticket --key-file "$work/K" "$work/ticket.sealed" 2>&1)" in
  *TOPSECRET*) echo "the pairing fragment was printed"; status=1 ;;
esac

base='"plugin_installed":true,"enabled":false,"relay_state":"idle","revocation_epoch":1,"updated_at_ms":5'
check "status without peers" '{"plugin_installed":true,"enabled":false,"connected_peers":[],"pending_sas":null,"relay_state":"idle","revocation_epoch":1,"updated_at_ms":5}' \
  "$(printf '{%s}' "$base" | "$devlink" decode shell:remote-control-status)"
out=$(printf '{%s,"peers":[]}' "$base" | "$devlink" decode shell:remote-control-status)
check "an eighth key" "1" "$?"
case "$out" in
  "refused: unknown field \`peers\`"*) ;;
  *) echo "an eighth key: $out"; status=1 ;;
esac

# --- revoking every peer under the configuration lock -------------------------------------------
rp="$work/remote"
mkdir "$rp"
echo tok | "$devlink" remote-config "$rp" dev-1 record-peer p1 Phone task_dispatcher s1 > /dev/null
"$devlink" remote-config "$rp" dev-1 decide s2 approve > /dev/null
"$devlink" remote-config "$rp" dev-1 epoch > /dev/null
"$devlink" remote-config "$rp" dev-1 show > "$work/before.txt"
grep -q '"revocation_epoch": 1,' "$work/before.txt" || { echo "epoch 1 expected"; status=1; }
rm -f "$work/held"
flock "$rp/remote-control.config.lock" sh -c 'echo > "$1"; sleep 1; echo released >> "$2"' sh \
  "$work/held" "$work/order" &
holder=$!
while [ ! -s "$work/held" ]; do sleep 0.01; done
"$devlink" remote-config "$rp" dev-1 revoke-all > /dev/null
check "revoke-all" 0 $?
echo revoked >> "$work/order"
wait $holder
check "revoke-all finished after the release" "released revoked" "$(cat "$work/order" | tr '\n' ' ' | sed 's/ $//')"
after=$("$devlink" remote-config "$rp" dev-1 show)
printf '%s\n' "$after" | grep -q '"revocation_epoch": 2,' || { echo "epoch 2 expected: $after"; status=1; }
printf '%s\n' "$after" | grep -q '"paired_peers": \[\],' || { echo "no peers expected: $after"; status=1; }
printf '%s\n' "$after" | grep -q '"sas_decisions": \[\],' || { echo "no decisions expected: $after"; status=1; }
kept='"enabled"\|"device_slug"\|"require_sas_for_new_peer"\|"default_tier"\|"pair_request_nonce"'
check "the rest kept" "$(grep "$kept" "$work/before.txt")" "$(printf '%s\n' "$after" | grep "$kept")"

exit $status

