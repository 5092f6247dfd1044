#!/bin/sh
# devlink proxy candidates and proxy choice: the proxy variables and the bypass list, the
# loopback exemption, and the system settings of the platform stand-in's proxies scenario.
set -u
devlink=$1
scenarios=$(cd "$(dirname "$0")/../../../libs/platform/sim/scenarios" && pwd)
. "$(dirname "$0")/lib/common.sh"
expect() {  # expect NAME WANTED COMMAND...
  name=$1 want=$2
  shift 2
  got=$("$@" 2>&1)
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
}
clean() {  # runs a command with none of the proxy variables
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u KESU_PLATFORM_SIM "$@"
}

set_proxy="HTTPS_PROXY=http://u:p@127.0.0.1:8888 NO_PROXY=.internal"
expect "candidates for a name" "http://u:p@127.0.0.1:8888" \
  clean env $set_proxy "$devlink" proxy candidates svc.example 443
expect "bypassed" direct clean env $set_proxy "$devlink" proxy candidates a.b.internal 443
expect "loopback" direct clean env $set_proxy "$devlink" proxy candidates 127.0.0.1 443
expect "loopback proxied" "http://u:p@127.0.0.1:8888" \
  clean env $set_proxy "$devlink" proxy candidates 127.0.0.1 443 --proxy-loopback
expect "nothing set" direct clean "$devlink" proxy candidates svc.example
expect "an https proxy is no candidate" direct \
  clean env https_proxy=https://p:443 "$devlink" proxy candidates svc.example 443
expect "order and duplicates" "$(printf 'http://a:1\nhttp://b:2')" \
  clean env HTTPS_PROXY=a:1 HTTP_PROXY=http://b:2 http_proxy=http://a:1 \
  "$devlink" proxy candidates svc.example 443

expect "choice without anything" direct clean "$devlink" proxy choice
expect "choice with a variable" environment clean env ALL_PROXY=socks5://s:1 "$devlink" proxy choice
expect "choice for a bypassed host" direct \
  clean env ALL_PROXY=socks5://s:1 no_proxy=x.example "$devlink" proxy choice x.example

sim=$scenarios/proxies.json
expect "system choice" "system http://secure.proxy.example:8443" \
  clean env KESU_PLATFORM_SIM="$sim" "$devlink" proxy choice
expect "system exception" direct \
  clean env KESU_PLATFORM_SIM="$sim" "$devlink" proxy choice build.corp.example
expect "system <local>" direct clean env KESU_PLATFORM_SIM="$sim" "$devlink" proxy choice intranet
expect "system candidates after the variables" \
  "$(printf 'http://v:1\nhttp://secure.proxy.example:8443\nhttp://plain.proxy.example:80\nsocks5h://socks.proxy.example:1080')" \
  clean env KESU_PLATFORM_SIM="$sim" HTTP_PROXY=v:1 "$devlink" proxy candidates svc.example 443
expect "system block exception" direct \
  clean env KESU_PLATFORM_SIM="$sim" "$devlink" proxy candidates 169.254.7.1 80

for bad in "proxy" "proxy candidates" "proxy candidates h 70000" "proxy choice a b" \
           "proxy other" "proxy candidates h --bogus"; do
  # shellcheck disable=SC2086
  if clean "$devlink" $bad >/dev/null 2>&1; then fail "accepted: $bad"; fi
done
exit $status
