#!/bin/sh
# devlink plugins --device against real counterparts: Node's crypto opens the sealed connector
# secrets with the key store's file and the plugin id, the agent's reader loads them, Node's URL
# decides the market URL rule as the store does, inotifywait watches a connector add and an
# import (every choice file the import writes has every connector off), and jq reads the view
# and the export.
set -u
devlink=$1
root=$(cd "$(dirname "$0")/../../../.." && pwd)
. "$(dirname "$0")/../lib/common.sh"
for tool in node inotifywait jq; do
  command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }
done
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir "$HOME"
data="$HOME/.local/share/Vaxo2"
plugins="$data/plugins"
keys="$HOME/.local/share/kesu-keychain"
store() { "$devlink" plugins --device dev-1 "$@"; }
mkdir -p "$plugins"

# --- A connector with two secrets, added while inotifywait watches.
inotifywait -m -r -e create,modify,close_write,moved_to,moved_from \
  --format '%e %w%f' "$plugins" > "$work/add.events" 2> "$work/add.err" &
pids="$pids $!"
wait_grep "$work/add.err" "Watches established" || exit 1
cat > "$work/request.json" <<'JSON'
{"id":"acme.tool","name":"Acme","connector":{"transport":"stdio","command":"true",
 "secrets":[{"name":"api_key","label":"API key","env":"API_KEY"},{"name":"b","label":"B","env":"B"}]},
 "secrets":{"b":"x\"y","api_key":"line\nnext"}}
JSON
expect "connector-add" 0 acme.tool store connector-add < "$work/request.json"
wait_grep "$work/add.events" "MOVED_TO $plugins/plugins-choice.json" || exit 1
secrets="$plugins/acme.tool/connector-secrets.bin"
check "plaintext" '{"api_key":"line\nnext","b":"x\"y"}' \
  "$(node "$root/tools/peers/connector-secrets.js" "$keys" "$secrets" acme.tool)"
expect "another plugin's associated data" 1 "does not open" \
  node "$root/tools/peers/connector-secrets.js" "$keys" "$secrets" acme.other
check "secrets file mode" 600 "$(stat -c %a "$secrets")"
check "connectors" '["acme.tool"]' "$(jq -c .connectors "$plugins/plugins-choice.json")"
check "the agent's reading" '{"api_key":9,"b":3}' \
  "$("$devlink" connector-configs "$plugins" | jq -c 'select(.plugin_id == "acme.tool") | .secrets')"
# The plugin's folder appears by one move; its files are made under the working name only.
sed 's/^\([A-Z_]*\)[^ ]*/\1/' "$work/add.events" > "$work/add.moves"
check "events under the plugin's own name" "MOVED_TO $plugins/acme.tool" \
  "$(grep -E " $plugins/acme\.tool(/|$)" "$work/add.moves")"

# --- Market sources: 17 are refused and the file keeps its bytes.
cat > "$work/two.json" <<'JSON'
[{"id":"m.one","name":"One","url":"https://one.example/index.json","public_key_b64":"a2V5"},
 ["m.two","Two","https://two.example:8443/?q=1"]]
JSON
expect "two sources" 0 ok store market-sources save < "$work/two.json"
expect "read back" 0 '[{"id":"m.one","name":"One","public_key_b64":"a2V5","url":"https://one.example/index.json"},{"id":"m.two","name":"Two","url":"https://two.example:8443/?q=1"}]' \
  store market-sources
cp "$data/dev-1/market-sources.json" "$work/sources.before"
jq -n '[range(17) | {id: "m\(.)", name: "M", url: "https://m.example/"}]' > "$work/17.json"
expect "17 sources" 1 market_sources_too_many store market-sources save < "$work/17.json"
cmp -s "$work/sources.before" "$data/dev-1/market-sources.json" || fail "the source file changed"

# --- The URL rule against Node's URL with the rule's checks on its result.
node -e '
const long = "https://a.com/" + "p".repeat(2048 - 14);
const urls = ["https://market.example/index.json", "HTTPS://Market.Example:8443/x?q=1&r",
  "https:example.com", "https://@a.com", "https:\\\\a.com\\x", "https://[::1]/", "https://1.2.3.4/",
  "https://a.com/\u00e9t\u00e9", "https://0x7f.1/", "https://%61.com/", long, long + "p", "",
  "http://a.com/", "wss://a.com/", "file:///etc/passwd", "https://u@a.com", "https://u:p@a.com",
  "https://:p@a.com", "https://a.com#", "https://a.com/#top", "https://a.com/ x",
  "https://a.com/\tx", "https://a.com/\u00a0", "https://a.com/\u2028", "https://a.com/\u3000",
  "https://a.com/\u0085", "https://a.com/\u007f", "https://a.com/\ufeff", "https://", "https://a b.com/",
  "//a.com/", "https://a.com:99999/", "https://[::1/", "https://xn--a.com/", "mailto:a@b.com",
  "https://a.com/?#", "https:/a.com", "https:////a.com"];
require("fs").writeFileSync(process.argv[1], JSON.stringify(urls.map((u) => [u])));
' "$work/corpus.json"
node "$root/tools/peers/url-oracle.js" "$work/corpus.json" > "$work/oracle.json"
node -e '
const fs = require("fs");
const [corpus, oracle, dir] = process.argv.slice(1);
const urls = JSON.parse(fs.readFileSync(corpus)).map(([u]) => u);
const parsed = JSON.parse(fs.readFileSync(oracle));
const bad = /[\u0000-\u0020\u007f-\u009f\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
urls.forEach((u, i) => {
  const r = parsed[i], n = Buffer.byteLength(u);
  const ok = n >= 1 && n <= 2048 && !bad.test(u) && r.ok && r.scheme === "https" &&
    r.username === "" && r.password === "" && r.host !== null && r.host !== "" && r.fragment === null;
  fs.writeFileSync(`${dir}/url.${i}.json`, JSON.stringify([{id: "m", name: "M", url: u}]));
  fs.writeFileSync(`${dir}/url.${i}.node`, ok ? "ok" : "market_source_url_invalid");
});
' "$work/corpus.json" "$work/oracle.json" "$work"
mkdir "$work/urls" && HOME="$work/urls" && export HOME
n=0 passed=0
while [ -f "$work/url.$n.json" ]; do
  got=$("$devlink" plugins --device dev-1 market-sources save < "$work/url.$n.json")
  check "URL $n: $(head -c 80 "$work/url.$n.json")" "$(cat "$work/url.$n.node")" "$got"
  [ "$got" = ok ] && passed=$((passed + 1))
  n=$((n + 1))
done
[ "$n" -ge 39 ] && [ "$passed" -ge 10 ] || fail "corpus of $n URLs, $passed passing"
HOME="$work/home" && export HOME

# --- The surface: an override needs an active surface.
expect "override without a surface" 1 plugin_not_installed store surface override --clear
[ ! -e "$data/dev-1/surface-config.json" ] || fail "an override without a surface wrote"

# --- Market installs, then export, remove every plugin, import.
echo '{"id":"team.menu","name":" Menu ","version":"","menu":{"items":[{"label":"Sum","task":"Summarise"}]}}' |
  store market-install menu > /dev/null || fail "menu install"
echo '{"id":"team.look","name":"Look","version":"1.0","theme":{"base":"classic","vars":{"--bg":"#000"}}}' |
  store market-install theme > /dev/null || fail "theme install"
echo '{"id":"vaxo.remote-control","name":"Remote","version":"1.0","remote_control":{"mode":"builtin_e2e_v1"}}' |
  store market-install remote-control > /dev/null || fail "remote-control install"
echo '{"id":"team.glass","name":"Glass","version":"1.0","surface":{"material":"mica","opacity":40,"window_opacity":90}}' |
  store market-install surface > /dev/null || fail "surface install"
echo '{"id":"team.web","name":"Web","connector":{"transport":"http","url":"https://tools.example/mcp"}}' |
  store connector-add > /dev/null || fail "second connector"
check "surface chosen" team.glass "$(jq -r .active_id "$data/dev-1/surface-config.json")"
echo '{"material":"clear","opacity":10,"window_opacity":50}' > "$work/spec.json"
expect "override" 0 ok store surface override "$work/spec.json"
check "overridden in the view" true "$(store view | jq .surface_choice.overridden)"

store export > "$work/profile.json" || fail "export"
check "exported kinds, by name" \
  '["connector","surface","theme","menu","vaxo.remote-control","connector"]' \
  "$(jq -c '[.installed[] | if .kind == "remote_control" then .id else .kind end]' "$work/profile.json")"
check "exported switches" '[true,true]' \
  "$(jq -c '[.installed[] | select(.kind == "connector") | .enabled]' "$work/profile.json")"
check "no secret values exported" "" "$(grep -e 'line' -e 'x\\"y' "$work/profile.json")"
check "sources exported" '["m.one","m.two"]' "$(jq -c '[.sources[].id]' "$work/profile.json")"
for id in $("$devlink" plugins list | cut -f1); do
  expect "remove $id" 0 ok "$devlink" plugins remove "$id"
done

mkfifo "$work/moves"
inotifywait -m -e moved_to --format '%f' "$plugins" > "$work/moves" 2> "$work/import.err" &
pids="$pids $!"
while read -r name; do
  [ "$name" = plugins-choice.json ] || continue
  jq -c '.connectors // []' "$plugins/plugins-choice.json" >> "$work/choices"
done < "$work/moves" &
pids="$pids $!"
wait_grep "$work/import.err" "Watches established" || exit 1
store import < "$work/profile.json" > "$work/import.out"
check "import exit" 0 $?
order=$(jq -c '[.installed[].id]' "$work/profile.json")
check "import result" "{\"installed_ids\":$order,\"needs_secrets_ids\":[\"acme.tool\"],\"skipped_ids\":[],\"sources_added\":0}" \
  "$(cat "$work/import.out")"
# The import writes the choice once for each connector; each file has no connector on.
wait_grep "$work/choices" . || exit 1
n=0
until [ "$(wc -l < "$work/choices")" -ge 2 ] || [ $n -ge 100 ]; do n=$((n + 1)); sleep 0.05; done
check "choice files written by the import" '[]
[]' "$(cat "$work/choices")"
check "connectors in the view" '[false,false]' \
  "$(store view | jq -c '[.plugins[] | select(.kind == "connector") | .enabled]')"
check "the connector with a secret needs it" true \
  "$(store view | jq '.plugins[] | select(.id == "acme.tool") | .needs_secrets')"

# --- 65 entries: refused, nothing on disk changes.
snapshot() { find "$HOME" -printf '%p %s %T@\n' | sort; find "$HOME" -type f -exec md5sum {} + | sort; }
snapshot > "$work/before"
jq '.installed = [range(65) | {id: "p\(.)", name: "P", version: "", kind: "companion"}]' \
  "$work/profile.json" > "$work/65.json"
expect "65 entries" 1 profile_invalid store import < "$work/65.json"
snapshot > "$work/after"
cmp -s "$work/before" "$work/after" || fail "the disk changed: $(diff "$work/before" "$work/after")"

# --- The agent's status file in the view.
head -c 262145 /dev/zero | tr '\0' ' ' > "$data/connectors-status.json"
check "statuses of a 262,145-byte file" '[null,null]' \
  "$(store view | jq -c '[.plugins[] | select(.kind == "connector") | .status]')"
printf '{"acme.tool":{"state":"failed","reason":"spawn","n":[1,2.5e3,null]},"team.web":"ok"}' \
  > "$data/connectors-status.json"
check "statuses unchanged" \
  "$(jq -cS '[."acme.tool", ."team.web"]' "$data/connectors-status.json")" \
  "$(store view | jq -cS '[(.plugins[] | select(.id == "acme.tool") | .status),
                          (.plugins[] | select(.id == "team.web") | .status)]')"
exit $status
