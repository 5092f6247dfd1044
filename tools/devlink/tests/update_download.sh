#!/bin/sh
# ctest: integration
# devlink update-download against the Node control-plane peer as the update origin (HTTPS with
# the development test CA, requests logged): a fresh download and a resume with
# "Range: bytes=N-" ending equal to the package by sha256sum, a complete partial file that
# sends nothing, a 200 to a Range (the download started over), the scripted wrong answers (a
# wrong content range, a longer body announced, one byte too many, a redirect), a partial file
# too long or a link, and a cancellation during a throttled and during a held answer. Skipped (exit 77) when the build's
# anchors carry no test CA (a deployment's anchors).
set -u
devlink=$1
anchors=$(cd "$(dirname "$devlink")/../anchors" 2>/dev/null && pwd) || anchors=
if [ -z "$anchors" ] || [ ! -s "$anchors/localhost.pem" ]; then
  echo "skipped: the build's anchors have no test CA"
  exit 77
fi
peers=$(cd "$(dirname "$0")/../../peers/control-plane" && pwd)
. "$(dirname "$0")/lib/common.sh"
download() {  # download PATH BYTES PARTIAL [OPTIONS...]
  url="https://localhost:$port$1"
  shift
  env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy -u SSL_CERT_DIR SSL_CERT_FILE="$anchors/ca.pem" \
    "$devlink" update-download "$url" "$@"
}
requests() {  # requests PATH: the Range headers of the requests for PATH, one per line
  jq -r --arg p "$1" 'select(.path == $p) | .headers.range // "none"' "$work/requests.jsonl"
}

# A package of 1 MiB and 1 byte, and the origin serving it as the routes below say.
head -c 1048577 /dev/urandom >"$work/package.zip"
size=1048577
sum=$(sha256sum <"$work/package.zip" | cut -d' ' -f1)
cat >"$work/scenario.json" <<'JSON'
{"files": {"/p/package.zip": "package.zip"},
 "routes": {
  "GET /p/ignores-range.zip": {"file": "package.zip", "range": "ignore"},
  "GET /p/wrong-range.zip": {"file": "package.zip", "content_range": "bytes 1-1048576/1048577"},
  "GET /p/announces-more.zip": {"file": "package.zip", "extra": 1},
  "GET /p/one-more.zip": {"file": "package.zip", "extra": 1, "chunked": true},
  "GET /p/moved.zip": {"status": 302, "headers": {"Location": "/p/package.zip"}},
  "GET /p/slow.zip": {"file": "package.zip", "throttle": {"bytes": 65536, "ms": 30}},
  "GET /p/held.zip": {"file": "package.zip", "hold_after": 200000}
 }}
JSON
mkfifo "$work/hold"
exec 3<>"$work/hold"
node "$peers/server.mjs" --port 0 --scenario "$work/scenario.json" --log "$work/requests.jsonl" \
  --tls "$anchors/localhost.pem" "$anchors/localhost.key" <"$work/hold" >"$work/server.out" 2>&1 3>&- &
pids="$pids $!"
n=0
until [ -s "$work/server.out" ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
port=$(head -n 1 "$work/server.out")
case $port in '' | *[!0-9]*) echo "FAIL: the peer: $(cat "$work/server.out")"; exit 1 ;; esac

# A resume from N bytes: one request with an open-ended range, the partial file equal to the
# package afterwards; a second run sends nothing.
head -c 300000 "$work/package.zip" >"$work/a.partial"
expect "resume" 0 "$size" download /p/package.zip "$size" "$work/a.partial"
expect "the range sent" 0 "bytes=300000-" requests /p/package.zip
expect "the package" 0 "$sum" sh -c "sha256sum <'$work/a.partial' | cut -d' ' -f1"
expect "complete already" 0 "$size" download /p/package.zip "$size" "$work/a.partial"
expect "nothing sent" 0 "bytes=300000-" requests /p/package.zip
# A fresh download: no range, a private new file.
expect "fresh" 0 "$size" download /p/package.zip "$size" "$work/b.partial"
expect "no range" 0 "bytes=300000-
none" requests /p/package.zip
expect "fresh file" 0 "600 $sum" sh -c "printf '%s ' \$(stat -c %a '$work/b.partial'); sha256sum <'$work/b.partial' | cut -d' ' -f1"

# Wrong answers: the partial file unchanged.
head -c 4096 "$work/package.zip" >"$work/c.partial"
cp "$work/c.partial" "$work/c.before"
expect "a wrong content range" 1 update_range_response_invalid \
  download /p/wrong-range.zip "$size" "$work/c.partial"
cmp -s "$work/c.partial" "$work/c.before" || fail "the partial file changed after a wrong range"
# An origin that ignores the range: the partial file (here not even the package's beginning)
# is started over from its 200 answer.
head -c 4096 /dev/zero >"$work/k.partial"
expect "200 to a Range" 0 "$size" download /p/ignores-range.zip "$size" "$work/k.partial"
expect "the range ignored" 0 "bytes=4096-" requests /p/ignores-range.zip
expect "the package after a 200" 0 "$sum" sh -c "sha256sum <'$work/k.partial' | cut -d' ' -f1"
expect "more announced than missing" 1 update_http_or_length_refused \
  download /p/announces-more.zip "$size" "$work/d.partial"
[ ! -e "$work/d.partial" ] || fail "a refused answer left a partial file"
expect "a redirect" 1 update_http_or_length_refused download /p/moved.zip "$size" "$work/d.partial"
expect "one byte too many" 1 update_download_size_limit_exceeded \
  download /p/one-more.zip "$size" "$work/e.partial"
[ "$(stat -c %s "$work/e.partial")" -le "$size" ] || fail "more than the package was written"

# A partial file longer than the package is deleted, so the next run starts over.
head -c $((size + 1)) /dev/zero >"$work/f.partial"
expect "too long" 1 update_partial_size_invalid download /p/package.zip "$size" "$work/f.partial"
[ ! -e "$work/f.partial" ] || fail "a partial file longer than the package was kept"
expect "then fresh" 0 "$size" download /p/package.zip "$size" "$work/f.partial"
# A link at the partial path: refused, nothing written through it.
printf 'target' >"$work/target"
ln -s "$work/target" "$work/g.partial"
expect "a link" 1 update_reparse_refused download /p/package.zip "$size" "$work/g.partial"
expect "the link's target" 0 target cat "$work/target"
mkdir "$work/h.partial"
expect "a folder" 1 update_reparse_refused download /p/package.zip "$size" "$work/h.partial"

# Cancelled once the file holds 100,000 bytes while 64 KiB pieces arrive 30 ms apart: it stops
# within one piece and keeps the partial file, which the next run resumes.
expect "cancelled" 1 update_cancelled \
  download /p/slow.zip "$size" "$work/i.partial" --cancel-after-bytes 100000
kept=$(stat -c %s "$work/i.partial")
[ "$kept" -ge 100000 ] && [ "$kept" -lt $((100000 + 65536)) ] || fail "cancelled with $kept bytes"
expect "resumed" 0 "$size" download /p/package.zip "$size" "$work/i.partial"
expect "resumed equal" 0 "$sum" sh -c "sha256sum <'$work/i.partial' | cut -d' ' -f1"
# Cancelled while the origin holds its answer after 200,000 bytes.
expect "cancelled while held" 1 update_cancelled \
  download /p/held.zip "$size" "$work/j.partial" --cancel-after-bytes 200000
expect "held bytes kept" 0 200000 stat -c %s "$work/j.partial"
exit $status
