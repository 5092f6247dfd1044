#!/bin/sh
# devlink plugins: the plugin store on a real plugins folder under a fresh HOME: manifest checks,
# the listing's order, the choice file's bytes and its operations, and the settings writer at
# symbolic links.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir "$HOME"
plugins="$HOME/.local/share/Vaxo2/plugins"

plugin() {  # plugin DIR ID KIND NAME [MEMBERS]: a manifest (MEMBERS go after "kind")
  mkdir -p "$1"
  printf '{"schema":1,"id":"%s","name":"%s","version":"1.0","kind":"%s"%s}' \
    "$2" "$4" "$3" "${5:-}" > "$1/vaxo-plugin.json"
}
pad() {  # pad FILE SIZE: the file filled with spaces up to SIZE bytes
  n=$(($2 - $(wc -c < "$1")))
  head -c "$n" /dev/zero | tr '\0' ' ' >> "$1"
}

# The choice file as the first change writes it: seven lines, no final line feed.
expect "set voice on" 0 ok "$devlink" plugins set voice on
printf '{\n  "companion": null,\n  "theme": null,\n  "builtin_theme": null,\n  "voice": true,\n  "step_aside": true\n}' > "$work/seven"
cmp -s "$work/seven" "$plugins/plugins-choice.json" || fail "the default choice: $(cat "$plugins/plugins-choice.json")"
check "plugins folder mode" 700 "$(stat -c %a "$plugins")"

# Connectors switched on in order; a theme is no connector and leaves the file as it was.
connector=',"connector":{"transport":"stdio","command":"srv"}'
plugin "$plugins/a" a connector Ca "$connector"
plugin "$plugins/b" b connector Cb "$connector"
plugin "$plugins/t" t theme T ',"theme":{}'
expect "A on" 0 ok "$devlink" plugins connector a on
expect "B on" 0 ok "$devlink" plugins connector b on
expect "A on again" 0 ok "$devlink" plugins connector a on
check "connectors" '["b","a"]' "$("$devlink" decode choice < "$plugins/plugins-choice.json" | jq -c .connectors)"
sum=$(sha256sum < "$plugins/plugins-choice.json")
expect "a theme as connector" 1 plugin_kind_mismatch "$devlink" plugins connector t on
expect "not installed" 1 plugin_not_installed "$devlink" plugins connector gone on
check "choice bytes after refusals" "$sum" "$(sha256sum < "$plugins/plugins-choice.json")"
expect "theme base" 0 ok "$devlink" plugins choose theme t --base velmor
expect "theme base refused" 1 plugin_theme_base_invalid "$devlink" plugins choose theme --base Classic
expect "chosen theme" 0 t "$devlink" plugins chosen theme
expect "chosen companion" 0 none "$devlink" plugins chosen companion

# Manifest checks.
m="$work/m"
plugin "$m" m voice M && mkdir "$m/speech"
expect "valid" 0 ok "$devlink" plugins check "$m"
pad "$m/vaxo-plugin.json" 65536
expect "65,536 bytes" 0 ok "$devlink" plugins check "$m"
printf ' ' >> "$m/vaxo-plugin.json"
expect "65,537 bytes" 1 plugin_manifest_invalid "$devlink" plugins check "$m"
plugin "$work/real" m voice M
rm "$m/vaxo-plugin.json" && ln -s "$work/real/vaxo-plugin.json" "$m/vaxo-plugin.json"
expect "a linked manifest" 1 plugin_manifest_missing "$devlink" plugins check "$m"
rm "$m/vaxo-plugin.json"
plugin "$m" m_1 voice M
expect "an underscore" 1 plugin_id_invalid "$devlink" plugins check "$m"
plugin "$m" m voice M ',"theme":{}'
expect "voice with a theme" 1 plugin_kind_mismatch "$devlink" plugins check "$m"
plugin "$m" m theme M ',"theme":{"vars":{"--bg":"#abcd"}}'
expect "a 4-digit colour" 1 plugin_theme_colour_invalid "$devlink" plugins check "$m"
expect "no folder" 1 plugin_manifest_missing "$devlink" plugins check "$work/none"

# Voice plugins named B and A: A is listed first and chosen, whatever the folder order.
plugin "$plugins/vb" vb voice B && mkdir "$plugins/vb/speech"
plugin "$plugins/va" va voice A && mkdir "$plugins/va/speech"
expect "list" 0 "$(printf 'va\tvoice\tA\nvb\tvoice\tB\na\tconnector\tCa\nb\tconnector\tCb\nt\ttheme\tT')" \
  "$devlink" plugins list
expect "chosen voice" 0 va "$devlink" plugins chosen voice
expect "voice off" 0 ok "$devlink" plugins set voice off
expect "chosen voice when off" 0 none "$devlink" plugins chosen voice
expect "remove" 0 ok "$devlink" plugins remove a
check "connectors after removal" '["b"]' "$("$devlink" decode choice < "$plugins/plugins-choice.json" | jq -c .connectors)"
expect "remove again" 1 plugin_not_installed "$devlink" plugins remove a

# The settings writer: a link to a file is refused and its target kept; a dangling one replaced.
s="$work/settings"
mkdir "$s" && printf 'kept' > "$work/target"
ln -s "$work/target" "$s/linked.json"
sum=$(sha256sum < "$work/target")
printf '{}' > "$work/bytes"
expect "onto a link" 1 settings_contains_link "$devlink" plugins write-settings "$s" linked.json < "$work/bytes"
check "target unchanged" "$sum" "$(sha256sum < "$work/target")"
ln -s "$work/missing" "$s/dangling.json"
expect "onto a dangling link" 0 ok "$devlink" plugins write-settings "$s" dangling.json < "$work/bytes"
[ -f "$s/dangling.json" ] && [ ! -L "$s/dangling.json" ] || fail "dangling link not replaced"
check "dangling replaced mode" 600 "$(stat -c %a "$s/dangling.json")"
[ ! -e "$work/missing" ] || fail "written through the dangling link"

HOME=relative expect "no home" 1 "" "$devlink" plugins list
exit $status
