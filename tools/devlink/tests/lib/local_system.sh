# The whole local system the launcher meets, on its test names: sourced after common.sh by the
# launcher's script tests and by scripts/run, inside a network and mount namespace of their own
# (enter_namespace, as root), with $anchors (the build's anchors folder), $peers (tools/peers)
# and $app_source (the VAXO.app the build assembled) set.
#
#   system_up        /etc/hosts naming the peers, then the peers, each until the script ends:
#                    the OpenID provider (oidc-provider) at https://id.kesu.test (127.0.0.2), the
#                    control-plane peer at https://api.kesu.test (127.0.0.3) with the device
#                    link's service peer on the same origin, the update origin at
#                    https://updates.kesu.test (127.0.0.4) offering the release of
#                    $initial_release (0.4.32 unless set); then the user 65534's copy of the
#                    bundle, home and temporary folder and the stand-in's scenario
#   release VERSION  a signed release of VERSION on the origin, a small bundle whose
#                    VaxoLauncher only appends "VERSION ARGUMENT-COUNT" to $relaunched
#   user_setup       the user's side alone (no peers): bundle, folders, scenario
#   chat_page_up [PAGE-OPTIONS...]   the stand-in chat page (tools/peers/chat-page, with those
#                    options) at "/" of https://api.kesu.test, and the test CA in
#                    the system trust bundle (WebKit's) inside the namespace; fails where that
#                    bundle cannot be mounted over
#   launcher ARGS... VaxoLauncher of the copy as user 65534 (root with $run_as_root set) with a
#                    clean environment; on the stand-in unless $system_bus is set
#                    (desktop_buses.sh)
#   start_launcher OUTPUT ARGS...   the same in the background; $launcher_pid
#   as_user CMD...   a command as user 65534
#   sim_op JSON      one message on the stand-in's control socket; prints its answer
#
# Where things are (all below $work; $shared is writable by the user):
#   $app             the bundle the launcher runs from; its shell is the session probe
#                    (built beside the bundle), which plays $shell.script and appends what it
#                    sees to $shell.out, a link to $shell_out (which outlives an update's
#                    exchange of the bundle); with $real_shell set it is the bundle's own
#                    kesu-desktop-shell, on the display that $DISPLAY names
#   $home, $data     the user's home and the launcher's data folder; $lifetime its lifetime log
#   $cache           the update cache (the notice: $cache/update-status.json)
#   $runtime         the folder of the session socket and reopen.sock
#   $sim             the scenario (`scenario` writes it again): a console session unless
#                    $console_session is false, macOS $product_version (13.5 unless set),
#                    alerts logged to $alerts and answered by $alert_answers (JSON integers, "0"
#                    unless set), the menu-bar item's rebuilds logged to $status_log, the curl
#                    browser (logging to $shared/browser.log), the control socket $sim_socket
#   $work/control.json, $work/origin.json   the two peers' scenarios (read for every request)
#   $work/control.jsonl, service.jsonl, idp.jsonl, origin.jsonl   what the peers received

shared=$work/shared
app=$work/apps/VAXO.app
shell=$app/Contents/MacOS/kesu-desktop-shell
shell_out=$shared/shell.out
home=$work/home
data=$home/.local/share/VaxoTernovaClientCandidate
cache=$home/.cache/VaxoTernovaUpdateCandidate
lifetime=$data/client-lifetime-events.jsonl
runtime=$work/tmp/vaxo-65534
# As the launcher settles it: a path of 51 bytes or more falls back to /tmp.
[ ${#runtime} -lt 51 ] || runtime=/tmp/vaxo-65534
sim=$shared/sim.json
sim_socket=$shared/sim.sock
alerts=$shared/alerts.jsonl
status_log=$shared/status.jsonl
relaunched=$shared/relaunched
release_prefix=/downloads/client-update/macos

user65534="setpriv --reuid=65534 --regid=65534 --clear-groups"
as_user() { $user65534 "$@"; }

# The stand-in's scenario, written again whenever the caller changes what it holds.
scenario() {
  jq -n --arg socket "$sim_socket" --arg alerts "$alerts" --arg status "$status_log" \
    --arg browser "$shared/browser.sh" --arg version "${product_version:-13.5}" \
    --argjson console "${console_session:-true}" \
    --argjson answers "[${alert_answers:-0}]" '{
      displays: [{id: 1, main: true, bounds: [0, 0, 1440, 900]}], socket: $socket,
      console_session: $console, product_version: $version, alert_log: $alerts,
      alert_answers: $answers, status_log: $status, browser: $browser}' >"$sim.new"
  chmod 644 "$sim.new"
  mv "$sim.new" "$sim"
}

release() {  # release VERSION
  rm -rf "$work/releases/$1" "$work/site"
  mkdir -p "$work/releases/$1/VAXO.app/Contents/MacOS" "$work/releases/$1/VAXO.app/Contents/Resources" \
    "$work/site"
  r=$work/releases/$1/VAXO.app/Contents
  printf '#!/bin/sh\necho "%s $#" >>%s\n' "$1" "$relaunched" >"$r/MacOS/VaxoLauncher"
  for program in kesu-desktop-shell kesu-device-agent; do
    printf '#!/bin/sh\necho %s %s\n' "$program" "$1" >"$r/MacOS/$program"
  done
  chmod 755 "$r/MacOS/"*
  cp "$anchors/native-login.json" "$r/Resources/"
  printf '{"enrollment_state_name":"VaxoTernovaClientCandidate","product_variant":"ternova_candidate","version":"%s"}\n' \
    "$1" >"$r/Resources/payload-manifest.json"
  RELEASE_OUT="$work/site" "$peers/make-release.sh" "$work/releases/$1/VAXO.app" "$1" primary \
    "$anchors/update-primary.key" || { echo "FAIL: make-release.sh $1"; exit 1; }
  jq -n --arg prefix "$release_prefix" --arg zip "VAXO-$1.zip" '{
    routes: {("GET " + $prefix + "/manifest.json"): {file: "site/manifest.json"}},
    files: {($prefix + "/" + $zip): ("site/" + $zip)}}' >"$work/origin.new"
  mv "$work/origin.new" "$work/origin.json"
}

launcher() {  # as root instead with run_as_root set
  user=$user65534
  [ -z "${run_as_root:-}" ] || user=
  # With $system_bus (desktop_buses.sh) the desktop's backends instead of the stand-in.
  platform="KESU_PLATFORM_SIM=$sim"
  [ -z "${system_bus:-}" ] || platform="DBUS_SYSTEM_BUS_ADDRESS=$system_bus"
  ${exec_launcher:+exec} $user env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    HOME="$home" TMPDIR="$work/tmp" SSL_CERT_FILE="$shared/ca.pem" "$platform" \
    ${session_bus:+DBUS_SESSION_BUS_ADDRESS=$session_bus} \
    BROWSER_LOG="$shared/browser.log" ${DISPLAY:+DISPLAY=$DISPLAY} \
    ${XAUTHORITY:+XAUTHORITY=$XAUTHORITY} \
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    "$app/Contents/MacOS/VaxoLauncher" "$@"
}

# start_launcher OUTPUT ARGS...: the launcher in the background, its output in OUTPUT; its pid in
# $launcher_pid (added to $pids).
start_launcher() {
  output=$1
  shift
  (exec_launcher=1 launcher "$@") >"$output" 2>&1 &
  launcher_pid=$!
  pids="$pids $launcher_pid"
}

sim_op() { printf '%s\n' "$1" | as_user socat -t 5 - "UNIX-CONNECT:$sim_socket"; }

# The OpenID provider at https://id.kesu.test (127.0.0.2) and the control-plane peer at
# https://api.kesu.test (127.0.0.3) with the service peer on the same origin, once /etc/hosts
# names them.
identity_and_control_up() {
  start_peer idp 443 node "$peers/oidc/provider.mjs" --host 127.0.0.2 --port 443 \
    --origin https://id.kesu.test --tls "$anchors/id.kesu.test.pem" "$anchors/id.kesu.test.key" \
    --log "$work/idp.jsonl" --redirect-port 47811 --client-id kesu-desktop-dev \
    --resource https://api.kesu.test/
  echo '{"me":{"id":"user-1"}}' >"$work/control.json"
  cp "$peers/service/run.json" "$work/service.json"
  start_peer control 443 env NODE_EXTRA_CA_CERTS="$anchors/ca.pem" node "$peers/control-plane/server.mjs" \
    --host 127.0.0.3 --port 443 --tls "$anchors/api.kesu.test.pem" "$anchors/api.kesu.test.key" \
    --scenario "$work/control.json" --log "$work/control.jsonl" --idp https://id.kesu.test/oidc \
    --service "$work/service.json" --service-log "$work/service.jsonl"
}

system_up() {
  for tool in jq node socat setpriv zip openssl curl; do
    command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
  done
  [ -d "$peers/node_modules/oidc-provider" ] && [ -d "$peers/node_modules/ws" ] ||
    { echo "the peers' npm packages are missing (scripts/install-deps)"; exit 1; }
  ip link set lo up
  # Each peer's address is configured on the loopback interface, as a host's own addresses are.
  # Without one besides 127.0.0.1, glibc's getaddrinfo with AI_ADDRCONFIG finds no IPv4 address
  # for any name, and WebKit's network process asks it so (one family at a time): the shell's
  # web views could not resolve the peers' names that /etc/hosts gives.
  for address in 127.0.0.2 127.0.0.3 127.0.0.4; do
    ip addr add "$address/32" dev lo || { echo "cannot add $address to the loopback interface"; exit 1; }
  done
  printf '127.0.0.1 localhost\n127.0.0.2 id.kesu.test\n127.0.0.3 api.kesu.test\n127.0.0.4 updates.kesu.test\n' \
    >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts || { echo "skipped: cannot mount over /etc/hosts"; exit 77; }

  identity_and_control_up
  release "${initial_release:-0.4.32}"
  start_peer origin 443 node "$peers/control-plane/server.mjs" --host 127.0.0.4 --port 443 \
    --tls "$anchors/updates.kesu.test.pem" "$anchors/updates.kesu.test.key" \
    --scenario "$work/origin.json" --log "$work/origin.jsonl"

  user_setup
}

# The chat page the real shell loads from https://api.kesu.test/: the stand-in page of
# tools/peers/chat-page, served by the control-plane peer, whose log (control.jsonl) holds the
# page's reports. WebKit trusts the system's bundle alone: the test CA joins it inside the
# namespace, as /etc/hosts names the peers there.
chat_page_up() {
  node "$peers/chat-page/server.mjs" --print-page "$@" >"$work/chat-page.html" || return 1
  jq --rawfile page "$work/chat-page.html" \
    '.routes["GET /"] = {type: "text/html; charset=utf-8", body: $page}' "$work/control.json" \
    >"$work/control.new" && mv "$work/control.new" "$work/control.json" || return 1
  cat /etc/ssl/certs/ca-certificates.crt "$anchors/ca.pem" >"$work/ca-certificates.crt" &&
    mount --bind "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
}

# The user's side, without the peers: what the launcher (user 65534) reads is copied where it
# can read it; the bundle's folders are the user's (the shell writes beside itself, an update
# exchanges the bundle), its programs hard links to the build's where the file system allows,
# its resources readable copies.
user_setup() {
  mkdir -p "$work/apps" "$home" "$work/tmp" "$shared"
  chmod 755 "$work"
  chmod 777 "$shared"
  cp "$anchors/ca.pem" "$peers/browser.sh" "$shared/"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  for program in "$app_source/Contents/MacOS/"*; do
    ln "$program" "$app/Contents/MacOS/" 2>/dev/null || cp -p "$program" "$app/Contents/MacOS/"
  done
  [ ! -d "$app_source/Contents/Frameworks" ] || cp -pr "$app_source/Contents/Frameworks" "$app/Contents/"
  if [ -z "${real_shell:-}" ]; then
    # A copy in place of the link, which would otherwise write through to the build's shell.
    rm -f "$shell"
    cp -p "$app_source/../bin/kesu-session-probe" "$shell"
  fi
  # Files and folders (the speech assets' folder among them), readable by the user it runs as.
  for file in "$app_source/Contents/Resources/"*; do
    cp -r "$file" "$app/Contents/Resources/" && chmod -R a+rX,go-w "$app/Contents/Resources/${file##*/}"
  done
  ln -s "$shell_out" "$shell.out"
  find "$work/apps" -type d -exec chown 65534:65534 {} +
  chown -R 65534:65534 "$home" "$work/tmp"
  scenario
}
