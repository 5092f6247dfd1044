#!/bin/sh
# ctest: integration
# devlink builtin clipboard and open_target against the real programs: xsel on a virtual X
# screen (xvfb-run) and xdg-open with BROWSER naming a script that records its argument. Skips
# (77) without xvfb-run, xsel or xdg-open.
set -u
devlink=$1
for tool in xvfb-run xsel xdg-open; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
. "$(dirname "$0")/lib/common.sh"
unset KESU_PLATFORM_SIM

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s\n  expected: %.600s\n  actual:   %.600s\n' "$1" "$2" "$3"
    status=1
  fi
}

# 2 MiB of Chinese through the X clipboard and back, after an empty clipboard reads "".
yes 中 | head -n 699050 | tr -d '\n' >"$work/text"
printf 'ab' >>"$work/text"
{ printf '{"text":"'; cat "$work/text"; printf '"}'; } >"$work/write.json"
{ printf '{"content":[{"text":"'; cat "$work/text"; printf '","type":"text"}],"isError":false,"structuredContent":{"bytes":2097152,"chars":699052,"truncated":false}}\n'; } >"$work/expected"
xvfb-run -a sh -c '
  "$1" builtin clipboard read_text "{}" >"$2/empty"
  "$1" builtin clipboard write_text - <"$2/write.json" >"$2/written"
  "$1" builtin clipboard read_text "{}" >"$2/read"
' sh "$devlink" "$work"
check "empty X clipboard" '{"content":[{"text":"","type":"text"}],"isError":false,"structuredContent":{"bytes":0,"chars":0,"truncated":false}}' "$(cat "$work/empty")"
check "written" '{"content":[{"text":"copied 699052 chars (2097152 bytes) to clipboard","type":"text"}],"isError":false,"structuredContent":{"written_bytes":2097152,"written_chars":699052}}' "$(cat "$work/written")"
cmp -s "$work/expected" "$work/read" || check "read back" "the text written" "$(head -c 200 "$work/read")"

# xdg-open hands both targets to the browser; a program named open on PATH is never run.
mkdir "$work/bin" "$work/folder"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/browser.log"\n' "$work" >"$work/bin/browser"
printf '#!/bin/sh\necho "$@" >>"%s/open.log"\n' "$work" >"$work/bin/open"
chmod +x "$work/bin/browser" "$work/bin/open"
ln -s "$work/missing" "$work/dangling"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP PATH="$work/bin:$PATH" \
  BROWSER="$work/bin/browser" "$devlink" builtin system \
  open_target '{"target":"https://example.com/path?q=1"}' \
  open_target "{\"target\":\"$work/folder\"}" open_target "{\"target\":\"$work/dangling\"}")
check "open results" "{\"content\":[{\"text\":\"opened https://example.com/path?q=1\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"https://example.com/path?q=1\",\"url\":true}}
{\"content\":[{\"text\":\"opened $work/folder\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"$work/folder\",\"url\":false}}
{\"content\":[{\"text\":\"target path does not exist: $work/dangling\",\"type\":\"text\"}],\"isError\":true}" "$out"
check "browser got" "https://example.com/path?q=1
$work/folder" "$(cat "$work/browser.log" 2>/dev/null)"
check "open never ran" "" "$(cat "$work/open.log" 2>/dev/null)"
exit $status
