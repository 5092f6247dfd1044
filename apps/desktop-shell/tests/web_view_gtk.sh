#!/bin/sh
# ctest: integration
# The shell's web views on WebKitGTK, on an Xvfb server of the script's own, against the loopback
# chat page (tools/peers/chat-page), and a server whose certificate is signed by the build's test CA
# (its anchors), which the system does not trust: the test program shell_web_gtk_tests does the
# checking.
set -u
bin=$1
for tool in Xvfb node; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/../../../tools/devlink/tests/lib/common.sh"
start_xvfb 1280x800x24
pids="$pids $xvfb_pid"
KESU_TEST_ANCHORS="$bin/../anchors" \
  KESU_CHAT_PAGE="$(cd "$(dirname "$0")/../../../tools/peers/chat-page" && pwd)/server.mjs" \
  "$bin/shell_web_gtk_tests" || status=1
exit $status
