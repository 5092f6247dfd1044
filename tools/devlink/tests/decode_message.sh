#!/bin/sh
# devlink decode shell:message: page messages decoded into the inspection form, refusals as
# "refused: " and the reader's message (exit 1), and no --written for a read-only mode.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

shown() {  # shown INPUT EXPECTED_OUTPUT: decoded, exit 0
  out=$(printf '%s' "$1" | "$devlink" decode shell:message)
  rc=$?
  if [ "$out" != "$2" ] || [ "$rc" != 0 ]; then
    printf '%s\n' "message '$1': got '$out' (exit $rc), want '$2'"
    status=1
  fi
}
refused() {  # refused INPUT KIND: "refused: KIND..." and exit 1
  out=$(printf '%s' "$1" | "$devlink" decode shell:message)
  rc=$?
  case "$out" in
    "refused: $2"*) [ "$rc" = 1 ] || { echo "message '$1': exit $rc, want 1"; status=1; } ;;
    *) printf '%s\n' "message '$1': got '$out', want a refusal beginning '$2'"; status=1 ;;
  esac
}

resized='{"type":"orb_resize","width":120,"height":80}'
shown '{"width":120,"type":"orb_resize","height":80}' "$resized"
shown '["orb_resize",120,80]' "$resized"
shown '{"type":"re\u0061dy"}' '{"type":"ready"}'
shown '{"type":"ready","x":1}' '{"type":"ready"}'
refused '["ready",1]' 'invalid length 1,'
refused '{"type":"ready","type":"ready"}' 'duplicate field `type`'
refused '{"type":"Ready"}' 'unknown variant `Ready`'
refused '{"type":"ready "}' 'unknown variant `ready `'
refused '"ready"' 'invalid type: string'
refused '{"type":0}' 'invalid type: integer `0`'
refused '[]' 'missing field `type`'
refused '{"type":"appearance_theme","dark":true,"x":0}' 'unknown field `x`'

shown '["surface_update","none","standard",50]' \
  '{"type":"surface_update","material":"none","chrome":"standard","opacity":50,"window_opacity":100,"idle_opacity":null,"hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,"click_through":false,"engage_click_through":false,"persist":true}'
refused '{"type":"surface_update","material":{},"chrome":"standard","opacity":50}' 'invalid value: map'
refused '["voice_session",3,true]' 'invalid length 2,'
shown '["voice_session",3,true,null]' '{"type":"voice_session","generation":3,"enabled":true,"runtime_id":null}'
shown '["auth_request","session",5,9]' \
  '{"type":"auth_request","operation":"session","request_id":5,"generation":9,"consent":false}'
refused '{"type":"surface_interactive_rects","rects":[[0,0,100,40,1]]}' 'invalid length 5,'
shown '{"type":"surface_interactive_rects","rects":[[0.1,-10,120.5,1e2]]}' \
  '{"type":"surface_interactive_rects","rects":[[0.1,-10.0,120.5,100.0]],"input_focused":false}'
shown '{"type":"voice_pause","generation":18446744073709551615}' \
  '{"type":"voice_pause","generation":18446744073709551615}'
refused '{"type":"voice_pause","generation":18446744073709551616}' 'invalid type: floating point'

printf '{}' | "$devlink" decode shell:message --written >/dev/null 2>&1
rc=$?
[ $rc -eq 2 ] || { echo "decode shell:message --written: exit $rc, want 2"; status=1; }
exit $status
