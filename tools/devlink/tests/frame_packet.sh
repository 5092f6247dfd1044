#!/bin/sh
# devlink frame-packet: a keyframe, a one-tile delta against a base and an unchanged frame, with
# the digests checked by sha256sum, the PNG images decoded from Base64 and matched against their
# payload ranges and chunk counts; a wrong size gives the LinkError kind.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"

field() {  # field NAME TEXT: the number or string value of the last "NAME"
  printf '%s\n' "$2" | sed -n 's/.*"'"$1"'":"\{0,1\}\([^",}]*\).*/\1/p'
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
png_of() {  # png_of LINE OUT: the first "png" text, decoded
  printf '%s\n' "$1" | sed 's/.*"png":"\([^"]*\)".*/\1/' | base64 -d > "$2"
}
colour_type() { od -An -tu1 -j25 -N1 "$1" | tr -d ' '; }

W=300
H=260
identity='{"tenant_id":"t","device_id":"d","session_id":"s","source_id":"src","revision":2,"client_clock_id":"c","captured_at_unix_ms":0,"system_relative_100ns":0,"capture_discard_count":0}'
observation='"native_window_observation":{"status":"unknown","reason":"not_transmitted"}'
head -c $((W * H * 4)) /dev/zero | tr '\0' '\377' > "$work/base.rgba"
cp "$work/base.rgba" "$work/next.rgba"
# One pixel in the tile at x 256, y 0.
printf '\000' | dd of="$work/next.rgba" bs=1 seek=$(((10 * W + 280) * 4)) conv=notrunc 2>/dev/null
head -c $((W * H * 4)) /dev/urandom > "$work/noise.rgba"

# --- keyframe ------------------------------------------------------------------------------
out=$("$devlink" frame-packet --size ${W}x$H "$work/noise.rgba")
check "keyframe exit status" 0 $?
line1=$(printf '%s\n' "$out" | sed -n 1p)
line2=$(printf '%s\n' "$out" | sed -n 2p)
check "two lines" 2 "$(printf '%s\n' "$out" | wc -l)"
check "frame entry head" \
  '{"frame":{"identity":'"$identity"',"width":300,"height":260,"global_origin":[0,0],"rgba_sha256":"'"$(sha "$work/noise.rgba")"'",'"$observation"',"encoding":{"type":"keyframe","png":"' \
  "$(printf '%s\n' "$line1" | sed 's/"png":".*/"png":"/')"
check "frame entry tail" '"}}}' "$(printf '%s\n' "$line1" | sed 's/.*"png":"[^"]*//')"
png_of "$line1" "$work/key.png"
check "keyframe PNG stays RGBA" 6 "$(colour_type "$work/key.png")"
len=$(wc -c < "$work/key.png")
check "header" \
  '{"sequence":1,"identity":'"$identity"',"width":300,"height":260,"global_origin":[0,0],"rgba_sha256":"'"$(sha "$work/noise.rgba")"'",'"$observation"',"encoding":{"type":"keyframe","payload":{"offset":0,"len":'$len'}},"payload_len":'$len',"payload_sha256":"'"$(sha "$work/key.png")"'","chunk_size":65536,"chunk_count":'$(((len + 65535) / 65536))'}' \
  "$line2"
if [ "$len" -le 65536 ]; then echo "noise keyframe should need several chunks"; status=1; fi

out=$("$devlink" frame-packet --size ${W}x$H --opaque-rgb "$work/base.rgba")
png_of "$(printf '%s\n' "$out" | sed -n 1p)" "$work/opaque.png"
check "opaque keyframe PNG is RGB" 2 "$(colour_type "$work/opaque.png")"

# --- delta against the base ----------------------------------------------------------------
out=$("$devlink" frame-packet --size ${W}x$H --base "$work/base.rgba" --opaque-rgb "$work/next.rgba")
check "delta exit status" 0 $?
line1=$(printf '%s\n' "$out" | sed -n 1p)
line2=$(printf '%s\n' "$out" | sed -n 2p)
base_sha=$(sha "$work/base.rgba")
check "delta encoding" \
  '"encoding":{"type":"delta","base_revision":1,"base_sha256":"'"$base_sha"'","tiles":[{"x":256,"y":0,"width":44,"height":256,"png":"' \
  "$(printf '%s\n' "$line1" | sed 's/.*\("encoding":\)/\1/; s/"png":".*/"png":"/')"
check "delta digest is NEXT's" "$(sha "$work/next.rgba")" "$(field rgba_sha256 "$line1")"
png_of "$line1" "$work/tile.png"
check "tile PNG is RGB" 2 "$(colour_type "$work/tile.png")"
len=$(wc -c < "$work/tile.png")
check "delta header" \
  '"encoding":{"type":"delta","base_revision":1,"base_sha256":"'"$base_sha"'","tiles":[{"x":256,"y":0,"width":44,"height":256,"payload":{"offset":0,"len":'$len'}}]},"payload_len":'$len',"payload_sha256":"'"$(sha "$work/tile.png")"'","chunk_size":65536,"chunk_count":1}' \
  "$(printf '%s\n' "$line2" | sed 's/.*\("encoding":\)/\1/')"
check "header sequence" 1 "$(field sequence "$line2")"

# --- unchanged frame: a delta without tiles and an empty payload ---------------------------
out=$("$devlink" frame-packet --size ${W}x$H --base "$work/base.rgba" "$work/base.rgba")
check "unchanged frame" \
  '"encoding":{"type":"delta","base_revision":1,"base_sha256":"'"$base_sha"'","tiles":[]}}}' \
  "$(printf '%s\n' "$out" | sed -n 1p | sed 's/.*\("encoding":\)/\1/')"
check "unchanged header" \
  '"tiles":[]},"payload_len":0,"payload_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","chunk_size":65536,"chunk_count":0}' \
  "$(printf '%s\n' "$out" | sed -n 2p | sed 's/.*\("tiles":\)/\1/')"

# --- refusals ------------------------------------------------------------------------------
out=$("$devlink" frame-packet --size ${W}x$((H + 1)) "$work/next.rgba" 2>&1)
check "wrong size" "devlink: OutOfBounds 1" "$out $?"
out=$("$devlink" frame-packet --size ${W}x$H --base "$work/noise.rgba" --size 0x0 "$work/next.rgba" 2>&1)
check "empty frame" "devlink: OutOfBounds 1" "$out $?"
out=$("$devlink" frame-packet --size 1x1 "$work" 2>&1)
check "a folder is no frame" "devlink: $work: file_not_regular 1" "$out $?"
for bad in "--size ${W}x$H $work/missing.rgba" "--size ${W}x$H --base $work/missing.rgba $work/next.rgba" \
           "--size 300 $work/next.rgba" "$work/next.rgba" "--size ${W}x$H"; do
  # shellcheck disable=SC2086
  if "$devlink" frame-packet $bad > "$work/out" 2> "$work/err"; then
    echo "frame-packet accepted: $bad"; status=1
  elif [ ! -s "$work/err" ] || [ -s "$work/out" ]; then
    echo "frame-packet gave no message or printed output for: $bad"; status=1
  fi
done
exit $status
