#!/bin/sh
# devlink input on the platform stand-in: the events each action posts (the stand-in's event
# log), multi-click counting across actions, the kernel's refusals by their codes, a deadline and
# a stand-in that cannot make events or is not trusted.
set -u
devlink=$1
scenarios=$(cd "$(dirname "$0")/../../../libs/platform/sim/scenarios" && pwd)
. "$(dirname "$0")/lib/common.sh"

# scenario FILE EXTRA_MEMBERS: the desktop scenario with its own event log and these members.
scenario() {
  sed -e "s#^}#,\"event_log\":\"$work/events.jsonl\"$2}#" "$scenarios/desktop.json" >"$1"
}
# run NAME WANTED_STATUS WANTED_OUTPUT EVENTS_WANTED SCENARIO [ARGS...] < ACTIONS
run() {
  name=$1 want_rc=$2 want=$3 want_events=$4 file=$5
  shift 5
  rm -f "$work/events.jsonl"
  got=$(KESU_PLATFORM_SIM="$file" "$devlink" input "$@" 2>"$work/err")
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, wanted $want_rc ($(cat "$work/err"))"
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
  events=$(sed 's/,"user_data":[0-9-]*}$/}/' "$work/events.jsonl" 2>/dev/null)
  [ "$events" = "$want_events" ] || fail "$name: events
$events
wanted
$want_events"
}

scenario "$work/plain.json" ''

# A scroll moves, then posts the horizontal amount negated as wheel 2, then the vertical as wheel 1.
run scroll 0 ok '{"type":5,"x":10.5,"y":10.5,"button":0,"flags":0}
{"type":22,"wheel_count":2,"wheel1":0,"wheel2":-3,"wheel3":0,"flags":0}
{"type":22,"wheel_count":1,"wheel1":2,"wheel2":0,"wheel3":0,"flags":0}' "$work/plain.json" <<'A'
{"type":"scroll","x":10,"y":10,"horizontal":3,"vertical":-2,"modifiers":[]}
A

# Two double clicks at one point count clicks 1, 2, 3, 3; a move to where the pointer is is
# still posted.
run double_clicks 0 'ok
ok' '{"type":5,"x":200.5,"y":200.5,"button":0,"flags":0}
{"type":1,"x":200.5,"y":200.5,"button":0,"click_state":1,"flags":0}
{"type":2,"x":200.5,"y":200.5,"button":0,"click_state":1,"flags":0}
{"type":1,"x":200.5,"y":200.5,"button":0,"click_state":2,"flags":0}
{"type":2,"x":200.5,"y":200.5,"button":0,"click_state":2,"flags":0}
{"type":5,"x":200.5,"y":200.5,"button":0,"flags":0}
{"type":1,"x":200.5,"y":200.5,"button":0,"click_state":3,"flags":0}
{"type":2,"x":200.5,"y":200.5,"button":0,"click_state":3,"flags":0}
{"type":1,"x":200.5,"y":200.5,"button":0,"click_state":3,"flags":0}
{"type":2,"x":200.5,"y":200.5,"button":0,"click_state":3,"flags":0}' "$work/plain.json" <<'A'
{"type":"double_click_at","x":200,"y":200}
{"type":"double_click_at","x":200,"y":200}
A

# Text travels as Unicode strings on key 0 with flags 0; a line feed is the Return key; shift
# named twice is pressed once, its flag on every event while held; a right-button drag.
run keys 0 'ok
ok
ok
ok' '{"type":10,"keycode":0,"unicode":"hello","flags":0}
{"type":11,"keycode":0,"unicode":"hello","flags":0}
{"type":10,"keycode":36,"flags":0}
{"type":11,"keycode":36,"flags":0}
{"type":10,"keycode":0,"unicode":"é","flags":0}
{"type":11,"keycode":0,"unicode":"é","flags":0}
{"type":10,"keycode":56,"flags":131072}
{"type":10,"keycode":0,"flags":131072}
{"type":11,"keycode":0,"flags":131072}
{"type":11,"keycode":56,"flags":0}
{"type":5,"x":10.5,"y":10.5,"button":0,"flags":0}
{"type":3,"x":10.5,"y":10.5,"button":1,"click_state":1,"flags":0}
{"type":7,"x":20.5,"y":30.5,"button":1,"flags":0}
{"type":4,"x":20.5,"y":30.5,"button":1,"click_state":1,"flags":0}' "$work/plain.json" <<'A'
{"type":"type_text","text":"hello"}
{"type":"type_text","text":"\né"}
{"type":"press_modified_key","modifiers":["shift","shift"],"key":"A"}
{"type":"mouse_drag_path","points":[[10,10],[20,30]],"button":"right","modifiers":[]}
A

# With a capture running the click waits until a frame shows the pointer's move.
run captured 0 ok '{"type":5,"x":300.5,"y":300.5,"button":0,"flags":0}
{"type":1,"x":300.5,"y":300.5,"button":0,"click_state":1,"flags":0}
{"type":2,"x":300.5,"y":300.5,"button":0,"click_state":1,"flags":0}' "$work/plain.json" --capture <<'A'
{"type":"click_at","x":300,"y":300}
A

# Refusals before anything is posted, by their codes.
run refusals 1 'input:character_requires_type_text
input:invalid_scroll_amount
input:invalid_click_count
input:invalid_hold_duration
input:coordinate_out_of_bounds
drag path is empty
text input contains NUL' '' "$work/plain.json" <<'A'
{"type":"press_key","key":"é"}
{"type":"scroll","x":1,"y":1,"horizontal":0,"vertical":0,"modifiers":[]}
{"type":"mouse_click_at","x":1,"y":1,"button":"left","clicks":3,"modifiers":[]}
{"type":"hold_key","key":"a","modifiers":[],"duration_ms":0}
{"type":"click_at","x":1280,"y":10}
{"type":"drag_path","points":[]}
{"type":"type_text","text":"a\u0000b"}
A

# A hold cut by the deadline releases the key and reports the deadline.
run deadline 1 'input:task_deadline_exhausted' '{"type":10,"keycode":0,"flags":0}
{"type":11,"keycode":0,"flags":0}' "$work/plain.json" --deadline-ms 100 <<'A'
{"type":"hold_key","key":"a","modifiers":[],"duration_ms":5000}
A

# Not trusted: the refusal comes before any event; no event source: the kernel cannot start.
scenario "$work/untrusted.json" ',"accessibility":false'
run untrusted 1 'macOS Accessibility permission is required (AXIsProcessTrusted returned false)' '' \
  "$work/untrusted.json" <<'A'
{"type":"click_at","x":10,"y":10}
A
scenario "$work/nosource.json" ',"knobs":{"null_event":"CGEventSourceCreate"}'
KESU_PLATFORM_SIM="$work/nosource.json" "$devlink" input </dev/null >/dev/null 2>"$work/err"
[ $? = 1 ] && grep -qx 'devlink: CGEventSourceCreate returned null' "$work/err" ||
  fail "no source: $(cat "$work/err")"
scenario "$work/nokey.json" ',"knobs":{"null_event":"CGEventCreateKeyboardEvent"}'
run null_key 1 'CGEventCreateKeyboardEvent(unicode) returned null' '' "$work/nokey.json" <<'A'
{"type":"type_text","text":"x"}
A

exit $status
