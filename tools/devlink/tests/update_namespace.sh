#!/bin/sh
# ctest: integration
# The updater against the development policy's origin https://updates.kesu.test, in a network
# and mount namespace of its own (unshare -n -m, as root), where /etc/hosts names the Node
# control-plane peer on 127.0.0.1:443 with the development test CA's certificate: the signed
# manifest fetched from the policy's URL, then the package it names downloaded, checked,
# unpacked, verified and installed; a redirect, a missing manifest and one too large; a proxy
# that refuses the tunnel (tinyproxy asking for credentials). Skipped (exit 77) where the
# namespaces cannot be made or the build's anchors have no test CA and release keys.
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/updates.kesu.test.pem" ] ||
  [ ! -s "$anchors/update-primary.key" ]; then
  echo "skipped: the build's anchors have no test CA and release keys"
  exit 77
fi
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
chmod 755 "$work"
clean() {  # the command with no proxy variables and the test CA trusted
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR SSL_CERT_FILE="$anchors/ca.pem" "$@"
}
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 updates.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

# A release of 0.5.0 on the origin.
bundle="$work/new/VAXO.app"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources" "$work/site"
for program in VaxoLauncher kesu-desktop-shell kesu-device-agent; do
  printf '#!/bin/sh\necho %s 0.5.0\n' "$program" >"$bundle/Contents/MacOS/$program"
  chmod 755 "$bundle/Contents/MacOS/$program"
done
cp "$anchors/native-login.json" "$bundle/Contents/Resources/"
printf '{"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"0.5.0"}' \
  >"$bundle/Contents/Resources/payload-manifest.json"
RELEASE_OUT="$work/site" "$peers/make-release.sh" "$bundle" 0.5.0 primary \
  "$anchors/update-primary.key" || fail "make-release"
head -c 262145 /dev/zero | tr '\0' ' ' >"$work/site/too-large.json"
prefix=/downloads/client-update/macos
scenario() {  # scenario MANIFEST_ROUTE_JSON
  jq -n --argjson manifest "$1" --arg prefix "$prefix" '{
    routes: {("GET " + $prefix + "/manifest.json"): $manifest},
    files: {($prefix + "/VAXO-0.5.0.zip"): "site/VAXO-0.5.0.zip"}}' >"$work/scenario.new"
  mv "$work/scenario.new" "$work/scenario.json"
}
scenario '{"file": "site/manifest.json"}'
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/control-plane/server.mjs" --port 443 --scenario "$work/scenario.json" \
  --log "$work/requests.jsonl" --tls "$anchors/updates.kesu.test.pem" \
  "$anchors/updates.kesu.test.key" <"$work/hold" >"$work/server.out" 2>&1 3>&- &
pids="$pids $!"
n=0
until [ -s "$work/server.out" ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
[ "$(head -n 1 "$work/server.out")" = 443 ] || fail "the peer: $(cat "$work/server.out")"

# The whole path of an update, as the worker takes it.
manifest=$(clean "$devlink" update-manifest) || fail "update-manifest: $manifest"
expect "the manifest" 0 "$(jq -cS --arg e "$(sha256sum <"$work/site/manifest.json" | cut -d' ' -f1)" \
  '{envelope_sha256: $e, files: (.files | length), issued_utc, key_id: "primary", package_bytes,
    package_sha256, package_url, version}' "$work/site/payload.json")" printf '%s' "$manifest"
url=$(printf '%s' "$manifest" | jq -r .package_url)
bytes=$(printf '%s' "$manifest" | jq -r .package_bytes)
folder="$work/cache/0.5.0-$(printf '%s' "$manifest" | jq -r .package_sha256 | cut -c1-16)"
mkdir -p "$folder"
expect "the download" 0 "$bytes" clean "$devlink" update-download "$url" "$bytes" "$folder/update.partial.zip"
expect "its digest" 0 "$(printf '%s' "$manifest" | jq -r .package_sha256)" \
  "$devlink" sha256-file "$folder/update.partial.zip"
mv "$folder/update.partial.zip" "$folder/update.app.zip"
expect "unpacked" 0 "$folder/extracted/VAXO.app" \
  "$devlink" update-extract "$folder/update.app.zip" "$folder/extracted"
expect "verified" 0 ok clean "$devlink" update-verify "$folder/extracted/VAXO.app"
mkdir -p "$work/Applications/VAXO.app/Contents/MacOS"
printf '#!/bin/sh\necho old\n' >"$work/Applications/VAXO.app/Contents/MacOS/VaxoLauncher"
expect "installed" 0 ok clean "$devlink" update-install "$work/Applications/VAXO.app" "$folder/extracted/VAXO.app"
expect "the new launcher" 0 "VaxoLauncher 0.5.0" sh "$work/Applications/VAXO.app/Contents/MacOS/VaxoLauncher"

# The origin's other answers.
scenario '{"status": 302, "headers": {"Location": "/downloads/client-update/macos/other.json"}}'
expect "a redirect" 1 update_http_or_length_refused clean "$devlink" update-manifest
scenario '{"status": 404}'
expect "missing" 1 update_http_or_length_refused clean "$devlink" update-manifest
scenario '{"file": "site/too-large.json"}'
expect "262,145 bytes" 1 update_envelope_too_large clean "$devlink" update-manifest
scenario '{"body": ""}'
expect "an empty body" 1 update_envelope_too_large clean "$devlink" update-manifest

# A proxy that refuses the tunnel with a status (407: no credentials given).
px=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
sed "s/@PORT@/$px/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 3>&- &
pids="$pids $!"
n=0
until node -e "require('net').connect($px,'127.0.0.1').on('connect',()=>process.exit(0)).on('error',()=>process.exit(1))" 2>/dev/null; do
  n=$((n + 1)); [ $n -ge 200 ] && { fail "tinyproxy never listened"; break; }; sleep 0.05
done
expect "a refused tunnel" 1 update_http_status_failure \
  clean env HTTPS_PROXY="http://127.0.0.1:$px" "$devlink" update-manifest
exit $status
