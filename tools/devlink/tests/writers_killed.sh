#!/bin/sh
# kill -9 of the atomic writers at random points: the filesystem tool's write_file of 2 MiB, the
# launcher's private write of 2 MiB and the remote-control configuration edit. After every kill
# the file is the old one or the new one, whole. The content is written into an unnamed file that
# is named only just before the rename, so nothing else stays behind, except a copy of a writer
# killed between those two system calls: the next write of the same file removes it once it is two
# seconds old. A last write after that age leaves the file alone in its folder. A private write
# that crashes in the middle of its write (a file-size limit's SIGXFSZ) leaves nothing at all.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"
kills=${KILLS:-12}

# random_delay MAX_MS: a uniformly random pause below MAX_MS milliseconds, as seconds.
random_delay() { awk -v max="$1" -v seed="$$$i" 'BEGIN { srand(seed); printf "%.3f", rand() * max / 1000 }'; }
# run_killed MAX_MS COMMAND...: starts the command and kills it with SIGKILL after a random pause.
run_killed() {
  max=$1
  shift
  "$@" >/dev/null 2>&1 &
  victim=$!
  sleep "$(random_delay "$max")"
  kill -9 "$victim" 2>/dev/null
  wait "$victim" 2>/dev/null
}
# others FOLDER FILE...: the names in the folder besides the given ones, space-separated.
others() {
  folder=$1
  shift
  ls -A "$folder" | while read -r name; do
    keep=
    for f in "$@"; do [ "$name" = "$f" ] && keep=1; done
    [ -n "$keep" ] || printf '%s ' "$name"
  done
}
elapsed_ms() { echo $(($(now_ms) - $1)); }

# --- write_file of 2 MiB ------------------------------------------------------------------------
mkdir "$work/files"
target=$work/files/big.txt
for c in a b; do
  printf '{"path":"%s","content":"%s"}' "$target" "$(head -c 2097152 /dev/zero | tr '\0' "$c")" >"$work/args-$c"
  head -c 2097152 /dev/zero | tr '\0' "$c" | sha256sum | cut -d' ' -f1 >"$work/sha-$c"
done
whole() { s=$(sha256sum <"$1" | cut -d' ' -f1); [ "$s" = "$(cat "$work/sha-a")" ] || [ "$s" = "$(cat "$work/sha-b")" ]; }
# big_writes NAME FOLDER FILE COMMAND: COMMAND (shell text in which %c stands for a or b) writes
# 2 MiB of that letter as FOLDER/FILE. Killed at random points, it leaves a whole old or new file
# each time; a last write two seconds later leaves the file alone in its folder.
big_writes() {
  name=$1 folder=$2 file=$3 command=$4
  with() { printf '%s' "$command" | sed "s/%c/$1/g"; }  # with LETTER: the command for it
  start=$(now_ms)
  sh -c "exec $(with a)" >/dev/null || fail "first $name"
  took=$(elapsed_ms "$start")
  echo "one $name of 2 MiB: $took ms"
  i=0
  while [ $i -lt "$kills" ]; do
    i=$((i + 1))
    c=a
    [ $((i % 2)) = 0 ] && c=b
    run_killed $((took + took / 4)) sh -c "exec $(with $c)"
    whole "$folder/$file" || fail "$name killed ($i): not a whole old or new file"
  done
  echo "$name: names left by $kills kills: $(others "$folder" "$file")"
  sleep 2.2  # a killed writer's named copy is removed once it is two seconds old
  sh -c "exec $(with b)" >/dev/null || fail "last $name"
  check "$name: the file alone" "" "$(others "$folder" "$file")"
  whole "$folder/$file" || fail "the last $name"
}
big_writes write_file "$work/files" big.txt "'$devlink' builtin filesystem write_file - <'$work/args-%c'"

# --- the launcher's private write of 2 MiB (its state files, the update notice and intent) ----
mkdir "$work/private"
for c in a b; do head -c 2097152 /dev/zero | tr '\0' "$c" >"$work/bytes-$c"; done
big_writes "private write" "$work/private" state.bin "'$devlink' private write '$work/private/state.bin' <'$work/bytes-%c'"
# A crash in the middle of the write, every time: past a file-size limit of 1 MiB the system ends
# the writer with SIGXFSZ.
sh -c "ulimit -f 2048; exec '$devlink' private write '$work/private/state.bin' <'$work/bytes-a'" >/dev/null 2>&1
check "private write: a crash in the middle leaves nothing" "" "$(others "$work/private" state.bin)"
whole "$work/private/state.bin" || fail "a private write that crashed: not a whole old or new file"

# --- the remote-control configuration edit ----------------------------------------------------
export XDG_DATA_HOME="$work/data"
profile=$work/profile
mkdir -p "$profile" && chmod 700 "$profile"
"$devlink" remote-config "$profile" dev-1 enable >/dev/null || fail "first edit"
start=$(now_ms)
"$devlink" remote-config "$profile" dev-1 disable >/dev/null || fail "second edit"
took=$(elapsed_ms "$start")
echo "one configuration edit: $took ms"
i=0
while [ $i -lt "$kills" ]; do
  i=$((i + 1))
  verb=enable
  [ $((i % 2)) = 0 ] && verb=disable
  run_killed $((took + took / 4)) "$devlink" remote-config "$profile" dev-1 "$verb"
  "$devlink" remote-config "$profile" dev-1 show >/dev/null 2>"$work/show.err" ||
    fail "configuration killed ($i): unreadable ($(cat "$work/show.err"))"
done
config_files="remote-control.config.sealed remote-control.config.lock"
# shellcheck disable=SC2086
echo "configuration: names left by $kills kills: $(others "$profile" $config_files)"
sleep 2.2
"$devlink" remote-config "$profile" dev-1 enable >/dev/null || fail "last edit"
# shellcheck disable=SC2086
check "configuration: the file and its lock alone" "" "$(others "$profile" $config_files)"
exit $status
