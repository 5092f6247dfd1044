#!/bin/sh
# An update release as the update origin serves it, made with zip, sha256sum, jq and openssl:
#
#   tools/peers/make-release.sh BUNDLE VERSION KEY_ID KEY
#
# zips the folder BUNDLE (its name is the archive's top folder, "VAXO.app" for a real bundle;
# links are stored as links) into OUT/VAXO-VERSION.zip, writes the manifest OUT/payload.json
# (this product's identity, VERSION, the package's URL, size and SHA-256, and the SHA-256 of
# every regular file below BUNDLE) and the envelope OUT/manifest.json, whose signature is made
# with `openssl dgst -sha256 -sign KEY` (RSA PKCS#1 v1.5) and names KEY_ID. Tests change the
# payload before signing it again with `sign` below. From the environment:
#   RELEASE_OUT      the output folder (default: the current folder)
#   RELEASE_ORIGIN   the update origin (default https://updates.kesu.test)
#   RELEASE_ISSUED   issued_utc (default: now, "YYYY-MM-DDThh:mm:ssZ")
#
#   tools/peers/make-release.sh sign PAYLOAD KEY_ID KEY > ENVELOPE
#
# signs any payload file as it stands.
set -eu

sign() {  # sign PAYLOAD KEY_ID KEY: the envelope on standard output
  signature=$(openssl dgst -sha256 -sign "$3" "$1" | base64 -w0)
  jq -cn --arg key_id "$2" --arg payload "$(base64 -w0 <"$1")" --arg signature "$signature" \
    '{schema: "vaxo.signed-client-update.v2", key_id: $key_id, payload_base64: $payload,
      signature_base64: $signature}'
}

if [ "${1:-}" = sign ] && [ $# -eq 4 ]; then
  sign "$2" "$3" "$4"
  exit 0
fi
if [ $# -ne 4 ]; then
  echo "usage: make-release.sh BUNDLE VERSION KEY_ID KEY | make-release.sh sign PAYLOAD KEY_ID KEY" >&2
  exit 2
fi
bundle=$(cd "$1" && pwd)
version=$2 key_id=$3 key=$4
out=$(cd "${RELEASE_OUT:-.}" && pwd)
origin=${RELEASE_ORIGIN:-https://updates.kesu.test}
issued=${RELEASE_ISSUED:-$(date -u +%Y-%m-%dT%H:%M:%SZ)}
package="$out/VAXO-$version.zip"

rm -f "$package"
(cd "$(dirname "$bundle")" && zip -qrXy "$package" "$(basename "$bundle")")
(cd "$bundle" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | while IFS= read -r f; do
  printf '%s\t%s\n' "$f" "$(sha256sum <"$f" | cut -d' ' -f1)"
done) | jq -Rn \
  --arg version "$version" --arg issued "$issued" \
  --arg url "$origin/downloads/client-update/macos/VAXO-$version.zip" \
  --arg sha256 "$(sha256sum <"$package" | cut -d' ' -f1)" \
  --argjson bytes "$(stat -c %s "$package")" \
  '{schema: "vaxo.client-update.v2", product_variant: "ternova_candidate",
    platform: "macos-universal2", version: $version, issued_utc: $issued, package_url: $url,
    package_sha256: $sha256, package_bytes: $bytes,
    bundle_identifier: "com.vaxo.ternova.candidate",
    files: (reduce (inputs | split("\t")) as $f ({}; .[$f[0]] = $f[1]))}' >"$out/payload.json"
sign "$out/payload.json" "$key_id" "$key" >"$out/manifest.json"
