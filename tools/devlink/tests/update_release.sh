#!/bin/sh
# ctest: integration
# devlink's updater commands on real releases: the built-in policy and policies edited with jq
# over keys made by openssl; envelopes made by tools/peers/make-release.sh (zip, jq, openssl dgst
# signatures) and changed copies of them; archives made by zip and by Python's zipfile, hostile
# ones included, unpacked by bsdtar; the payload check, the target check and the install with
# its exchange and exchange back. Skipped (exit 77) when the build's anchors carry no test
# release keys (a deployment's anchors).
set -u
devlink=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test release keys"
  exit 77
fi
release=$(cd "$(dirname "$0")/../../peers" && pwd)/make-release.sh
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
pin() { sha256sum "$1" | cut -d' ' -f1; }
policy="$anchors/update-policy.json"

# --- the policy -------------------------------------------------------------------------------
expect "built-in policy" 0 "$(jq -cS '.release_keys |= (map({key: .key_id, value: {
    certificate_sha256, exponent: 65537, modulus_bits: 3072}}) | from_entries)
  | del(.schema, .platform)' "$policy")" "$devlink" update-policy
# One byte changed (the final newline dropped, a space added) and the pin kept.
head -c -1 "$policy" >"$work/p1.json"
expect "final newline dropped" 1 update_embedded_policy_changed \
  "$devlink" update-policy --policy "$work/p1.json" --pin "$(pin "$policy")"
sed 's/"enabled": true/"enabled":  true/' "$policy" >"$work/p2.json"
expect "a space added" 1 update_embedded_policy_changed \
  "$devlink" update-policy --policy "$work/p2.json" --pin "$(pin "$policy")"

# Keys made by openssl: the XML key text of a PEM key (public part only).
key_xml() {
  modulus=$(openssl rsa -in "$1" -noout -modulus 2>/dev/null | sed 's/^Modulus=//' |
    basenc --base16 -d | base64 -w0)
  printf '<RSAKeyValue><Modulus>%s</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>' "$modulus"
}
for bits in 3072 2048 1024; do
  openssl genrsa -out "$work/k$bits.pem" "$bits" 2>/dev/null || fail "openssl genrsa $bits"
done
# edited NAME JQ_FILTER [ARGS...]: the policy edited by jq, written with the same layout.
edited() {
  name=$1 filter=$2
  shift 2
  jq --indent 2 "$@" "$filter" "$policy" >"$work/$name.json"
}
check_policy() {  # check_policy NAME WANTED_CODE_OR_JSON_MEMBER
  got=$("$devlink" update-policy --policy "$work/$1.json" --pin "$(pin "$work/$1.json")")
  [ "$got" = "$2" ] || fail "policy $1: got '$got', wanted '$2'"
}
edited k3072 '.release_keys[0].public_key_xml = $x' --arg x "$(key_xml "$work/k3072.pem")"
[ "$("$devlink" update-policy --policy "$work/k3072.json" --pin "$(pin "$work/k3072.json")" |
  jq -r .release_keys.primary.modulus_bits)" = 3072 ] || fail "a new 3,072-bit key"
edited k2048 '.release_keys[1].public_key_xml = $x' --arg x "$(key_xml "$work/k2048.pem")"
check_policy k2048 update_rsa_key_size_invalid
edited k1024 '.release_keys[0].public_key_xml = $x' --arg x "$(key_xml "$work/k1024.pem")"
check_policy k1024 update_rsa_key_size_invalid
edited private '.release_keys[0].public_key_xml |= sub("</RSAKeyValue>"; "<D>AQAB</D></RSAKeyValue>")'
check_policy private update_private_key_in_policy_refused
edited swapped '.release_keys[0].public_key_xml |= (capture("<Modulus>(?<m>[^<]*)</Modulus><Exponent>(?<e>[^<]*)</Exponent>")
  | "<RSAKeyValue><Exponent>\(.e)</Exponent> <Modulus>\(.m)</Modulus></RSAKeyValue>")'
[ "$("$devlink" update-policy --policy "$work/swapped.json" --pin "$(pin "$work/swapped.json")" |
  jq -r .release_keys.primary.modulus_bits)" = 3072 ] || fail "Exponent before Modulus"
edited two-primary '.release_keys[1].key_id = "primary"'
check_policy two-primary update_release_key_ids_invalid
edited fourteen '.extra = 0'
check_policy fourteen update_policy_invalid
edited disabled '.enabled = false | .schema = "other"
  | .manifest_url = "" | .release_origin = "" | .release_path_prefix = "" | del(.native_profile_sha256)'
check_policy disabled "$(jq -cn '{apple_team_id: "", bundle_identifier: "com.vaxo.ternova.candidate",
  enabled: false, enrollment_state_name: "VaxoTernovaClientCandidate", manifest_url: "",
  native_profile_sha256: "", product_variant: "ternova_candidate", release_keys: {},
  release_origin: "", release_path_prefix: "", require_codesign: false}')"
edited disabled-url '.enabled = false | .release_origin = "" | .release_path_prefix = ""
  | .native_profile_sha256 = ""'
check_policy disabled-url update_disabled_policy_must_be_empty
edited port '.release_origin = "https://updates.kesu.test:8443"'
check_policy port update_public_release_origin_required
edited loud '.release_origin = "HTTPS://UPDATES.Kesu.Test:443/"'
[ "$("$devlink" update-policy --policy "$work/loud.json" --pin "$(pin "$work/loud.json")" |
  jq -r .release_origin)" = https://updates.kesu.test ] || fail "a loud origin"
edited query '.manifest_url += "?x=1"'
check_policy query update_origin_or_path_refused
edited team '.require_codesign = true'
check_policy team update_codesign_team_id_required

# --- releases ---------------------------------------------------------------------------------
# make_bundle DIR VERSION: a bundle with the five required files (the login profile the build
# pins) and one more.
make_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources/lang"
  for program in VaxoLauncher kesu-desktop-shell kesu-device-agent; do
    printf '#!/bin/sh\necho %s %s\n' "$program" "$2" >"$1/Contents/MacOS/$program"
    chmod 755 "$1/Contents/MacOS/$program"
  done
  cp "$anchors/native-login.json" "$1/Contents/Resources/native-login.json"
  printf '{"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"%s"}' \
    "$2" >"$1/Contents/Resources/payload-manifest.json"
  printf 'zh %s\n' "$2" >"$1/Contents/Resources/lang/zh.txt"
}
primary="$anchors/update-primary.key" backup="$anchors/update-backup.key"
mkdir -p "$work/r1/new" "$work/r1/out"
make_bundle "$work/r1/new/VAXO.app" 0.5.0
RELEASE_OUT="$work/r1/out" RELEASE_ISSUED=2024-02-29T23:59:60.5+08:00 \
  "$release" "$work/r1/new/VAXO.app" 0.5.0 primary "$primary" || fail "make-release"
envelope="$work/r1/out/manifest.json" payload="$work/r1/out/payload.json"
package="$work/r1/out/VAXO-0.5.0.zip"

expect "a signed manifest" 0 "$(jq -cS --arg e "$(pin "$envelope")" '{envelope_sha256: $e,
  files: (.files | length), issued_utc, key_id: "primary", package_bytes, package_sha256,
  package_url, version}' "$payload")" "$devlink" update-manifest --envelope "$envelope"
# resign NAME JQ_FILTER [KEY_ID KEY]: the payload edited and signed again.
resign() {
  jq -c "$2" "$payload" >"$work/$1.payload.json"
  "$release" sign "$work/$1.payload.json" "${3:-primary}" "${4:-$primary}" >"$work/$1.json"
}
check_manifest() {  # check_manifest NAME WANTED_CODE
  expect "manifest $1" 1 "$2" "$devlink" update-manifest --envelope "$work/$1.json"
}
resign backup-as-primary . primary "$backup"
check_manifest backup-as-primary update_manifest_signature_invalid
resign by-backup . backup "$backup"
[ "$("$devlink" update-manifest --envelope "$work/by-backup.json" | jq -r .key_id)" = backup ] ||
  fail "signed by the backup key"
head -c 383 /dev/urandom | base64 -w0 >"$work/sig383"
jq -c --rawfile s "$work/sig383" '.signature_base64 = $s' "$envelope" >"$work/sig383.json"
check_manifest sig383 update_signature_size_invalid
resign too-big '.package_bytes = 536870913'
check_manifest too-big update_manifest_package_pin_invalid
resign largest '.package_bytes = 536870912'
[ "$("$devlink" update-manifest --envelope "$work/largest.json" | jq -r .package_bytes)" = 536870912 ] ||
  fail "536870912 bytes"
resign private '.files["Contents/Private/x"] = .files["Contents/MacOS/VaxoLauncher"]'
check_manifest private update_payload_name_or_hash_invalid
resign other-profile '.files["Contents/Resources/native-login.json"] = .package_sha256'
check_manifest other-profile update_identity_migration_refused
# A member written twice (a reader keeping the first would see another version).
sed 's/"version": /"version": "0.0.1", "version": /' "$payload" >"$work/repeated.payload.json"
"$release" sign "$work/repeated.payload.json" primary "$primary" >"$work/repeated.json"
check_manifest repeated update_manifest_fields_invalid
resign wrong-key . Primary
check_manifest wrong-key update_manifest_wrong_key

# --- digests and versions ---------------------------------------------------------------------
expect "sha256-file" 0 "$(pin "$package")" "$devlink" sha256-file "$package"
expect "sha256-file of a folder" 1 update_local_file_operation_failed "$devlink" sha256-file "$work"
mkfifo "$work/fifo"
expect "sha256-file of a FIFO" 1 update_local_file_operation_failed "$devlink" sha256-file "$work/fifo"
expect "payload-version" 0 0.5.0 "$devlink" payload-version "$work/r1/new/VAXO.app"
expect "payload-version unknown" 0 none "$devlink" payload-version "$work"

# --- extraction -------------------------------------------------------------------------------
dest="$work/cache/0.5.0-x/extracted"
expect "extract" 0 "$dest/VAXO.app" "$devlink" update-extract "$package" "$dest"
expect "extracted folder mode" 0 700 stat -c %a "$dest"
expect "extracted launcher" 0 "VaxoLauncher 0.5.0" sh "$dest/VAXO.app/Contents/MacOS/VaxoLauncher"
expect "verify the unpacked bundle" 0 ok "$devlink" update-verify "$dest/VAXO.app" --envelope "$envelope"
# A second extraction leaves nothing of the first.
touch "$dest/VAXO.app/Contents/stale" "$dest/left-over"
mkdir -p "$work/r2/new" "$work/r2/out"
make_bundle "$work/r2/new/VAXO.app" 0.5.1
rm "$work/r2/new/VAXO.app/Contents/Resources/lang/zh.txt"
RELEASE_OUT="$work/r2/out" "$release" "$work/r2/new/VAXO.app" 0.5.1 primary "$primary"
expect "extract again" 0 "$dest/VAXO.app" "$devlink" update-extract "$work/r2/out/VAXO-0.5.1.zip" "$dest"
expect "nothing of the first" 0 "$(printf '%s\n' . ./VAXO.app ./VAXO.app/Contents \
  ./VAXO.app/Contents/MacOS ./VAXO.app/Contents/MacOS/VaxoLauncher \
  ./VAXO.app/Contents/MacOS/kesu-desktop-shell ./VAXO.app/Contents/MacOS/kesu-device-agent \
  ./VAXO.app/Contents/Resources ./VAXO.app/Contents/Resources/lang \
  ./VAXO.app/Contents/Resources/native-login.json ./VAXO.app/Contents/Resources/payload-manifest.json)" \
  sh -c "cd '$dest' && find . | LC_ALL=C sort"

# Hostile archives from Python's zipfile: each entry (name, bytes, st_mode).
hostile() {  # hostile NAME PYTHON_LIST
  python3 -c "
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, data, mode in $2:
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = mode << 16
        z.writestr(info, data)
" "$work/$1.zip" || fail "zipfile $1"
}
ok="('VAXO.app/Contents/ok', b'ok', stat.S_IFREG | 0o644)"
mkdir -p "$work/h"
hostile dotdot "[$ok, ('../x', b'evil', stat.S_IFREG | 0o644), ('VAXO.app/../../y', b'evil', stat.S_IFREG | 0o644)]"
expect "an archive with ../x" 1 update_local_file_operation_failed \
  "$devlink" update-extract "$work/dotdot.zip" "$work/h/d/extracted"
expect "nothing outside" 0 extracted ls "$work/h/d"
[ ! -e "$work/h/x" ] && [ ! -e "$work/x" ] && [ ! -e "$work/h/y" ] || fail "../x was written"
hostile absolute "[$ok, ('$work/h/abs', b'evil', stat.S_IFREG | 0o644)]"
"$devlink" update-extract "$work/absolute.zip" "$work/h/a" >/dev/null
[ ! -e "$work/h/abs" ] || fail "an absolute name was written"
hostile link-out "[$ok, ('VAXO.app/Contents/etc', b'/etc', stat.S_IFLNK | 0o777)]"
expect "a link out" 1 update_reparse_refused "$devlink" update-extract "$work/link-out.zip" "$work/h/l"
hostile link-up "[$ok, ('VAXO.app/Contents/up', b'../..', stat.S_IFLNK | 0o777)]"
expect "a link above the bundle" 1 update_reparse_refused \
  "$devlink" update-extract "$work/link-up.zip" "$work/h/l"
hostile link-in "[$ok, ('VAXO.app/Contents/Current', b'../Contents/./ok', stat.S_IFLNK | 0o777)]"
expect "a link inside" 0 "$work/h/l/VAXO.app" "$devlink" update-extract "$work/link-in.zip" "$work/h/l"
hostile through "[$ok, ('VAXO.app/Contents/etc', b'/etc', stat.S_IFLNK | 0o777), ('VAXO.app/Contents/etc/evil', b'x', stat.S_IFREG | 0o644)]"
expect "writing through a link" 1 update_local_file_operation_failed \
  "$devlink" update-extract "$work/through.zip" "$work/h/t"
[ ! -e /etc/evil ] || fail "written through a link into /etc"
if [ "$(id -u)" = 0 ]; then  # only root makes device nodes
  hostile device "[$ok, ('VAXO.app/Contents/dev', b'', stat.S_IFCHR | 0o644)]"
  expect "a device" 1 update_reparse_refused "$devlink" update-extract "$work/device.zip" "$work/h/c"
fi
hostile setuid "[('VAXO.app/Contents/s', b'#!/bin/sh', stat.S_IFREG | 0o4755)]"
"$devlink" update-extract "$work/setuid.zip" "$work/h/s" >/dev/null || fail "setuid archive"
[ "$(stat -c %a "$work/h/s/VAXO.app/Contents/s")" = 755 ] || fail "the set-user-ID bit was kept"
mkdir -p "$work/other/Other.app/Contents"
(cd "$work/other" && zip -qr "$work/other.zip" Other.app)
expect "another top folder" 1 update_installed_payload_mismatch \
  "$devlink" update-extract "$work/other.zip" "$work/h/o"
(cd "$work/r1/new" && tar -cf "$work/bundle.tar" VAXO.app)
expect "not a zip archive" 1 update_local_file_operation_failed \
  "$devlink" update-extract "$work/bundle.tar" "$work/h/tar"

# --- the payload check ------------------------------------------------------------------------
dest="$work/cache/0.5.0-y/extracted"
"$devlink" update-extract "$package" "$dest" >/dev/null
printf 'changed' >>"$dest/VAXO.app/Contents/Resources/lang/zh.txt"
expect "a changed file" 1 update_installed_payload_mismatch \
  "$devlink" update-verify "$dest/VAXO.app" --envelope "$envelope"
"$devlink" update-extract "$package" "$dest" >/dev/null
mv "$dest/VAXO.app/Contents/Resources/lang/zh.txt" "$dest/zh.txt"
ln -s ../../../zh.txt "$dest/VAXO.app/Contents/Resources/lang/zh.txt"
expect "a listed link" 1 update_reparse_refused \
  "$devlink" update-verify "$dest/VAXO.app" --envelope "$envelope"

# --- the target -------------------------------------------------------------------------------
apps="$work/Applications"
mkdir -p "$apps"
make_bundle "$apps/VAXO.app" 0.4.32
expect "target" 0 "$apps/VAXO.app" "$devlink" update-target "$apps/VAXO.app/"
expect "target from the environment" 0 "$apps/VAXO.app" \
  env KESU_UPDATE_TARGET_APP=" $apps/VAXO.app " "$devlink" update-target
expect "no target" 1 update_entrypoint_changed env -u KESU_UPDATE_TARGET_APP "$devlink" update-target
expect "relative target" 1 update_entrypoint_changed sh -c "cd '$work' && '$devlink' update-target Applications/VAXO.app"
ln -s "$apps/VAXO.app" "$work/Link.app"
expect "a linked bundle" 1 update_reparse_refused "$devlink" update-target "$work/Link.app"
ln -s "$apps" "$work/apps-link"
expect "a link above" 1 update_reparse_refused "$devlink" update-target "$work/apps-link/VAXO.app"
expect "not .app" 1 update_entrypoint_changed "$devlink" update-target "$apps"
mkdir -p "$work/macos/VAXO.app/Contents" "$work/real-macos"
ln -s "$work/real-macos" "$work/macos/VAXO.app/Contents/MacOS"
expect "a linked MacOS folder" 1 update_reparse_refused "$devlink" update-target "$work/macos/VAXO.app"
mkdir -p "$work/empty/VAXO.app/Contents/MacOS"
expect "no launcher" 1 update_entrypoint_changed "$devlink" update-target "$work/empty/VAXO.app"

# --- the install ------------------------------------------------------------------------------
dest="$work/cache/0.5.0-z/extracted"
"$devlink" update-extract "$package" "$dest" >/dev/null
expect "install" 0 ok "$devlink" update-install "$apps/VAXO.app" "$dest/VAXO.app" --envelope "$envelope"
expect "the new launcher" 0 "VaxoLauncher 0.5.0" sh "$apps/VAXO.app/Contents/MacOS/VaxoLauncher"
expect "nothing beside it" 0 VAXO.app ls -A "$apps"
expect "the version installed" 0 0.5.0 "$devlink" payload-version "$apps/VAXO.app"
# A listed file changed after extraction: installed, found wrong in place, exchanged back.
"$devlink" update-extract "$work/r2/out/VAXO-0.5.1.zip" "$dest" >/dev/null
printf 'changed' >>"$dest/VAXO.app/Contents/MacOS/kesu-device-agent"
expect "a changed file in place" 1 update_installed_payload_mismatch \
  "$devlink" update-install "$apps/VAXO.app" "$dest/VAXO.app" --envelope "$work/r2/out/manifest.json"
expect "the old launcher back" 0 "VaxoLauncher 0.5.0" sh "$apps/VAXO.app/Contents/MacOS/VaxoLauncher"
expect "no staging copy" 0 VAXO.app ls -A "$apps"
expect "relative install target" 1 update_entrypoint_changed \
  sh -c "cd '$work' && '$devlink' update-install Applications/VAXO.app '$dest/VAXO.app' --envelope '$envelope'"
# A folder where the user may not write: the probe fails and nothing is left.
"$devlink" update-extract "$package" "$dest" >/dev/null
if [ "$(id -u)" = 0 ]; then
  # root writes anywhere: a read-only bind mount of the folder in a mount namespace of its own.
  if unshare -m true 2>/dev/null; then
    expect "a read-only parent" 1 update_access_denied unshare -m sh -c "
      mount --bind '$apps' '$apps' && mount -o remount,bind,ro '$apps' &&
      '$devlink' update-install '$apps/VAXO.app' '$dest/VAXO.app' --envelope '$envelope'"
  else
    echo "note: no mount namespace; the read-only parent is not tried"
  fi
else
  chmod 555 "$apps"
  expect "a read-only parent" 1 update_access_denied \
    "$devlink" update-install "$apps/VAXO.app" "$dest/VAXO.app" --envelope "$envelope"
  chmod 755 "$apps"
fi
expect "no probe, no staging copy" 0 VAXO.app ls -A "$apps"
exit $status
