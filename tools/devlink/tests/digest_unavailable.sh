#!/bin/sh
# With an OpenSSL configuration that activates no default provider, SHA-256 cannot be computed:
# every command whose result rests on a digest fails with a clear error instead of passing off an
# uncomputed digest (source ids, the gate's command digest, frame digests, device slugs).
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

cat >"$work/openssl.cnf" <<'CNF'
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
base = base_sect
[base_sect]
activate = 1
CNF
OPENSSL_CONF="$work/openssl.cnf"
export OPENSSL_CONF

out=$("$devlink" source-id t d s c src 2>&1)
check "source-id" "devlink: sha256_unavailable 1" "$out $?"
out=$("$devlink" slug seed 2>&1)
check "slug" "devlink: sha256_unavailable 1" "$out $?"

src=device:$(printf '%064d' 0 | tr 0 a)
command() {  # command ID X
  printf '{"session_id":"s","fence":1,"command_id":"%s","sequence":%s,"expected_source_id":"%s","client_clock_id":"c","expires_at_100ns":5000,"action":{"type":"click_at","x":%s,"y":2}}' \
    "$1" "$2" "$src" "$3"
}
out=$(command c-1 1 1 | "$devlink" canon-command 2>&1)
check "canon-command" "devlink: sha256_unavailable 1" "$out $?"

# The same command_id with other content must never be answered with a receipt.
out=$(printf '%s\n' '{"identity":["t","d","s","c"],"fence":1}' \
  "{\"begin\":$(command c-1 1 1),\"clock_available\":true,\"now_100ns\":10}" \
  "{\"begin\":$(command c-1 2 9),\"clock_available\":true,\"now_100ns\":10}" | "$devlink" gate-run)
check "gate-run status" 0 $?
check "gate refuses" "refused invalid
refused invalid" "$out"

head -c 16 /dev/zero >"$work/frame.rgba"
out=$("$devlink" frame-packet --size 2x2 "$work/frame.rgba" 2>&1)
check "frame-packet" "devlink: EncodingFailed 1" "$out $?"

# The same commands work with the default configuration.
unset OPENSSL_CONF
out=$("$devlink" source-id t d s c src)
check "source-id without the configuration" \
  "device:c88c4274396e34ee5baac6ef942246303fc16cd9121ecb5767062db8229ec75e" "$out"
exit $status
