#!/bin/sh
# ctest: integration
# The chat window through the headless driver, on its test clock: a show before the page is
# ready waits 1.5 s (one delay for two requests), a page that never gets ready fails after 5 s
# and is reloaded after 2, 4, 8, 15, then 30 s each; the close button hides the same window and
# keeps the page; an operation steps the window aside once and its end brings it back; an
# ambient surface covers the visible frame, hides the orb and lets the mouse through, and the
# fixed shortcut switches it to interactive and back, storing the overrides. (Saving and
# recording the hotkeys are shown on a real X screen by hotkeys_x11.sh.)
set -u
bin=$1
sim=$bin/kesu-shell-sim
devlink=$bin/devlink
command -v jq >/dev/null || { echo "jq is missing (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
unset KESU_PLATFORM_SIM DISPLAY KESU_SESSION_SOCK KESU_SESSION_NONCE
export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
printf '{"endpoint":"https://h.example/","device_id":"dev-1"}' >"$work/shell.json"
screen="--sim-screen 0,0,1920,1080:0,40,1920,1040"

page() { jq -cn --arg page "$1" --arg text "$2" '{op:"page",page:$page,text:$text}'; }
mark() { jq -cn --arg t "$1" '{op:"echo",text:("mark " + $t)}'; }
advance() { echo "{\"op\":\"advance_ms\",\"ms\":$1}"; }
presentation() {  # presentation [TASK]
  if [ $# = 1 ]; then
    page chat "{\"type\":\"presentation\",\"state\":\"idle\",\"label\":\"x\",\"connected\":true,\"runtime_id\":null,\"task\":\"$1\"}"
  else
    page chat '{"type":"presentation","state":"idle","label":"x","connected":true,"runtime_id":null,"task":null}'
  fi
}
# The chat window's visible changes and the marks, one word each.
summary() {
  jq -Rr '. as $l | (try fromjson catch $l) |
    if type == "string" then (if startswith("mark ") then .[5:] else empty end)
    elif .effect == "order_front" and .id == 2 then (if .key == false then "front-passive" else "front" end)
    elif .effect == "order_out" and .id == 2 then "out"
    elif .effect == "order_out" and .id == 1 then "orb-out"
    elif .effect == "order_front" and .id == 1 then "orb-front"
    elif .effect == "page_load" then "load"
    elif .effect == "activation_policy" then (if .regular then "regular" else "accessory" end)
    else empty end' "$1" | tr '\n' ' ' | sed 's/end .*$//'
}
run() {  # run SCRIPT OUT
  # The mark "end" keeps the shell's teardown (windows ordered out at exit) out of the summaries.
  { cat "$1"; mark end; } | "$sim" $screen --config "$work/shell.json" >"$2" 2>"$work/err" ||
    fail "the driver ended with $?: $(cat "$work/err")"
  check "the driver's complaints ($1)" "" "$(cat "$work/err")"
}

# --- the show delay, the watchdog and the reloads.
{
  mark start
  echo '{"op":"event","event":"launcher_show_chat"}'
  echo '{"op":"event","event":"launcher_show_chat"}'
  advance 1499; mark 1.499s; advance 1; mark 1.5s
  advance 4999; mark 6.499s; advance 1; mark failed
  for wait in 2 4 8 15 30 30; do
    advance $((wait * 1000 - 1)); mark "-1ms"; advance 1; mark "${wait}s"
    echo '{"op":"load","page":"chat"}'; advance 5000; mark failed
  done
} >"$work/reloads.in"
run "$work/reloads.in" "$work/reloads.out"
check "show delay, watchdog, reloads" \
  "accessory orb-front load start 1.499s regular front 1.5s 6.499s failed -1ms load 2s failed -1ms load 4s failed -1ms load 8s failed -1ms load 15s failed -1ms load 30s failed -1ms load 30s failed " \
  "$(summary "$work/reloads.out")"

# --- the close button, then step-aside: the page ready, shown, operations start and end.
{
  echo '{"op":"load","page":"chat"}'
  page chat '{"type":"ready"}'
  presentation
  echo '{"op":"event","event":"launcher_show_chat"}'
  mark shown
  echo '{"op":"chat_window","act":"close"}'
  mark closed
  echo '{"op":"event","event":"launcher_show_chat"}'
  mark again
  presentation operation_running
  presentation operation_running
  mark running
  presentation completed
  mark completed
  presentation operation_running
  echo '{"op":"event","event":"launcher_show_chat"}'
  presentation completed
  mark "user-reopened"
} >"$work/aside.in"
run "$work/aside.in" "$work/aside.out"
check "close and step-aside" \
  "accessory orb-front load regular front shown out accessory closed regular front again out running front-passive completed out regular front user-reopened " \
  "$(summary "$work/aside.out")"
check "one window, one page load" "2 1" \
  "$(jq -Rr 'try fromjson catch empty | select(.effect == "window") | .id' "$work/aside.out" | tail -n1) $(grep -c '"page_load"' "$work/aside.out")"

# --- an ambient surface, and the fixed shortcut switching it.
profile=$(find "$XDG_DATA_HOME/Vaxo2" -mindepth 1 -maxdepth 1 -type d ! -name plugins | head -n1)
[ -d "$profile" ] || fail "no profile folder"
jq -cn '{id:"team.ambient",name:"Ambient",version:"1.0.0",author:"t",description:"d",
  surface:{material:"clear",chrome:"borderless",opacity:0,window_opacity:100,click_through:true,always_on_top:true}}' \
  >"$work/entry.json"
"$devlink" plugins --device dev-1 market-install surface <"$work/entry.json" >/dev/null ||
  fail "no surface installed"
{
  echo '{"op":"load","page":"chat"}'
  page chat '{"type":"ready"}'
  echo '{"op":"event","event":"launcher_show_chat"}'
  mark ambient
  echo '{"op":"hotkey","id":2}'
  mark interactive
  echo '{"op":"hotkey","id":2}'
  mark ambient-again
} >"$work/ambient.in"
run "$work/ambient.in" "$work/ambient.out"
states() {  # the chat window's state after each mark
  jq -Rc '. as $l | (try fromjson catch $l) |
    if type == "string" then (if startswith("mark ") then .[5:] else empty end)
    elif .effect == "chat_window_state" then [.chrome, .level, .alpha, .opaque, .shadow, .ignore_mouse, .frame, .key]
    else empty end' "$1"
}
check "ambient, interactive, ambient" \
  '["borderless",3,255,false,false,true,[0,40,1920,1040],false]
"ambient"
["standard",0,255,true,true,false,[80,260,1080,760],true]
"interactive"
["borderless",3,255,false,false,true,[0,40,1920,1040],true]
"ambient-again"' "$(states "$work/ambient.out" | awk '/^"end"$/ { exit } /^"/ { print last; print; next } { last = $0 }')"
# The orb's last order before each mark.
check "the orb steps back for ambient mode" "orb-out ambient orb-front interactive orb-out ambient-again" \
  "$(summary "$work/ambient.out" | tr ' ' '\n' | awk '/^orb-/ { orb = $0 } /^(ambient|interactive|ambient-again)$/ { print orb; print }' | tr '\n' ' ' | sed 's/ $//')"
check "the stored override" '{"material":"clear","chrome":"borderless","opacity":0,"click_through":true}' \
  "$(jq -c '.override_spec | {material, chrome, opacity, click_through}' "$profile/surface-config.json")"
check "the fixed shortcut is held while a surface is in effect" "1" \
  "$(grep -c '"effect":"hotkey_register","id":2' "$work/ambient.out")"

exit $status
