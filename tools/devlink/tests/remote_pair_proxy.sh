#!/bin/sh
# ctest: integration
# devlink remote-pair's mint through tinyproxy: in a network and mount namespace of its own
# (unshare -n -m, as root) /etc/hosts names the loopback service peer as api.kesu.test on
# 127.0.0.1:443 (the development test CA's certificate), while devlink itself runs in a further
# mount namespace whose /etc/hosts does not know that name, so only tinyproxy can reach it. The
# mint and the rendezvous go through the proxy; a certificate for another name fails the mint.
# Skipped (exit 77) where the namespaces cannot be made or the build's anchors have no test CA.
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/api.kesu.test.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] ||
  { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
. "$root/tools/devlink/tests/lib/namespace.sh"
enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
. "$root/tools/devlink/tests/lib/common.sh"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy \
  XDG_DATA_HOME SSL_CERT_DIR
export HOME="$work/home"
mkdir -p "$HOME" "$work/plugins/vaxo.remote-control" "$work/p.profile"
printf '%s' '{"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}}' \
  >"$work/plugins/vaxo.remote-control/vaxo-plugin.json"
"$devlink" remote-config "$work/p.profile" dev-1 enable >/dev/null || fail "enable"
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 api.kesu.test\n' >"$work/hosts"
printf '127.0.0.1 localhost\n' >"$work/hosts-devlink"
mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

wait_grep() {  # wait_grep FILE PATTERN: until a line matches, at most 20 s
  n=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 400 ] && { fail "never saw $2 in $1"; return 1; }; sleep 0.05
  done
}
service() {  # service NAME CERT-NAME: the service peer on 443 with that name's certificate
  printf '{}' >"$work/$1.scenario.json"
  node "$root/tools/peers/service/service.mjs" --port 443 --scenario "$work/$1.scenario.json" \
    --log "$work/$1.log" --tls "$anchors/$2.pem" "$anchors/$2.key" </dev/null >"$work/$1.service" 2>&1 &
  service_pid=$!
  pids="$pids $service_pid"
  wait_grep "$work/$1.service" '^listening '
}
px=$(free_port)
sed "s/@PORT@/$px/" "$root/tools/peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
pids="$pids $!"
n=0
until node -e "require('net').connect($px,'127.0.0.1').on('connect',()=>process.exit(0)).on('error',()=>process.exit(1))" 2>/dev/null; do
  n=$((n + 1)); [ $n -ge 200 ] && { fail "tinyproxy never listened"; break; }; sleep 0.05
done
pair() {  # pair NAME: devlink remote-pair in a mount namespace without the service's name
  unshare -m sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$work/hosts-devlink" \
    env SSL_CERT_FILE="$anchors/ca.pem" HTTPS_PROXY="http://u:p@127.0.0.1:$px" KESU_DEVICE_TOKEN=tok \
    "$devlink" remote-pair --profile "$work/p.profile" --plugins "$work/plugins" \
    --endpoint https://api.kesu.test/ --device-id dev-1 </dev/null >"$work/$1.out" 2>"$work/$1.err" &
  pair_pid=$!
  pids="$pids $pair_pid"
}

service good api.kesu.test
pair good
wait_grep "$work/good.out" '"relay_state":"waiting_for_peer"' || cat "$work/good.out" "$work/good.err"
grep -q '"event":"mint"' "$work/good.log" || fail "the service saw no mint"
[ "$(grep -c "CONNECT api.kesu.test:443 " "$work/tinyproxy.log")" -ge 2 ] ||
  fail "tinyproxy carried fewer than two CONNECTs: $(cat "$work/tinyproxy.log")"
kill "$pair_pid" "$service_pid" 2>/dev/null
wait "$pair_pid" "$service_pid" 2>/dev/null

service other id.kesu.test
pair other
wait_grep "$work/other.out" '^ended$'
check "another name's certificate" pair_mint_failed \
  "$(grep '^status ' "$work/other.out" | tail -1 | cut -c8- | jq -r .relay_state)"
grep -q '"event":"mint"' "$work/other.log" && fail "a mint reached the service with the wrong name"
exit $status
