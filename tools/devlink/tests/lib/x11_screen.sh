# What the desktop shell's screen tests share, sourced after common.sh: waits bounded by the clock
# that end the script, and a virtual screen with a window manager and a compositor.
#
#   until_true COMMAND...  until the command succeeds, five minutes at most (a loaded machine
#                          runs the sanitized shell and its web process slowly); past that the
#                          script ends, naming what it waited for, with the end of each file in
#                          $wait_logs ($work/shell.out unless set) and the screen's named windows:
#                          each later step needs this one, and the run fails well inside ctest's
#                          time
#   wait_for FILE TEXT     until the file holds the text (grep's pattern)
#   ended PID              whether that child has ended (the script's shell reaps it; `wait PID`
#                          then gives its status)
#   visible NAME / shown NAME   the first viewable window whose name matches, and whether there is one
#   found NAME             whether there is one, its id in $found: taken in the same step, since a
#                          search done again may find nothing while other windows come and go
#   has_keyboard WINDOW    gives it the keyboard and tells whether it has it: a key xdotool meant
#                          for a window without the keyboard goes as a synthetic event, which GTK
#                          ignores; once the window has it, a plain `xdotool key` goes through the
#                          server to it (`until_true has_keyboard W` then `xdotool key K`)
#   start_screen WxHxD     Xvfb (start_xvfb) with its frame buffer in $work/fb, openbox and
#                          xcompmgr, until the script ends; returns once openbox manages the screen
#                          (a window mapped before gets no frame) and the compositor has painted
#                          the desktop (whose colour the scripts compare with)
#   pixel X Y              the colour the screen shows there, "R G B", from Xvfb's frame buffer,
#                          which holds what the compositor painted (not from the root window: X
#                          answers GetImage there with the raw contents of the redirected windows,
#                          whose clear pixels read as black)
#   geometry WINDOW        its left, top, width and height on the screen

until_true() {
  deadline=$(($(date +%s) + 300))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || {
      fail "never within 300 s: $*"
      for log in ${wait_logs-$work/shell.out}; do
        [ -e "$log" ] && printf '%s ends with:\n%s\n' "$log" "$(tail -n 20 "$log")"
      done
      [ -n "${DISPLAY:-}" ] && echo "the named windows:" && xwininfo -root -tree 2>&1 | grep '"' |
        while read -r id rest; do echo "$id $rest $(xwininfo -id "$id" 2>&1 | sed -n 's/.*Map State: //p')"; done
      exit 1
    }
    sleep 0.1
  done
}
wait_for() { until_true grep -q -- "$2" "$1"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shown() { [ -n "$(visible "$1")" ]; }
found() { found=$(visible "$1"); [ -n "$found" ]; }
has_keyboard() { xdotool windowfocus "$1" && [ "$(xdotool getwindowfocus)" = "$1" ]; }

start_screen() {
  mkdir -p "$work/fb"
  start_xvfb "$1" -fbdir "$work/fb"
  pids="$pids $xvfb_pid"
  openbox >/dev/null 2>&1 &
  pids="$pids $!"
  until_true screen_managed
  xcompmgr >/dev/null 2>&1 &
  pids="$pids $!"
  until_true screen_painted
}
screen_managed() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
# Without the compositor the frame buffer shows the bare root window: black.
screen_painted() { [ "$(pixel 0 0)" != "0 0 0" ]; }

pixel() {
  xwdtopnm "$work/fb/Xvfb_screen0" 2>/dev/null | pamcut -left "$1" -top "$2" -width 1 -height 1 |
    pnmtoplainpnm | tail -n +4 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}
geometry() {
  [ -n "$1" ] || return 1  # (xwininfo and xprop without an id wait for a click)
  xwininfo -id "$1" |
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width/{w=$NF} /Height/{h=$NF} END{print x, y, w, h}'
}
