#!/bin/sh
# devlink plugins startup and the user-made companions against real counterparts: on an empty
# home the start-up steps write and choose the minimal halo, its markers and the migration record;
# a second run changes nothing in the plugins and profile folders (inotifywait); an edited page is
# rewritten; a picture companion holds its picture; a picture too large for the plugin scheme and
# a named pipe are refused at once.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
command -v inotifywait >/dev/null || { echo "inotifywait missing"; exit 77; }
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir "$HOME"
data="$HOME/.local/share/Vaxo2"
plugins="$data/plugins"
profile="$data/dev-1"

expect "first start" 0 changed "$devlink" plugins --device dev-1 startup
check "halo chosen" vaxo.minimal-halo "$("$devlink" plugins chosen companion)"
check "installed" "plugins-choice.json
vaxo.minimal-halo" "$(ls "$plugins")"
check "markers" "1
1" "$(cat "$plugins/.minimal-halo-default-v1" "$plugins/.surface-opt-in-migrated")"
check "record" '{
  "schema": 1,
  "completed": [
    "minimal_halo_default_v1",
    "retire_default_ambient_surface_v1"
  ]
}' "$(cat "$profile/client-migrations.json")"

# A second start, watched: nothing in either folder is created, written, moved or deleted.
inotifywait -m -r -e create,modify,moved_to,moved_from,delete,attrib --format '%w%f %e' \
  "$plugins" "$profile" >"$work/events" 2>"$work/watch.err" &
watch=$!
pids="$pids $watch"
while ! grep -q "Watches established" "$work/watch.err"; do sleep 0.05; done
expect "second start" 0 unchanged "$devlink" plugins --device dev-1 startup
# A marker of our own after the run: once it is seen, everything before it was seen too.
touch "$work/home/.local/share/Vaxo2/plugins/.z-end-of-run"
while ! grep -q "z-end-of-run" "$work/events"; do sleep 0.05; done
kill "$watch"
check "second start touched nothing" "" "$(grep -v z-end-of-run "$work/events")"
rm "$plugins/.z-end-of-run"

printf '<p>mine</p>' >"$plugins/vaxo.minimal-halo/index.html"
expect "edited page" 0 unchanged "$devlink" plugins --device dev-1 startup
case $(cat "$plugins/vaxo.minimal-halo/index.html") in
  *"<title>Lumeth极简光环</title>"*) ;;
  *) fail "the edited page was not rewritten" ;;
esac

# User-made companions.
printf 'PNG bytes' >"$work/pic.PNG"
first=$("$devlink" plugins create-companion "我的猫" "$work/pic.PNG" --whole)
second=$("$devlink" plugins create-companion "我的猫" "$work/pic.PNG" --whole)
[ "$first" != "$second" ] || fail "two companions share the id $first"
check "files" "index.html picture.png vaxo-plugin.json" "$(ls "$plugins/$first" | tr '\n' ' ' | sed 's/ $//')"
check "picture" "PNG bytes" "$(cat "$plugins/$first/picture.png")"
check "companion" '{"entry":"index.html","width":220,"height":220,"shape":"rect"}' \
  "$(jq -c .companion "$plugins/$first/vaxo-plugin.json")"
head -c 33554433 /dev/zero >"$work/big.png"
mkfifo "$work/pipe.png"
expect "33,554,433 bytes" 1 plugin_picture_unreadable "$devlink" plugins create-companion a "$work/big.png" --round
# A pipe nobody writes to: refused at once, not waited on.
expect "named pipe" 1 plugin_picture_unreadable timeout 10 "$devlink" plugins create-companion a "$work/pipe.png" --round
exit $status
