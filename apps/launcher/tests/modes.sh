#!/bin/sh
# VaxoLauncher of a copy of the build's VAXO.app on the platform's stand-in, as user 65534
# (setpriv) and as root, with a fresh HOME each time (tools/devlink/tests/lib/local_system.sh
# without its peers): the command lines it refuses (87, nothing touched), the prerequisites by
# user, console session and system version (97 for 1633, 236 for 5100, the alert only where the
# mode shows one), and a login-item start without an enrollment record. Exit codes are the
# process status, the low byte of the launcher's codes. Skipped (exit 77) when not run as root.
set -u
launcher_path=$1
app_source=$(cd "$(dirname "$launcher_path")/../.." && pwd)
anchors=$(cd "$app_source/../anchors" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: the launcher runs as another user, which needs root"; exit 77; }
for tool in jq setpriv; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
lib=$(cd "$(dirname "$0")/../../../tools/devlink/tests/lib" && pwd)
peers=$(cd "$lib/../../../peers" && pwd)
. "$lib/common.sh"
. "$lib/local_system.sh"
user_setup
# fresh: a HOME without anything in it, no alerts yet.
fresh() {
  rm -rf "$home" "$alerts"
  mkdir "$home" && chown 65534:65534 "$home"
}
too_old='{"answer":0,"buttons":["确定"],"style":"warning","text":"此设备需运行 macOS 13.0 (Ventura) 或更高版本，才能运行Tavren。","title":"Tavren"}'

# Each row: the user, the product version, the console session, the status, the alert ("" for
# none), the arguments (words; "\377" stands for a byte that is not UTF-8).
while IFS='|' read -r who product_version console_session want alert args; do
  scenario
  fresh
  set -- $(printf '%s' "$args" | sed 's/\\377/\xff/g')
  run_as_root=
  [ "$who" = root ] && run_as_root=1
  launcher "$@" >"$work/out" 2>&1
  got=$?
  name="$who, macOS $product_version, console $console_session, $args"
  check "$name: status" "$want" "$got"
  check "$name: alert" "$alert" "$(jq -cS . "$alerts" 2>/dev/null)"
  check "$name: output" "" "$(cat "$work/out")"
  check "$name: HOME untouched" "" "$(ls -A "$home")"
done <<ROWS
65534|13.5|true|87||--automatic
65534|13.5|true|87||-psn --check-prerequisites
65534|13.5|true|87||--Startup
65534|13.5|true|87||--startup --register
65534|13.5|true|87||--register \377
65534|13.5|true|0||-psn_x --check-prerequisites
root|13.5|true|97||-psn_x --check-prerequisites
65534|13.5|false|97||--check-prerequisites
65534|12.6|true|236||-psn_x --check-prerequisites
65534|12.6|true|236||--startup
65534|12.6|true|236|$too_old|--register
ROWS

# A login-item start where the user never signed in: 0, and nothing but the data folder and
# its lock file.
run_as_root= product_version=13.5 console_session=true
scenario
fresh
launcher --startup --automatic >"$work/out" 2>&1
check "login item without a record: status" 0 $?
check "login item without a record: files" ".local
.local/share
.local/share/VaxoTernovaClientCandidate
.local/share/VaxoTernovaClientCandidate/session-owner.lock" \
  "$(cd "$home" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)"
check "login item without a record: alerts and output" "" "$(cat "$alerts" "$work/out" 2>/dev/null)"
exit $status
