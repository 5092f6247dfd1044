#!/bin/sh
# devlink builtin system, market and clipboard: run_command with its time limit, the catalogue
# search, the clipboard and open tools on the platform stand-in (kesu-sim-tool), system_info and
# the monitor tools on the stand-in's displays.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s\n  expected: %.600s\n  actual:   %.600s\n' "$1" "$2" "$3"
    status=1
  fi
}

# run_command: the exact result, and a time limit that ends the whole process group.
out=$("$devlink" builtin system run_command '{"command":"echo","args":["hi"]}')
check "echo" '{"content":[{"text":"exit_code: 0\nhi","type":"text"}],"isError":false,"structuredContent":{"command":"echo","exit_code":0,"stderr":"","stdout":"hi\n","timed_out":false,"truncated":false}}' "$out"
start=$(date +%s)
out=$("$devlink" builtin system run_command '{"command":"sh","args":["-c","sleep 1017 & sleep 1017"],"timeout_seconds":1}')
took=$(($(date +%s) - start))
check "timed out" '{"content":[{"text":"command timed out after 1s","type":"text"}],"isError":true,"structuredContent":{"command":"sh","exit_code":null,"stderr":"","stdout":"","timed_out":true,"truncated":false}}' "$out"
# The limit ends the group: the answer comes long before the children's 1017 s, with room for a
# loaded machine to start the program.
[ "$took" -le 60 ] || check "time limit" "about 1 s" "$took s"
n=0; while pgrep -f 'sleep 1017' >/dev/null && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
check "group killed" "" "$(pgrep -f 'sleep 1017')"
out=$("$devlink" builtin system Run_command '{}')
check "unknown system tool" "reason: unknown system tool 'Run_command' 1" "$out $?"

# search_plugins.
out=$("$devlink" builtin market search_plugins '{"query":"github"}' | sed 's/.*"text":"\([^"]*\)".*/\1/')
check "github" "- GitHub [market.github] (开发 · connector): 查看和管理仓库、问题和拉取请求。需要一个 GitHub 个人访问令牌。" "$out"
out=$("$devlink" builtin market search_plugins '{"query":""}')
check "all counts" '"count":15 "total_matches":18' \
  "$(printf '%s' "$out" | grep -o '"count":[0-9]*\|"total_matches":[0-9]*' | tr '\n' ' ' | sed 's/ $//')"
ids=$(printf '%s' "$out" | grep -o '"id":"[^"]*"' | sed 's/"id":"\(.*\)"/\1/' | tr '\n' ' ')
check "first five" "market.builtin-clipboard market.builtin-filesystem market.builtin-market-search market.builtin-system vaxo.remote-control" \
  "$(echo "$ids" | cut -d' ' -f1-5)"
check "last two" "market.theme-amber market.theme-forest" "$(echo "$ids" | cut -d' ' -f14-15)"

# The clipboard on the stand-in: 2 MiB of Chinese there and back, through standard input.
cat >"$work/scenario.json" <<JSON
{"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]},
             {"id":42,"bounds":[1440,-120,1920,1080],"mode":[1920,1080]}],
 "clipboard":{"file":"$work/clipboard"},"opener":{"record":"$work/opened.jsonl"}}
JSON
export KESU_PLATFORM_SIM="$work/scenario.json"
out=$("$devlink" builtin clipboard read_text '{}')
check "empty clipboard" '{"content":[{"text":"","type":"text"}],"isError":false,"structuredContent":{"bytes":0,"chars":0,"truncated":false}}' "$out"
yes 中 | head -n 699050 | tr -d '\n' >"$work/text"
printf 'ab' >>"$work/text"
check "text size" 2097152 "$(wc -c <"$work/text" | tr -d ' ')"
{ printf '{"text":"'; cat "$work/text"; printf '"}'; } >"$work/write.json"
out=$("$devlink" builtin clipboard write_text - <"$work/write.json")
check "write 2 MiB" '{"content":[{"text":"copied 699052 chars (2097152 bytes) to clipboard","type":"text"}],"isError":false,"structuredContent":{"written_bytes":2097152,"written_chars":699052}}' "$out"
{ printf '{"content":[{"text":"'; cat "$work/text"; printf '","type":"text"}],"isError":false,"structuredContent":{"bytes":2097152,"chars":699052,"truncated":false}}\n'; } >"$work/expected"
"$devlink" builtin clipboard read_text '{}' >"$work/read"
cmp -s "$work/expected" "$work/read" || check "read 2 MiB" "the text written" "$(head -c 200 "$work/read")"
check "clipboard file mode" 600 "$(stat -c %a "$work/clipboard")"
# One byte more is refused before any program starts (this one could not).
sed 's/"unstartable":false//; s/"clipboard":{/"clipboard":{"unstartable":true,/' "$work/scenario.json" >"$work/unstartable.json"
{ printf '{"text":"'; cat "$work/text"; printf 'c"}'; } >"$work/over.json"
out=$(KESU_PLATFORM_SIM="$work/unstartable.json" "$devlink" builtin clipboard write_text - <"$work/over.json")
check "2097153 bytes" '{"content":[{"text":"clipboard text exceeds maximum size of 2097152 bytes","type":"text"}],"isError":true}' "$out"
out=$(KESU_PLATFORM_SIM="$work/unstartable.json" "$devlink" builtin clipboard write_text '{"text":"x"}')
check "copy cannot start" '{"content":[{"text":"pbcopy failed: No such file or directory (os error 2)","type":"text"}],"isError":true}' "$out"
out=$("$devlink" builtin clipboard Read_text '{}')
check "Read_text" "reason: unknown clipboard tool 'Read_text' 1" "$out $?"

# open_target on the stand-in: what the opener got, and a dangling link.
mkdir "$work/folder"
ln -s "$work/missing" "$work/dangling"
out=$("$devlink" builtin system open_target '{"target":"https://example.com/a?b=1"}' \
  open_target "{\"target\":\"$work/folder\"}" open_target "{\"target\":\"$work/dangling\"}")
check "open results" "{\"content\":[{\"text\":\"opened https://example.com/a?b=1\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"https://example.com/a?b=1\",\"url\":true}}
{\"content\":[{\"text\":\"opened $work/folder\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"$work/folder\",\"url\":false}}
{\"content\":[{\"text\":\"target path does not exist: $work/dangling\",\"type\":\"text\"}],\"isError\":true}" "$out"
check "opener got" "{\"args\":[\"https://example.com/a?b=1\"]}
{\"args\":[\"$work/folder\"]}" "$(cat "$work/opened.jsonl")"

# system_info names the host without COMPUTERNAME or HOSTNAME; monitors from the stand-in.
out=$(env -u COMPUTERNAME -u HOSTNAME "$devlink" builtin system system_info '{}')
check "hostname" "\"hostname\":\"$(uname -n)\"" "$(printf '%s' "$out" | grep -o '"hostname":"[^"]*"' | head -n 1)"
check "system_info monitors" 2 "$(printf '%s' "$out" | grep -o '"id":"[0-9]*"' | sort -u | wc -l | tr -d ' ')"

# select_monitor, then list_monitors in the same process: the chosen display is marked.
out=$("$devlink" builtin system select_monitor '{"monitor_id":"42"}' list_monitors '{}' | sed 's/.*"text":"\([^"]*\)".*/\1/')
check "select then list" 'capture monitor set to 42 (1920x1080 at 1440,-120)
1: Display 1 (Primary) (2880x1800 at 0,0, scale 2.00x) [primary]\n42: Display 42 (1920x1080 at 1440,-120, scale 1.00x) [capturing]' "$out"
exit $status
