#!/bin/sh
# devlink page-intake and plugin-fetch: the intake's verdicts on page messages by origin, and the
# plugin scheme's answers and refusals from the plugins folder of XDG_DATA_HOME.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

intake() {  # intake NAME FROM MESSAGE WANTED_OUTPUT
  printf '%s' "$3" >"$work/msg.json"
  expect "$1" 0 "$4" sh -c "'$devlink' page-intake --from $2 <'$work/msg.json'"
}
resize='{"type":"orb_resize","width":640,"height":480}'
intake "orb_resize from the orb" orb "$resize" "admitted $resize"
intake "orb_resize from the chat" chat "$resize" dropped
intake "ready with another member" chat '{"type":"ready","x":1}' dropped
intake "enroll without consent" chat \
  '{"type":"auth_request","operation":"enroll","request_id":1,"generation":1,"consent":false}' dropped
intake "generation 2^53" chat \
  '{"type":"auth_request","operation":"login","request_id":1,"generation":9007199254740992}' dropped
shortcut='{"enabled":true,"ctrl":true,"alt":false,"shift":false,"win":false,"key":"P"}'
small=$(printf '{"type":"hotkeys_save","pause":%s,"stop":%s}' "$shortcut" "$shortcut")
big=$(printf '%s%*s' "$small" $((30000 - ${#small})) '')
check "the hotkeys_save is 30000 bytes" 30000 "$(printf '%s' "$big" | wc -c | tr -d ' ')"
intake "a 30000-byte hotkeys_save" chat "$big" dropped
rects=$(printf '[0,0,1,1],%.0s' $(seq 25))
intake "25 rectangles" chat "{\"type\":\"surface_interactive_rects\",\"rects\":[${rects%,}]}" dropped
intake "24 rectangles" chat "{\"type\":\"surface_interactive_rects\",\"rects\":[$(printf '[0,0,1,1],%.0s' $(seq 24) | sed 's/,$//')]}" \
  "admitted {\"type\":\"surface_interactive_rects\",\"rects\":[$(printf '[0.0,0.0,1.0,1.0],%.0s' $(seq 24) | sed 's/,$//')],\"input_focused\":false}"
intake "presentation with task foo" chat \
  '{"type":"presentation","state":"thinking","label":"想一想","connected":true,"task":"foo"}' \
  'admitted {"type":"presentation","state":"thinking","label":"想一想","connected":true,"runtime_id":null,"task":null}'
expect "no origin" 2 "" "$devlink" page-intake

# --- the plugin scheme, from $XDG_DATA_HOME/Vaxo2/plugins.
export XDG_DATA_HOME="$work/data"
plugins=$XDG_DATA_HOME/Vaxo2/plugins
mkdir -p "$plugins/p1/x" "$work/outside"
printf '<p>' >"$plugins/p1/INDEX.HTML"
printf 'a{color:red}' >"$plugins/p1/a.css"
printf 'r' >"$plugins/p1/README"
printf 's{}' >"$work/outside/s.css"
ln -s "$work/outside" "$plugins/p1/out"
truncate -s 33554432 "$plugins/p1/big.png"
truncate -s 33554433 "$plugins/p1/bigger.png"
served() {  # served URL TYPE LENGTH
  expect "$1" 0 "200
Content-Type: $2
Content-Length: $3
X-Content-Type-Options: nosniff
Cache-Control: no-store" "$devlink" plugin-fetch "$1"
}
served vaxo-plugins://local/p1/INDEX.HTML "text/html; charset=utf-8" 3
served vaxo-plugins://local/p1/x/%2e%2e/a.css "text/css; charset=utf-8" 12
served vaxo-plugins://local/p1/big.png image/png 33554432
for url in vaxo-plugins://LOCAL/p1/a.css vaxo-plugins://local/p1 vaxo-plugins://local/p1/out/s.css \
  vaxo-plugins://local/p1/README vaxo-plugins://local/p1/bigger.png vaxo-plugins://local/p1/../a.css; do
  expect "$url" 1 "error -1100" "$devlink" plugin-fetch "$url"
done
expect "no URL" 1 "error -1000" "$devlink" plugin-fetch ""
# Without a plugins folder nothing is served.
expect "no home" 1 "error -1100" env -u XDG_DATA_HOME -u HOME "$devlink" plugin-fetch vaxo-plugins://local/p1/a.css
exit $status
