#!/bin/sh
# devlink remote-projection: the state word and the Chinese line a connected peer is shown, with
# and without a snapshot, a caller's state and the pauses, and the members a snapshot carries.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

check "no snapshot" \
  '{"type":"projection","revision":0,"state":"ready","stage":"电脑端Tavren已就绪","response":"","paused_local":false,"paused_remote":false,"error":""}' \
  "$("$devlink" remote-projection < /dev/null)"
check "generating" \
  '{"type":"projection","revision":3,"state":"generating","stage":"正在思考","response":"","paused_local":false,"paused_remote":false,"error":"","turn_reasoning_characters_received":12}' \
  "$(echo '{"run_state":"generating","turn_reasoning_characters_received":12}' | "$devlink" remote-projection --revision 3)"
check "a request stage" \
  '{"type":"projection","revision":0,"state":"generating","stage":"正在打开浏览器","response":"","paused_local":false,"paused_remote":false,"error":"","request_stage":"正在打开浏览器"}' \
  "$(echo '{"run_state":"generating","request_stage":"正在打开浏览器"}' | "$devlink" remote-projection)"
check "queued" \
  '{"type":"projection","revision":0,"state":"queued","stage":"运行中","response":"","paused_local":false,"paused_remote":false,"error":"","task_id":"t-1","request_seq":2}' \
  "$(echo '{"run_state":"queued","task_id":"t-1","request_seq":2}' | "$devlink" remote-projection)"
check "stopped, paused here" \
  '{"type":"projection","revision":0,"state":"stopped","stage":"本机已暂停","response":"","paused_local":true,"paused_remote":false,"error":""}' \
  "$("$devlink" remote-projection --state stopped --paused-local < /dev/null)"
check "stopped, paused remotely" '"stage":"远程已暂停"' \
  "$("$devlink" remote-projection --state stopped --paused-remote < /dev/null | grep -o '"stage":"[^"]*"')"
check "stopped" '"stage":"本次运行已停止"' \
  "$("$devlink" remote-projection --state stopped < /dev/null | grep -o '"stage":"[^"]*"')"
check "the caller's line" '"state":"paused","stage":"已收到"' \
  "$("$devlink" remote-projection --line 已收到 --paused-remote < /dev/null | grep -o '"state":"[^"]*","stage":"[^"]*"')"

out=$(echo '{"run_state":1}' | "$devlink" remote-projection 2>&1)
check "a bad snapshot" 1 $?
case "$out" in "devlink: snapshot: invalid type"*) ;; *) echo "bad snapshot: $out"; status=1 ;; esac
"$devlink" remote-projection --revision x < /dev/null 2>/dev/null
check "a bad revision" 1 $?

exit $status
