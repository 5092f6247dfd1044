#!/bin/sh
# devlink seal and unseal: envelopes of plaintext + 36 bytes that open only with the same key and
# label, the reason code and exit status 1 on a failed opening, and no output file on failure.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

size() { wc -c <"$1" | tr -d ' '; }

head -c 32 /dev/urandom >"$work/key"
head -c 32 /dev/urandom >"$work/other-key"
head -c 31 /dev/urandom >"$work/short-key"
printf 'a private record' >"$work/in"
: >"$work/empty"

"$devlink" seal --key-file "$work/key" --label vaxo.test.v1 "$work/in" "$work/env"
check "seal status" 0 $?
check "envelope size" 52 "$(size "$work/env")"
check "magic" VAXOENC1 "$(head -c 8 "$work/env")"
"$devlink" unseal --label vaxo.test.v1 --key-file "$work/key" "$work/env" "$work/out"
check "unseal status" 0 $?
check "plaintext" "a private record" "$(cat "$work/out")"

"$devlink" seal --key-file "$work/key" --label vaxo.test.v1 "$work/empty" "$work/env-empty"
check "empty plaintext envelope" 36 "$(size "$work/env-empty")"
"$devlink" unseal --key-file "$work/key" --label vaxo.test.v1 "$work/env-empty" "$work/out-empty"
check "empty plaintext opens" "0 0" "$? $(size "$work/out-empty")"

head -c 35 "$work/env" >"$work/env-35"
refuse() {  # refuse NAME CODE KEY LABEL ENVELOPE
  "$devlink" unseal --key-file "$3" --label "$4" "$5" "$work/refused" 2>"$work/err"
  check "$1 status" 1 $?
  if ! grep -q "$2" "$work/err"; then
    printf '%s: expected %s, got: %s\n' "$1" "$2" "$(cat "$work/err")"; status=1
  fi
  if [ -e "$work/refused" ]; then
    echo "$1: an output file was written"; status=1
  fi
}
refuse "another label" sealed_decrypt_failed "$work/key" vaxo.test.v2 "$work/env"
refuse "another key" sealed_decrypt_failed "$work/other-key" vaxo.test.v1 "$work/env"
refuse "35 bytes" sealed_envelope_invalid "$work/key" vaxo.test.v1 "$work/env-35"

for args in "--key-file $work/short-key --label l $work/in $work/x" \
            "--key-file $work/key $work/in $work/x" "--key-file $work/key --label l $work/in"; do
  # shellcheck disable=SC2086
  if "$devlink" seal $args 2>"$work/err"; then
    echo "seal $args must fail"; status=1
  elif [ ! -s "$work/err" ]; then
    echo "seal $args must say why"; status=1
  fi
done
# An input that is not a regular file is refused, and nothing is written.
"$devlink" seal --key-file "$work/key" --label l "$work" "$work/from-folder" 2>"$work/err"
check "folder input status" 1 $?
check "folder input message" "devlink: $work: file_not_regular" "$(cat "$work/err")"
[ -e "$work/from-folder" ] && { echo "an envelope of a folder was written"; status=1; }
"$devlink" seal --key-file "$work" --label l "$work/in" "$work/x" 2>/dev/null
check "folder key status" 1 $?

# --keychain: the master key from the key store in ${XDG_DATA_HOME:-$HOME/.local/share}.
home="$work/home"
mkdir "$home"
HOME="$home" XDG_DATA_HOME=relative "$devlink" unseal --keychain drafts --label l "$work/env" \
  "$work/kc-out" 2>"$work/err"
check "unseal without an item status" 1 $?
check "unseal without an item" "devlink: keychain_key_missing" "$(cat "$work/err")"
check "unseal creates nothing" "" "$(ls -A "$home")"
HOME="$home" XDG_DATA_HOME=relative "$devlink" seal --keychain drafts --label l "$work/in" "$work/kc-env"
check "seal with the key store" 0 $?
check "key store folder mode" 700 "$(stat -c %a "$home/.local/share/kesu-keychain")"
check "one item" 1 "$(ls -A "$home/.local/share/kesu-keychain" | wc -l)"
HOME="$home" "$devlink" unseal --keychain drafts --label l "$work/kc-env" "$work/kc-out"
check "unseal with the key store" "a private record" "$(cat "$work/kc-out")"
HOME="$home" "$devlink" unseal --keychain enrollment --label l "$work/kc-env" "$work/kc-out2" 2>"$work/err"
check "another item" "devlink: keychain_key_missing" "$(cat "$work/err")"
for args in "--keychain drafts --key-file $work/key --label l $work/in $work/x" \
            "--keychain nothing --label l $work/in $work/x"; do
  # shellcheck disable=SC2086
  HOME="$home" "$devlink" seal $args 2>/dev/null
  check "seal $args status" 2 $?
done
exit $status
