#!/bin/sh
# ctest: integration
# devlink tunnel and ws-connect against real peers on loopback ports chosen at run time:
# tinyproxy (CONNECT, basic authentication u/p), microsocks (SOCKS5, u/p), a socat echo, socat
# forwarding "proxy", and the Node ws service of tools/peers over TLS with a test CA.
set -u
devlink=$1
peers=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$(dirname "$0")/lib/common.sh"
cleanup() {
  for p in $pids $(cat "$work/service.pids" 2>/dev/null); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
wait_port() {
  n=0
  until node -e "require('net').connect($1,'127.0.0.1').on('connect',()=>process.exit(0)).on('error',()=>process.exit(1))" 2>/dev/null; do
    n=$((n + 1)); [ $n -ge 200 ] && { fail "port $1 never opened"; return 1; }; sleep 0.05
  done
}
clean() {
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_FILE -u SSL_CERT_DIR "$@"
}

# --- peers -----------------------------------------------------------------------------------
pe=$(free_port)
socat "TCP-LISTEN:$pe,bind=127.0.0.1,reuseaddr,fork" EXEC:cat & pids="$pids $!"
px=$(free_port)
sed "s/@PORT@/$px/" "$peers/tinyproxy.conf" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 & pids="$pids $!"
ps5=$(free_port)
microsocks -i 127.0.0.1 -p "$ps5" -u u -P p >/dev/null 2>&1 & pids="$pids $!"
sh "$peers/make-test-ca.sh" "$work/ca" || fail "no test CA"
# The Node service ends when its standard input does: a FIFO this script holds open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
service() {  # service LOG [NAME]: starts the Node service (over TLS with NAME's certificate)
  if [ $# -eq 2 ]; then
    node "$peers/service.mjs" --tls "$work/ca/$2.pem" "$work/ca/$2.key" <"$work/hold" >"$1" 2>&1 3>&- &
  else
    node "$peers/service.mjs" <"$work/hold" >"$1" 2>&1 3>&- &
  fi
  echo $! >>"$work/service.pids"  # (called in a command substitution: $pids would not keep it)
  n=0
  until grep -q '^listening ' "$1" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
  sed -n 's/^listening //p' "$1"
}
good=$(service "$work/good.log" localhost)
other=$(service "$work/other.log" other)
plain=$(service "$work/plain.log")
wait_port "$pe"; wait_port "$px"; wait_port "$ps5"

# --- tunnel ----------------------------------------------------------------------------------
tunnel() { echo hi | clean "$devlink" tunnel "$@"; }
expect "direct" 0 hi tunnel direct 127.0.0.1 "$pe"
expect "CONNECT through tinyproxy" 0 hi tunnel "http://u:p@127.0.0.1:$px" 127.0.0.1 "$pe"
expect "SOCKS5 through microsocks" 0 hi tunnel "socks5://u:p@127.0.0.1:$ps5" 127.0.0.1 "$pe"
expect "socks5h with a name" 0 hi tunnel "socks5h://u:p@127.0.0.1:$ps5" localhost "$pe"
expect "wrong password" 1 proxy_connect_failed tunnel "http://u:wrong@127.0.0.1:$px" 127.0.0.1 "$pe"
expect "wrong SOCKS password" 1 proxy_connect_failed \
  tunnel "socks5://u:wrong@127.0.0.1:$ps5" 127.0.0.1 "$pe"
expect "an https proxy" 1 unsupported_proxy_scheme tunnel "https://u:p@127.0.0.1:$px" 127.0.0.1 "$pe"
expect "a list: the first fails, the second works" 0 hi \
  tunnel "http://u:wrong@127.0.0.1:$px,socks5://u:p@127.0.0.1:$ps5" 127.0.0.1 "$pe"
expect "a bad destination" 1 invalid_target_host tunnel "http://u:p@127.0.0.1:$px" "a b" "$pe"
expect "nothing listens" 1 connect_failed tunnel direct 127.0.0.1 "$(free_port)"

# --- ws-connect ------------------------------------------------------------------------------
ok='{"first_route":"direct","route":"direct","status":101}'
export TOKEN="Bearer t0ken"
ws() { clean env SSL_CERT_FILE="$work/ca/ca.pem" "$@"; }
expect "wss with the test CA" 0 "$ok" \
  ws "$devlink" ws-connect "wss://localhost:$good/" --authorization-env TOKEN
expect "wss to 127.0.0.1 (an address in the certificate)" 0 "$ok" \
  ws "$devlink" ws-connect "wss://127.0.0.1:$good/"
out=$(ws "$devlink" ws-connect "wss://localhost:$other/")
[ $? = 1 ] || fail "another host's certificate: exit status"
case $out in '{"error":"websocket","detail":'*) ;; *) fail "another host's certificate: $out" ;; esac
out=$(clean "$devlink" ws-connect "wss://localhost:$good/")
case $out in '{"error":"websocket","detail":'*) ;; *) fail "without the test CA: $out" ;; esac

proxied() { ws env HTTPS_PROXY="http://u:p@127.0.0.1:$px" "$@"; }
# A long limit gives the direct route its whole 8 s share: a loaded machine can take seconds
# for the handshake, and a direct route that runs out would go on through the proxy.
expect "401 JSON ends on the first route" 1 \
  '{"error":"websocket","status":401,"content_type":"application/json","service_rejection":true}' \
  proxied "$devlink" ws-connect "wss://localhost:$good/reject-json" --proxy-loopback --limit-ms 60000
grep -q "): CONNECT localhost:$good " "$work/tinyproxy.log" &&
  fail "tinyproxy saw a CONNECT after a 401 JSON reply"
expect "401 HTML tries the other route" 1 \
  '{"error":"websocket","status":401,"content_type":"text/html; charset=utf-8","service_rejection":false}' \
  proxied "$devlink" ws-connect "wss://localhost:$good/reject-html" --proxy-loopback
grep -q "): CONNECT localhost:$good " "$work/tinyproxy.log" || fail "no CONNECT after a 401 HTML page"
expect "403 JSON" 1 \
  '{"error":"websocket","status":403,"content_type":"application/json","service_rejection":true}' \
  proxied "$devlink" ws-connect "ws://127.0.0.1:$plain/forbidden"
expect "a line feed in the header" 1 '{"error":"failed"}' \
  env TOKEN="$(printf 'a\nb')" "$devlink" ws-connect "ws://127.0.0.1:$plain/" --authorization-env TOKEN

# The route memory within one process: direct fails (nothing listens), a forwarding proxy works,
# so the second connect goes to the proxy first.
cat >"$work/forward.sh" <<SCRIPT
while IFS= read -r l; do [ "\$l" = "\$(printf '\r')" ] && break; done
printf 'HTTP/1.1 200 OK\r\n\r\n'
exec socat - TCP:127.0.0.1:$plain
SCRIPT
pf=$(free_port)
socat "TCP-LISTEN:$pf,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:sh $work/forward.sh" & pids="$pids $!"
wait_port "$pf"
expect "the route that worked comes first" 0 \
  "$(printf '%s\n%s' '{"first_route":"direct","route":"proxy","status":101}' \
                      '{"first_route":"proxy","route":"proxy","status":101}')" \
  clean env HTTP_PROXY="127.0.0.1:$pf" "$devlink" ws-connect "ws://127.0.0.1:$(free_port)/" \
  --proxy-loopback --repeat 2 --limit-ms 4000

for bad in "tunnel" "tunnel direct h" "tunnel direct h 99999" "tunnel direct h 1 --limit-ms x" \
           "ws-connect" "ws-connect a b" "ws-connect u --repeat 0"; do
  # shellcheck disable=SC2086
  if "$devlink" $bad >/dev/null 2>&1 </dev/null; then fail "accepted: $bad"; fi
done
exit $status
