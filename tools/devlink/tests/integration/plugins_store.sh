#!/bin/sh
# devlink plugins install against real counterparts: inotifywait watches the plugins folder while
# a plugin is installed over an installed one and removed (its own name comes and goes only by
# moves; every file is made under a dot name), and cp -a, diff -r and stat judge the copy.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
command -v inotifywait >/dev/null || { echo "inotifywait missing"; exit 77; }
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir "$HOME"
plugins="$HOME/.local/share/Vaxo2/plugins"

plugin() {  # plugin DIR ID NAME: a companion plugin with its page
  mkdir -p "$1"
  printf '{"schema":1,"id":"%s","name":"%s","version":"1.0","kind":"companion","companion":{"entry":"index.html","width":200,"height":200,"shape":"ellipse"}}' \
    "$2" "$3" > "$1/vaxo-plugin.json"
  printf '<html>%s</html>' "$3" > "$1/index.html"
}

# A picked folder with hidden files, nested folders, odd modes and a named pipe.
src="$work/picked"
plugin "$src" team.pal New
mkdir -p "$src/.assets/img" "$src/empty"
head -c 300000 /dev/urandom > "$src/.assets/img/big.bin"
printf 'x' > "$src/run.sh" && chmod 751 "$src/run.sh"
chmod 640 "$src/index.html"
mkfifo "$src/pipe"

old="$work/old"
plugin "$old" team.pal Old
expect "first install" 0 team.pal "$devlink" plugins install "$old"

inotifywait -m -r -e create,modify,close_write,moved_to,moved_from,delete \
  --format '%e %w%f' "$plugins" > "$work/events" 2> "$work/inotify.err" &
pids="$pids $!"
wait_grep "$work/inotify.err" "Watches established" || exit 1

expect "install over it" 0 team.pal "$devlink" plugins install "$src"
expect "remove" 0 ok "$devlink" plugins remove team.pal
plugin "$work/last" zz.last Last
expect "a last install marks the end" 0 zz.last "$devlink" plugins install "$work/last"
wait_grep "$work/events" "MOVED_TO.*/plugins/zz.last$" || exit 1

# The plugin's own name appears only as a move, and nothing is made or written under it.
sed 's/^\([A-Z_]*\)[^ ]*/\1/' "$work/events" > "$work/moves"
own=$(grep -E "^(CREATE|MODIFY|CLOSE_WRITE|MOVED_TO|MOVED_FROM) $plugins/team\.pal(/|$)" "$work/moves")
check "events under the plugin's own name" "MOVED_FROM $plugins/team.pal
MOVED_TO $plugins/team.pal
MOVED_FROM $plugins/team.pal" "$own"
# (inotify names a file made with O_TMPFILE "#" and its inode number until it is linked in.)
grep -E "^(CREATE|MODIFY|CLOSE_WRITE) " "$work/moves" | grep -v "^[A-Z_]* $plugins/[.#]" \
  > "$work/undotted"
check "files made outside working names" "" "$(cat "$work/undotted")"

# The copy equals cp -a's (the pipe left out) in contents and file modes.
expect "reinstall" 0 team.pal "$devlink" plugins install "$src"
cp -a "$src" "$work/reference" && rm "$work/reference/pipe"
diff -r "$work/reference" "$plugins/team.pal" || fail "the copy differs from cp -a's"
for f in index.html run.sh vaxo-plugin.json .assets/img/big.bin; do
  check "mode of $f" "$(stat -c %a "$work/reference/$f")" "$(stat -c %a "$plugins/team.pal/$f")"
done
[ ! -e "$plugins/team.pal/pipe" ] || fail "the pipe was copied"

# A link anywhere below the picked folder refuses the install and leaves no working folder.
ln -s /etc/hostname "$src/.assets/img/host"
expect "a link below" 1 plugin_contains_link "$devlink" plugins install "$src"
check "working folders" "" "$(ls -A "$plugins" | grep '^\.installing-')"
exit $status
