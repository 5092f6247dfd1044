#!/bin/sh
# ctest: integration
# devlink netwatch and http-get in a network namespace of their own (unshare -n, as root):
# address changes on the loopback link and a resolv.conf renamed into place (in a mount
# namespace over a copy of /etc) make generations (one per burst), and a GET to an
# address that is not loopback (192.0.2.1 on lo) goes through tinyproxy without following a
# redirect. Skipped (exit 77) where a network namespace cannot be made.
set -u
devlink=$1
. "$(dirname "$0")/lib/namespace.sh"
enter_namespace "-n" "network namespace" "$0" "$@"
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
ip link set lo up

# --- netwatch: one change, then a storm of ten changes 100 ms apart --------------------------
# Each line of the watch is stamped with the time it arrived.
stamp() { while IFS= read -r l; do echo "$(now_ms) $l"; done; }
# The watch runs long enough for a loaded machine to start the storm late; it is ended once the
# second generation and a second more (any further publication) have come.
sh -c 'echo $$ >"$1"; exec "$2" netwatch 30' sh "$work/watch.pid" "$devlink" 2>&1 | stamp >"$work/watch" &
pids="$pids $!"
# The first change once the watch has subscribed, however long a loaded machine takes to start it.
n=0
until grep -q ' watching$' "$work/watch" 2>/dev/null || [ $n -ge 400 ]; do sleep 0.05; n=$((n + 1)); done
single=$(now_ms)
ip addr add 127.0.0.9/32 dev lo
# The storm starts once the first change is published, however late a loaded machine makes it.
n=0
until grep -q 'generation=1' "$work/watch" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
sleep 0.2
storm=$(now_ms)
# One ip process takes the ten changes as they come, so that starting a program per change on a
# loaded machine cannot stretch a gap past the quiet period.
python3 -c '
import sys, time
for i in range(10):
    if i: time.sleep(0.1)
    print(f"addr add 127.0.1.{i}/32 dev lo", flush=True)
' | ip -batch -
n=0
until grep -q 'generation=2' "$work/watch" 2>/dev/null || [ $n -ge 400 ]; do sleep 0.05; n=$((n + 1)); done
sleep 1
kill "$(cat "$work/watch.pid")"
wait
lines=$(grep -c 'network change detected' "$work/watch")
[ "$lines" = 2 ] || fail "netwatch printed $lines generations, wanted 2: $(cat "$work/watch")"
first=$(grep 'network change detected' "$work/watch" | sed -n 1p)
second=$(grep 'network change detected' "$work/watch" | sed -n 2p)
[ "${first#* }" = "device-agent network change detected (generation=1)" ] || fail "first line: $first"
[ "${second#* }" = "device-agent network change detected (generation=2)" ] || fail "second line: $second"
echo "one change published after $((${first%% *} - single)) ms (350 ms quiet period)"
echo "ten changes published after $((${second%% *} - storm)) ms from the first (1050 ms at most)"
[ $((${first%% *} - single)) -ge 340 ] || fail "published before the quiet period"
[ $((${second%% *} - storm)) -ge 1000 ] || fail "the storm was published before its end"

# --- netwatch: the resolver configuration replaced by a rename ------------------------------
# In a mount namespace of its own, over a copy of /etc that holds what the watch needs.
mkdir "$work/etc"
cp /etc/resolv.conf "$work/etc/"
[ -e /etc/ld.so.cache ] && cp /etc/ld.so.cache "$work/etc/"
if unshare -m true 2>/dev/null; then
  unshare -m sh -c "mount --bind '$work/etc' /etc &&
    { '$devlink' netwatch 5 >'$work/ready' 2>'$work/resolver' &
      n=0; until [ -s '$work/ready' ] || [ \$n -ge 400 ]; do sleep 0.05; n=\$((n + 1)); done;
      printf 'nameserver 127.0.0.1\\n' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf;
      wait; }"
  [ "$(cat "$work/resolver")" = "device-agent network change detected (generation=1)" ] ||
    fail "a replaced resolv.conf: '$(cat "$work/resolver")'"
else
  echo "skipped the resolver check: cannot make a mount namespace"
fi

# --- http-get through tinyproxy --------------------------------------------------------------
ip addr add 192.0.2.1/32 dev lo
px=$(free_port)
sed "s/@PORT@/$px/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
pids="$pids $!"
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/service.mjs" --host 192.0.2.1 <"$work/hold" >"$work/service.log" 2>&1 3>&- &
pids="$pids $!"
n=0
until grep -q '^listening ' "$work/service.log" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
port=$(sed -n 's/^listening //p' "$work/service.log")
until grep -q 'Reloading config file finished' "$work/tinyproxy.log" 2>/dev/null || [ $n -ge 400 ]; do
  sleep 0.05; n=$((n + 1))
done
sleep 0.2

get() {
  env -u HTTPS_PROXY -u https_proxy -u http_proxy -u ALL_PROXY -u all_proxy -u NO_PROXY \
    -u no_proxy HTTP_PROXY="http://u:p@127.0.0.1:$px" "$devlink" http-get "$@"
}
want='{"host":"192.0.2.1","proxied":true,"proxy_first":false}'
out=$(get --proxied "http://192.0.2.1:$port/")
[ "$out" = "$(printf '%s\n200' "$want")" ] || fail "proxied GET: $out"
grep -q "Request (file descriptor [0-9]*): GET http://192.0.2.1:$port/ HTTP" "$work/tinyproxy.log" ||
  fail "tinyproxy did not carry the GET: $(cat "$work/tinyproxy.log")"
out=$(get --proxied "http://192.0.2.1:$port/redirect")
[ "$out" = "$(printf '%s\n302' "$want")" ] || fail "redirect: $out"
grep -q "GET http://192.0.2.1:$port/elsewhere" "$work/tinyproxy.log" && fail "the redirect was followed"
out=$(get "http://192.0.2.1:$port/direct")
[ "$out" = "$(printf '%s\n200' "$want")" ] || fail "direct GET: $out"
grep -q "/direct" "$work/tinyproxy.log" && fail "the client without proxy used the proxy"
out=$(get --proxied "http://127.0.0.1:$px/")
[ "$out" = "$(printf '%s\nerror: no proxied client' '{"host":"127.0.0.1","proxied":false,"proxy_first":false}')" ] ||
  fail "loopback: $out"
exit $status
