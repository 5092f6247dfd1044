#!/bin/sh
# devlink builtin filesystem, descriptors and expand-path: tool results as compact JSON (exit 0,
# also for error results), "reason: " and exit 1 for a failed call, exit 2 for a usage error.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

# read_file through the home prefix, with CRLF line ends and clamped arguments.
printf 'a\r\nb\r\n\r\nc' >"$work/t.txt"
out=$(HOME=$work "$devlink" builtin filesystem read_file '{"path":"~/t.txt","start_line":0,"max_lines":2}')
check "read_file" "{\"content\":[{\"text\":\"a\\nb\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"bytes_read\":9,\"path\":\"$work/t.txt\",\"returned_lines\":2,\"start_line\":1,\"total_bytes\":9,\"truncated\":true}}" "$out"

# edit_file with two occurrences and no replace_all changes nothing.
printf 'one two one\n' >"$work/e.txt"
before=$(sha256sum <"$work/e.txt")
out=$("$devlink" builtin filesystem edit_file "{\"path\":\"$work/e.txt\",\"old_text\":\"one\",\"new_text\":\"1\"}")
check "edit_file status" 0 $?
check "edit_file twice" '{"content":[{"text":"old_text matched 2 times; provide more surrounding context or pass replace_all: true","type":"text"}],"isError":true}' "$out"
check "edit_file unchanged" "$before" "$(sha256sum <"$work/e.txt")"

# An edit keeps the mode and a link to the edited file.
chmod 0640 "$work/e.txt"
ln -s e.txt "$work/link"
"$devlink" builtin filesystem edit_file "{\"path\":\"$work/link\",\"old_text\":\"two\",\"new_text\":\"2\"}" >/dev/null
check "edited" "one 2 one" "$(cat "$work/e.txt")"
check "mode kept" "640" "$(stat -c %a "$work/e.txt")"
check "link kept" "e.txt" "$(readlink "$work/link")"

# A file the agent may not write is refused and left as it is, although its folder would let a
# rename replace it; append was refused already. Run as user 65534 where the script runs as root
# (devlink copied where that user can reach it when the build folder is not).
if [ "$(id -u)" = 0 ]; then
  . "$(dirname "$0")/lib/as_user.sh"
  mkdir "$work/ro" && printf 'old' >"$work/ro/ro.txt" && chmod 0444 "$work/ro/ro.txt"
  chown -R 65534:65534 "$work/ro"
  user_devlink=$(reachable "$devlink")
  read_only() {
    (cd "$work/ro" && as_user "$user_devlink" builtin filesystem "$1" "$2")
  }
  denied="cannot write $work/ro/ro.txt: Permission denied (os error 13)"
  check "write_file read-only" "{\"content\":[{\"text\":\"$denied\",\"type\":\"text\"}],\"isError\":true}" \
    "$(read_only write_file '{"path":"ro.txt","content":"new"}')"
  check "edit_file read-only" "{\"content\":[{\"text\":\"$denied\",\"type\":\"text\"}],\"isError\":true}" \
    "$(read_only edit_file '{"path":"ro.txt","old_text":"old","new_text":"new"}')"
  check "append read-only" "{\"content\":[{\"text\":\"$denied\",\"type\":\"text\"}],\"isError\":true}" \
    "$(read_only write_file '{"path":"ro.txt","content":"new","append":true}')"
  check "read-only file unchanged" "old 444 ro.txt" \
    "$(cat "$work/ro/ro.txt") $(stat -c %a "$work/ro/ro.txt") $(ls "$work/ro" | tr '\n' ' ' | sed 's/ $//')"
  chmod 0644 "$work/ro/ro.txt"
  check "writable file replaced" '"bytes_written":3' \
    "$(read_only write_file '{"path":"ro.txt","content":"new"}' | grep -o '"bytes_written":3')"
  check "its mode kept" "new 644" "$(cat "$work/ro/ro.txt") $(stat -c %a "$work/ro/ro.txt")"
fi

# list_directory: folders first, letter case ignored, hidden names left out.
mkdir "$work/l" "$work/l/A"
printf 'bb' >"$work/l/b"
printf 'h' >"$work/l/.h"
printf 'a' >"$work/l/a"
out=$("$devlink" builtin filesystem list_directory "{\"path\":\"$work/l\"}")
check "list_directory text" 'A/\na (1 B)\nb (2 B)' "$(printf '%s' "$out" | sed 's/.*"text":"\([^"]*\)".*/\1/')"
check "list_directory total" '"total":3' "$(printf '%s' "$out" | grep -o '"total":[0-9]*')"

# file_info of a dangling link.
ln -s missing-target "$work/dangling"
out=$("$devlink" builtin filesystem file_info "{\"path\":\"$work/dangling\"}")
check "dangling kind" '"kind":"symlink"' "$(printf '%s' "$out" | grep -o '"kind":"[a-z]*"' | head -n 1)"
check "dangling canonical" '"canonical_path":null' "$(printf '%s' "$out" | grep -o '"canonical_path":null' | head -n 1)"

# Failed calls and usage errors.
out=$("$devlink" builtin filesystem Read_File '{}')
check "unknown tool" "reason: unknown filesystem tool 'Read_File' 1" "$out $?"
out=$("$devlink" builtin filesystem write_file "{\"path\":\"$work/w\"}")
check "missing content" "reason: missing or invalid string argument 'content' 1" "$out $?"
"$devlink" builtin filesystem read_file '{"path":' 2>/dev/null
check "arguments not JSON" 1 $?
"$devlink" builtin Clipboard read_text '{}' 2>/dev/null
check "unknown connector" 2 $?

# Descriptors, one compact AppTool per line.
out=$("$devlink" descriptors clipboard | sed -n 2p)
check "write_text" '{"name":"write_text","description":"Write exact UTF-8 text into the OS clipboard (supports Chinese, code, tables; capped at 2 MiB).","input_schema":{"additionalProperties":false,"properties":{"text":{"description":"UTF-8 text to place on the clipboard.","type":"string"}},"required":["text"],"type":"object"}}' "$out"
check "filesystem tools" 'read_file write_file edit_file list_directory search_files file_info' \
  "$("$devlink" descriptors filesystem | sed 's/^{"name":"\([a-z_]*\)".*/\1/' | tr '\n' ' ' | sed 's/ $//')"
check "system count" 6 "$("$devlink" descriptors system | wc -l | tr -d ' ')"
"$devlink" descriptors Market 2>/dev/null
check "unknown connector" 2 $?

# expand-path.
check "expand home" "/home/me/b" "$(HOME=/home/me "$devlink" expand-path ' ~/a/../b/ ')"
check "expand relative" "$(cd "$work" && pwd -P)/x" "$(cd "$work" && "$devlink" expand-path './x//')"
out=$(HOME= "$devlink" expand-path '~')
check "no home" "cannot resolve home directory 1" "$out $?"
out=$("$devlink" expand-path '   ')
check "empty" "path must be a non-empty string without NUL bytes 1" "$out $?"
exit $status
