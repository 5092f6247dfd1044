#!/bin/sh
# ctest: integration
# kesu-device-agent with no X display and no stand-in (DISPLAY unset, or naming a server that
# does not answer): it reaches the loopback service peer (tools/peers/service, Node), then stops
# with capture_initialization_failed after one standard-error line that names DISPLAY.
set -u
agent=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ -d "$root/tools/peers/node_modules/ws" ] || { echo "SKIP: npm ws not installed (scripts/install-deps)"; exit 77; }
unset KESU_PLATFORM_SIM HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy XDG_DATA_HOME
. "$root/tools/devlink/tests/lib/common.sh"
. "$root/tools/devlink/tests/lib/service_peer.sh"
# A standard input that is not a terminal and never ends while this script holds it open.
mkfifo "$work/hold"
exec 3<>"$work/hold"

peer nodisplay '{"fence":7}'
# A display number no server listens on.
n=4093
while [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
for display in unset ":$n"; do
  if [ "$display" = unset ]; then
    set -- env -u DISPLAY
  else
    set -- env DISPLAY="$display"
  fi
  "$@" KESU_DEVICE_TOKEN=tok HOME="$work/home" timeout 60 "$agent" --config "$work/nodisplay.json" \
    --allow-loopback-development <&3 >/dev/null 2>"$work/err"
  rc=$?
  [ "$rc" = 1 ] || fail "$display: exit $rc"
  grep -qx "device-agent stopped: capture_initialization_failed" "$work/err" ||
    fail "$display: no capture_initialization_failed stop: $(cat "$work/err")"
  [ "$(grep -c 'DISPLAY' "$work/err")" = 1 ] || fail "$display: no one line naming DISPLAY: $(cat "$work/err")"
done
exit $status
