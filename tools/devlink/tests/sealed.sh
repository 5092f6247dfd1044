#!/bin/sh
# devlink seal and unseal: envelopes of plaintext + 36 bytes that open only with the same key and
# label, the reason code and exit status 1 on a failed opening, and no output file on failure.
set -u
devlink=$1
status=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    status=1
  fi
}
size() { wc -c <"$1" | tr -d ' '; }

head -c 32 /dev/urandom >"$dir/key"
head -c 32 /dev/urandom >"$dir/other-key"
head -c 31 /dev/urandom >"$dir/short-key"
printf 'a private record' >"$dir/in"
: >"$dir/empty"

"$devlink" seal --key-file "$dir/key" --label vaxo.test.v1 "$dir/in" "$dir/env"
check "seal status" 0 $?
check "envelope size" 52 "$(size "$dir/env")"
check "magic" VAXOENC1 "$(head -c 8 "$dir/env")"
"$devlink" unseal --label vaxo.test.v1 --key-file "$dir/key" "$dir/env" "$dir/out"
check "unseal status" 0 $?
check "plaintext" "a private record" "$(cat "$dir/out")"

"$devlink" seal --key-file "$dir/key" --label vaxo.test.v1 "$dir/empty" "$dir/env-empty"
check "empty plaintext envelope" 36 "$(size "$dir/env-empty")"
"$devlink" unseal --key-file "$dir/key" --label vaxo.test.v1 "$dir/env-empty" "$dir/out-empty"
check "empty plaintext opens" "0 0" "$? $(size "$dir/out-empty")"

head -c 35 "$dir/env" >"$dir/env-35"
refuse() {  # refuse NAME CODE KEY LABEL ENVELOPE
  "$devlink" unseal --key-file "$3" --label "$4" "$5" "$dir/refused" 2>"$dir/err"
  check "$1 status" 1 $?
  if ! grep -q "$2" "$dir/err"; then
    printf '%s: expected %s, got: %s\n' "$1" "$2" "$(cat "$dir/err")"; status=1
  fi
  if [ -e "$dir/refused" ]; then
    echo "$1: an output file was written"; status=1
  fi
}
refuse "another label" sealed_decrypt_failed "$dir/key" vaxo.test.v2 "$dir/env"
refuse "another key" sealed_decrypt_failed "$dir/other-key" vaxo.test.v1 "$dir/env"
refuse "35 bytes" sealed_envelope_invalid "$dir/key" vaxo.test.v1 "$dir/env-35"

for args in "--key-file $dir/short-key --label l $dir/in $dir/x" \
            "--key-file $dir/key $dir/in $dir/x" "--key-file $dir/key --label l $dir/in"; do
  # shellcheck disable=SC2086
  if "$devlink" seal $args 2>"$dir/err"; then
    echo "seal $args must fail"; status=1
  elif [ ! -s "$dir/err" ]; then
    echo "seal $args must say why"; status=1
  fi
done
# An input that is not a regular file is refused, and nothing is written.
"$devlink" seal --key-file "$dir/key" --label l "$dir" "$dir/from-folder" 2>"$dir/err"
check "folder input status" 1 $?
check "folder input message" "devlink: $dir: file_not_regular" "$(cat "$dir/err")"
[ -e "$dir/from-folder" ] && { echo "an envelope of a folder was written"; status=1; }
"$devlink" seal --key-file "$dir" --label l "$dir/in" "$dir/x" 2>/dev/null
check "folder key status" 1 $?

# --keychain: the master key from the key store in ${XDG_DATA_HOME:-$HOME/.local/share}.
home="$dir/home"
mkdir "$home"
HOME="$home" XDG_DATA_HOME=relative "$devlink" unseal --keychain drafts --label l "$dir/env" \
  "$dir/kc-out" 2>"$dir/err"
check "unseal without an item status" 1 $?
check "unseal without an item" "devlink: keychain_key_missing" "$(cat "$dir/err")"
check "unseal creates nothing" "" "$(ls -A "$home")"
HOME="$home" XDG_DATA_HOME=relative "$devlink" seal --keychain drafts --label l "$dir/in" "$dir/kc-env"
check "seal with the key store" 0 $?
check "key store folder mode" 700 "$(stat -c %a "$home/.local/share/kesu-keychain")"
check "one item" 1 "$(ls -A "$home/.local/share/kesu-keychain" | wc -l)"
HOME="$home" "$devlink" unseal --keychain drafts --label l "$dir/kc-env" "$dir/kc-out"
check "unseal with the key store" "a private record" "$(cat "$dir/kc-out")"
HOME="$home" "$devlink" unseal --keychain enrollment --label l "$dir/kc-env" "$dir/kc-out2" 2>"$dir/err"
check "another item" "devlink: keychain_key_missing" "$(cat "$dir/err")"
for args in "--keychain drafts --key-file $dir/key --label l $dir/in $dir/x" \
            "--keychain nothing --label l $dir/in $dir/x"; do
  # shellcheck disable=SC2086
  HOME="$home" "$devlink" seal $args 2>/dev/null
  check "seal $args status" 2 $?
done
exit $status
