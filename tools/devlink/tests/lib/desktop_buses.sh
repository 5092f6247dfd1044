# The desktop's buses for the launcher without the stand-in, sourced after local_system.sh: each
# a private dbus-daemon of user 65534 (whose bus admits only that user), until the script ends.
#
#   logind_up        a bus standing for the system bus ($system_bus, which `launcher` then
#                    passes instead of the stand-in) with python3-dbusmock's logind template on
#                    it: session c1 at seat0, active, local, of type "x11", the session of every
#                    process (GetSessionByPID)
#   logind PATH METHOD ARGS...    one gdbus call to the mock ("()" on success)
#   session_set PROPERTY GVARIANT the session's property, such as Active '<false>'
#   session_bus_up   a session bus ($session_bus, also passed to the launcher)
#   on_session_bus COMMAND...     a command as user 65534 on that bus

# private_bus FILE: the address on its first line, the daemon's pid on the second. Called in a
# command substitution, whose assignments are lost: the caller adds the pid (bus_pid FILE).
private_bus() {
  as_user dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$1" || return 1
  sed -n 1p "$1"
}
bus_pid() { pids="$pids $(sed -n 2p "$1")"; }

logind() {
  path=$1 method=$2
  shift 2
  as_user env DBUS_SYSTEM_BUS_ADDRESS="$system_bus" gdbus call --system \
    -d org.freedesktop.login1 -o "$path" -m "$method" "$@"
}

session_set() {
  logind /org/freedesktop/login1/session/c1 org.freedesktop.DBus.Properties.Set \
    org.freedesktop.login1.Session "$1" "$2" >/dev/null
}

logind_up() {
  /usr/bin/python3 -c 'import dbusmock' 2>/dev/null ||
    { echo "python3-dbusmock is missing (scripts/install-deps)"; exit 1; }
  system_bus=$(private_bus "$work/system-bus") || { echo "no private system bus"; exit 1; }
  bus_pid "$work/system-bus"
  as_user env DBUS_SYSTEM_BUS_ADDRESS="$system_bus" /usr/bin/python3 -m dbusmock --system \
    --template logind >"$work/logind.log" 2>&1 &
  pids="$pids $!"
  for _ in $(seq 400); do
    logind /org/freedesktop/login1 org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1 &&
      break
    sleep 0.05
  done
  logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddSession c1 seat0 65534 nobody true \
    >/dev/null &&
    logind /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddMethod \
      org.freedesktop.login1.Manager GetSessionByPID u o \
      'ret = "/org/freedesktop/login1/session/c1"' >/dev/null &&
    session_set Type '<"x11">' || { echo "the logind mock does not answer: $(cat "$work/logind.log")"; exit 1; }
}

session_bus_up() {
  session_bus=$(private_bus "$work/session-bus") || { echo "no private session bus"; exit 1; }
  bus_pid "$work/session-bus"
}

on_session_bus() { as_user env DBUS_SESSION_BUS_ADDRESS="$session_bus" "$@"; }
