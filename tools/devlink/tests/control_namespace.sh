#!/bin/sh
# ctest: integration
# devlink control-call to the development endpoint https://api.kesu.test/ in a network and mount
# namespace of its own (unshare -n -m, as root), where /etc/hosts names the Node control-plane
# peer on 127.0.0.1:443 with the development test CA's certificate: a proxy variable naming a
# closed port is passed by the direct retry, call after call; through tinyproxy the call is a
# CONNECT tunnel. Skipped (exit 77) where the namespaces cannot be made or the build's anchors
# have no test CA.
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 api.kesu.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

printf '{"routes":{"GET /v1/control/me":{"body":{"user":"u-1"}}}}' >"$work/scenario.json"
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/control-plane/server.mjs" --port 443 --scenario "$work/scenario.json" \
  --log "$work/requests.jsonl" --tls "$anchors/api.kesu.test.pem" "$anchors/api.kesu.test.key" \
  <"$work/hold" >"$work/server.out" 2>&1 3>&- &
pids="$pids $!"
n=0
until [ -s "$work/server.out" ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
[ "$(head -n 1 "$work/server.out")" = 443 ] || fail "the peer: $(cat "$work/server.out")"

call() {  # call PROXY ARGS...: control-call to the development endpoint with HTTPS_PROXY=PROXY
  proxy=$1
  shift
  printf 't0ken' | env -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR SSL_CERT_FILE="$anchors/ca.pem" HTTPS_PROXY="$proxy" \
    "$devlink" control-call --endpoint https://api.kesu.test/ --path /v1/control/me "$@"
}
# A dead proxy: each call fails to connect through it, drops the shared client, and is answered
# over a direct connection; the next call builds a new shared client and does the same.
out=$(call "http://127.0.0.1:$(free_port)" --repeat 2)
[ "$out" = "$(printf '%s\n%s' '{"user":"u-1"}' '{"user":"u-1"}')" ] || fail "a dead proxy: $out"
[ "$(grep -c '"/v1/control/me"' "$work/requests.jsonl")" = 2 ] || fail "the peer saw: $(cat "$work/requests.jsonl")"

# tinyproxy: the call goes through its tunnel.
px=$(free_port)
sed "s/@PORT@/$px/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 3>&- &
pids="$pids $!"
n=0
until node -e "require('net').connect($px,'127.0.0.1').on('connect',()=>process.exit(0)).on('error',()=>process.exit(1))" 2>/dev/null; do
  n=$((n + 1)); [ $n -ge 200 ] && { fail "tinyproxy never listened"; break; }; sleep 0.05
done
out=$(call "http://u:p@127.0.0.1:$px")
[ "$out" = '{"user":"u-1"}' ] || fail "through tinyproxy: $out"
grep -q "CONNECT api.kesu.test:443 " "$work/tinyproxy.log" ||
  fail "tinyproxy carried no CONNECT: $(cat "$work/tinyproxy.log")"
[ "$(grep -c '"/v1/control/me"' "$work/requests.jsonl")" = 3 ] || fail "the peer saw: $(cat "$work/requests.jsonl")"
exit $status
