#!/bin/sh
# ctest: integration
# devlink connector: an https connector at an address that is not loopback (192.0.2.1 on the
# loopback link of a network namespace of its own, as root) reached through tinyproxy named by
# HTTPS_PROXY: only by CONNECT, the certificate still checked against the test CA. Skipped
# (exit 77) where a network namespace cannot be made.
set -u
devlink=$1
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n" "network namespace" "$0" "$@"
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
ip link set lo up
ip addr add 192.0.2.1/32 dev lo
sh "$peers/make-test-ca.sh" "$work/ca"

px=$(free_port)
sed "s/@PORT@/$px/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
pids="$pids $!"
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/mcp/https-server.mjs" --host 192.0.2.1 --cert "$work/ca/dummy.pem" --key "$work/ca/dummy.key" \
  <"$work/hold" >"$work/https.log" 2>&1 3>&- &
pids="$pids $!"
n=0
until grep -q '^listening ' "$work/https.log" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
port=$(sed -n 's/^listening //p' "$work/https.log")
until grep -q 'Reloading config file finished' "$work/tinyproxy.log" 2>/dev/null || [ $n -ge 400 ]; do
  sleep 0.05; n=$((n + 1))
done
sleep 0.2

P=$work/plugins
mkdir -p "$P/t.proxied"
printf '{"id":"t.proxied","kind":"connector","connector":{"transport":"http","url":"https://192.0.2.1:%s/mcp"}}' \
  "$port" >"$P/t.proxied/vaxo-plugin.json"
printf '{"connectors":["t.proxied"]}' >"$P/plugins-choice.json"
run() {
  env -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy \
    -u SSL_CERT_DIR XDG_DATA_HOME="$work/data" SSL_CERT_FILE="$work/ca/ca.pem" "$@"
}
out=$(run HTTPS_PROXY="http://u:p@127.0.0.1:$px" "$devlink" connector "$P" t.proxied echo '{"message":"via the proxy"}' 2>&1)
[ "$(printf '%s\n' "$out" | tail -n 1)" = '{"content":[{"text":"Echo: via the proxy","type":"text"}]}' ] ||
  fail "proxied connector: $out"
grep -q "CONNECT 192.0.2.1:$port HTTP" "$work/tinyproxy.log" || fail "no CONNECT in the proxy's log: $(cat "$work/tinyproxy.log")"
grep -q "POST " "$work/tinyproxy.log" && fail "a request went through the proxy outside a tunnel"
connects=$(grep -c "CONNECT 192.0.2.1:$port" "$work/tinyproxy.log")
echo "the connector went through tinyproxy: $connects CONNECT tunnel(s)"

# NO_PROXY exempts the host: no new tunnel.
out=$(run HTTPS_PROXY="http://u:p@127.0.0.1:$px" NO_PROXY=192.0.2.1 "$devlink" connector "$P" t.proxied 2>&1)
[ "$(printf '%s\n' "$out" | sed -n 's/^{"name":"\([^"]*\)".*/\1/p')" = proxied.echo ] || fail "direct connector: $out"
[ "$(grep -c "CONNECT 192.0.2.1:$port" "$work/tinyproxy.log")" = "$connects" ] || fail "NO_PROXY was not followed"
exit $status
