#!/bin/sh
# devlink decode shell:MODE: the shell records read, written and shown as page values, refusals
# with the reader's message (exit 1), and the options each mode offers.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

check() {  # check MODE_AND_OPTIONS INPUT EXPECTED_OUTPUT EXPECTED_EXIT
  out=$(printf '%s' "$2" | "$devlink" decode $1)
  rc=$?
  if [ "$out" != "$3" ] || [ "$rc" != "$4" ]; then
    printf '%s\n' "decode $1 of '$2': got '$out' (exit $rc), want '$3' (exit $4)"
    status=1
  fi
}

# The voice manifest is written as nine lines, the last "}" with no line feed after it.
printf '{"schema": 1, "id": "vaxo.voice", "name": "Voice", "version": "1.0.0", "kind": "voice"}' > "$work/voice.json"
"$devlink" decode shell:manifest --written < "$work/voice.json" > "$work/out"
printf '{\n  "schema": 1,\n  "id": "vaxo.voice",\n  "name": "Voice",\n  "version": "1.0.0",\n  "author": "",\n  "description": "",\n  "kind": "voice"\n}\n' > "$work/want"
cmp -s "$work/out" "$work/want" || { echo "voice manifest text differs"; status=1; }

# Written manifests read back to themselves, for every combination of present part members.
p1='"companion": {"entry": "a.html", "width": 64, "height": 64, "shape": "rect"}'
p2='"theme": {"vars": {"--bg": "#fff"}, "tint": 10}'
p3='"surface": {"material": "mica", "always_on_top": true}'
p4='"connector": {"transport": "stdio", "command": "tool", "secrets": [{"name": "k", "env": "K"}]}'
p5='"menu": {"items": [{"label": "l", "task": "t"}]}'
p6='"remote_control": {"mode": "builtin_e2e_v1"}'
mask=0
while [ $mask -lt 64 ]; do
  text='{"schema": 1, "id": "p", "name": "P", "version": "1", "kind": "voice"'
  n=1
  while [ $n -le 6 ]; do
    if [ $((mask >> (n - 1) & 1)) -eq 1 ]; then eval "text=\"\$text, \$p$n\""; fi
    n=$((n + 1))
  done
  printf '%s}' "$text" | "$devlink" decode shell:manifest --written > "$work/once"
  "$devlink" decode shell:manifest --written < "$work/once" > "$work/twice"
  cmp -s "$work/once" "$work/twice" || { echo "manifest $mask does not read back to itself"; status=1; }
  mask=$((mask + 1))
done
[ "$(grep -c . "$work/once")" -eq 55 ] || { echo "the manifest with every part is not 55 lines"; status=1; }

check shell:market-source-record '[{}]' 'refused: missing field `id` at line 1 column 3' 1
check shell:manifest '[1,"a","b","c"]' \
  'refused: invalid length 6, expected struct Manifest with 13 elements at line 1 column 15' 1
check shell:manifest '[]' 'refused: invalid length 0, expected struct Manifest with 13 elements at line 1 column 2' 1

check shell:surface-spec '{"opacity": 50.0}' \
  'refused: invalid type: floating point `50`, expected u8 at line 1 column 16' 1
check shell:surface-spec '{"material": {"mica": {}}}' 'refused: invalid type: map, expected unit at line 1 column 22' 1
defaults='{"material":"clear","chrome":"borderless","opacity":0,"window_opacity":100,"idle_opacity":null,"hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,"click_through":false}'
check "shell:surface-spec --content" '{"material": {"mica": {}}}' "$(printf '%s' "$defaults" | sed 's/"clear"/"mica"/')" 0
check shell:surface-spec '{}' "$defaults" 0
check shell:surface-spec '[]' "$defaults" 0
five='{
  "material": "clear",
  "chrome": "borderless",
  "opacity": 0,
  "window_opacity": 100,
  "hover_solidify": true
}'
check "shell:surface-spec --written" '{}' "$five" 0
check "shell:surface-spec --written" '[]' "$five" 0
check "shell:surface-spec --page" '{"always_on_top": true}' \
  '{"always_on_top":true,"chrome":"borderless","hover_solidify":true,"material":"clear","opacity":0,"window_opacity":100}' 0
check shell:surface-spec 'null' 'null' 0

check shell:theme '{}' '{"base":"classic","vars":{},"background":null,"tint":null,"blur":null}' 0
check shell:menu '{"items": []}' '{"items":[]}' 0
check "shell:menu --written" '{"items": []}' '{
  "items": []
}' 0

printf '%s' '{"schema":1,"exported_at_ms":1700000000000,"sources":[],"installed":[{"id":"vaxo.remote-control","name":"","version":"1.0.0","author":"","description":"","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}}]}' > "$work/profile.json"
"$devlink" decode shell:plugin-profile-export --written < "$work/profile.json" > "$work/out"
printf '{\n  "schema": 1,\n  "exported_at_ms": 1700000000000,\n  "sources": [],\n  "installed": [\n    {\n      "id": "vaxo.remote-control",\n      "name": "",\n      "version": "1.0.0",\n      "author": "",\n      "description": "",\n      "kind": "remote_control",\n      "remote_control": {\n        "mode": "builtin_e2e_v1"\n      }\n    }\n  ]\n}\n' > "$work/want"
cmp -s "$work/out" "$work/want" || { echo "remote-control profile text differs"; status=1; }
check shell:plugin-profile-export '[1, 1700000000000]' '{"schema":1,"exported_at_ms":1700000000000,"sources":[],"installed":[]}' 0
check shell:plugin-profile-export '{"schema":1,"exported_at_ms":1,"installed":[{"id":"a","name":"b","version":"c","kind":"menu","companion":null}]}' \
  'refused: unknown field `companion`, expected one of `id`, `name`, `version`, `author`, `description`, `kind`, `enabled`, `theme`, `surface`, `menu`, `remote_control`, `connector` at line 1 column 104' 1

# Options a mode does not offer, unknown modes and stray arguments are usage errors (exit 2).
for args in "shell:manifest --content" "shell:theme --page" "shell:surface-spec --written --page" \
            "shell:nonsense" "shell:" "shell:theme extra" "shell:theme --bogus"; do
  printf '{}' | "$devlink" decode $args >/dev/null 2>&1
  rc=$?
  [ $rc -eq 2 ] || { echo "decode $args: exit $rc, want 2"; status=1; }
done
exit $status
