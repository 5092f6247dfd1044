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
status=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unset KESU_PLATFORM_SIM

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s\n  expected: %.600s\n  actual:   %.600s\n' "$1" "$2" "$3"
    status=1
  fi
}

# 2 MiB of Chinese through the X clipboard and back, after an empty clipboard reads "".
yes 中 | head -n 699050 | tr -d '\n' >"$dir/text"
printf 'ab' >>"$dir/text"
{ printf '{"text":"'; cat "$dir/text"; printf '"}'; } >"$dir/write.json"
{ printf '{"content":[{"text":"'; cat "$dir/text"; printf '","type":"text"}],"isError":false,"structuredContent":{"bytes":2097152,"chars":699052,"truncated":false}}\n'; } >"$dir/expected"
xvfb-run -a sh -c '
  "$1" builtin clipboard read_text "{}" >"$2/empty"
  "$1" builtin clipboard write_text - <"$2/write.json" >"$2/written"
  "$1" builtin clipboard read_text "{}" >"$2/read"
' sh "$devlink" "$dir"
check "empty X clipboard" '{"content":[{"text":"","type":"text"}],"isError":false,"structuredContent":{"bytes":0,"chars":0,"truncated":false}}' "$(cat "$dir/empty")"
check "written" '{"content":[{"text":"copied 699052 chars (2097152 bytes) to clipboard","type":"text"}],"isError":false,"structuredContent":{"written_bytes":2097152,"written_chars":699052}}' "$(cat "$dir/written")"
cmp -s "$dir/expected" "$dir/read" || check "read back" "the text written" "$(head -c 200 "$dir/read")"

# xdg-open hands both targets to the browser; a program named open on PATH is never run.
mkdir "$dir/bin" "$dir/folder"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/browser.log"\n' "$dir" >"$dir/bin/browser"
printf '#!/bin/sh\necho "$@" >>"%s/open.log"\n' "$dir" >"$dir/bin/open"
chmod +x "$dir/bin/browser" "$dir/bin/open"
ln -s "$dir/missing" "$dir/dangling"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP PATH="$dir/bin:$PATH" \
  BROWSER="$dir/bin/browser" "$devlink" builtin system \
  open_target '{"target":"https://example.com/path?q=1"}' \
  open_target "{\"target\":\"$dir/folder\"}" open_target "{\"target\":\"$dir/dangling\"}")
check "open results" "{\"content\":[{\"text\":\"opened https://example.com/path?q=1\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"https://example.com/path?q=1\",\"url\":true}}
{\"content\":[{\"text\":\"opened $dir/folder\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"opened\":\"$dir/folder\",\"url\":false}}
{\"content\":[{\"text\":\"target path does not exist: $dir/dangling\",\"type\":\"text\"}],\"isError\":true}" "$out"
check "browser got" "https://example.com/path?q=1
$dir/folder" "$(cat "$dir/browser.log" 2>/dev/null)"
check "open never ran" "" "$(cat "$dir/open.log" 2>/dev/null)"
exit $status
