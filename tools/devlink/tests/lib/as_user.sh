# What a script runs as an ordinary user, sourced after common.sh: as_user COMMAND... runs it as
# user 65534 where the script runs as root (as the script's own user otherwise), and reachable
# PATH prints a path of the file that this user can read, and run if it is a program: PATH
# itself, or a copy in $work where the user cannot reach PATH (the clone in a folder only root
# may enter, such as a 0700 temporary folder or root's home, as scripts/run allows for).
chmod 755 "$work"
as_user() {
  if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}
reachable() {
  if [ -x "$1" ]; then want=-x; else want=-r; fi
  if as_user test "$want" "$1" 2>/dev/null; then
    printf '%s\n' "$1"
    return
  fi
  copy=$(mktemp -d "$work/reachable.XXXXXX") && chmod 755 "$copy" &&
    cp "$1" "$copy/" && chmod a+r "$copy/${1##*/}" || return 1
  printf '%s\n' "$copy/${1##*/}"
}
