#!/bin/sh
# ctest: integration
# VaxoLauncher of a copy of the build's VAXO.app without the stand-in, as user 65534 on the
# desktop's own services (tools/devlink/tests/lib/desktop_buses.sh): logind (python3-dbusmock's
# template on a private bus standing for the system bus) decides the console session, whose
# properties the rows change (0 for a graphical local session in the foreground, 97 for 1633
# otherwise); a second start while another holds the session-owner lock shows its alert as a GTK
# message dialog on an Xvfb screen of the script's own, which Return answers. Exit codes are the
# process status, the low byte of the launcher's codes. Skipped (exit 77) when not run as root or
# without Xvfb or xdotool.
set -u
launcher_path=$1
app_source=$(cd "$(dirname "$launcher_path")/../.." && pwd)
anchors=$(cd "$app_source/../anchors" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: the launcher runs as another user, which needs root"; exit 77; }
for tool in Xvfb xdotool dbus-daemon gdbus; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps)"; exit 77; }
done
lib=$(cd "$(dirname "$0")/../../../tools/devlink/tests/lib" && pwd)
peers=$(cd "$lib/../../../peers" && pwd)
. "$lib/common.sh"
. "$lib/local_system.sh"
. "$lib/desktop_buses.sh"
user_setup
logind_up

# Each row: Active, Remote, Type, the status of --check-prerequisites.
while IFS='|' read -r active remote type want; do
  session_set Active "<$active>"
  session_set Remote "<$remote>"
  session_set Type "<\"$type\">"
  launcher --check-prerequisites >"$work/out" 2>&1
  check "session active $active, remote $remote, $type: status" "$want" "$?"
  check "session active $active, remote $remote, $type: output" "" "$(cat "$work/out")"
done <<ROWS
true|false|x11|0
true|false|wayland|0
false|false|x11|97
true|true|x11|97
true|false|tty|97
true|false|unspecified|97
ROWS
session_set Active '<true>'
session_set Remote '<false>'
session_set Type '<"x11">'

# A process in no session, and no logind at all: not the console.
logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager \
  GetSessionByPID u o \
  'raise dbus.exceptions.DBusException("no session", name="org.freedesktop.login1.NoSessionForPID")' \
  >/dev/null
launcher --check-prerequisites >/dev/null 2>&1
check "no session for the process: status" 97 "$?"
real_bus=$system_bus
system_bus="unix:path=$work/no-bus"
launcher --check-prerequisites >/dev/null 2>&1
check "no system bus: status" 97 "$?"
system_bus=$real_bus
logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager \
  GetSessionByPID u o 'ret = "/org/freedesktop/login1/session/c1"' >/dev/null

# A second start: the first holds the session-owner lock (here flock(1) does) and answers no
# reopen socket, so the launcher says it already runs, in a dialog on the screen.
start_xvfb 1440x900x24
pids="$pids $xvfb_pid"
as_user mkdir -p -m 700 "$home/.local/share" "$data"
# Not through as_user, a function: the holder's pid must be flock's own for the clean-up to end
# its sleep, and its output must not hold the test's open.
$user65534 flock "$data/session-owner.lock" sleep 600 </dev/null >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 200); do
  as_user flock -n "$data/session-owner.lock" true || break
  sleep 0.05
done
start_launcher "$work/second.out"
window=$(xdotool search --sync --onlyvisible --name '^Tavren$' 2>/dev/null | head -n1)
[ -n "$window" ] || fail "no dialog titled Tavren appeared"
[ -z "${KESU_SHOT:-}" ] || import -window root "$KESU_SHOT" 2>/dev/null ||
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$KESU_SHOT"
xdotool windowfocus --sync "$window" key Return
wait "$launcher_pid"
check "second start, dialog answered: status" 82 "$?"
check "second start: output" "" "$(cat "$work/second.out")"
exit $status
