#!/bin/sh
# devlink backoff: the delays of attempt 3 with a 1 s base and a 60 s cap lie in [4000, 7999] ms,
# one whole number per line; bad input exits non-zero with a message on standard error.
set -u
devlink=$1
. "$(dirname "$0")/lib/common.sh"
err=$work/err

out=$("$devlink" backoff 1000 60000 3 --samples 5) || { echo "backoff failed"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" -eq 5 ] || { echo "expected 5 lines, got: $out"; status=1; }
for n in $out; do
  case $n in *[!0-9]*|'') echo "not a whole number: $n"; status=1; continue ;; esac
  if [ "$n" -lt 4000 ] || [ "$n" -gt 7999 ]; then echo "out of range: $n"; status=1; fi
done
[ "$("$devlink" backoff 1000 60000 0)" -ge 500 ] || { echo "one sample by default"; status=1; }
[ "$("$devlink" backoff 0 60000 3)" = 0 ] || { echo "zero base gives 0"; status=1; }

for bad in "backoff" "backoff 1000 60000" "backoff -1 60000 3" "backoff 1000 x 3" \
           "backoff 1000 60000 4294967296" "backoff 1000 60000 3 --samples 0" \
           "backoff 1000 60000 3 --samples" "backoff 1000 60000 3 4" "backoff 1000 60000 3 --bogus"; do
  # shellcheck disable=SC2086
  if "$devlink" $bad >/dev/null 2>"$err"; then
    echo "accepted: $bad"; status=1
  elif [ ! -s "$err" ]; then
    echo "no message for: $bad"; status=1
  fi
done
exit $status
