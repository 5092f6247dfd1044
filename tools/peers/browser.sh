#!/bin/sh
# The browser of the sign-in tests: follows the authorization URL through the provider (its
# interaction page signs the scripted account in at once) to the launcher's loopback redirect,
# keeping cookies like a browser. With BROWSER_ANSWER=access_denied it does not ask the provider
# at all and answers the listener itself with the URL's state and error=access_denied, as a user
# who refuses.
#
#   tools/peers/browser.sh URL      (the test CA from SSL_CERT_FILE; output on standard error)
#
# BROWSER_LOG, when set, names a file that gets the URL and curl's answer.
set -u
url=$1
log=${BROWSER_LOG:-/dev/null}
printf '%s\n' "$url" >>"$log"
if [ "${BROWSER_ANSWER:-}" = access_denied ]; then
  state=$(printf '%s' "$url" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
  redirect=$(printf '%s' "$url" | sed -n 's/.*[?&]redirect_uri=\([^&]*\).*/\1/p' |
    sed 's/%3A/:/g; s/%2F/\//g')
  exec curl -sS "${redirect}?error=access_denied&state=${state}" >>"$log" 2>&1
fi
jar=$(mktemp)
curl -sS -L --max-redirs 20 --cacert "${SSL_CERT_FILE:?}" -c "$jar" -b "$jar" "$url" >>"$log" 2>&1
status=$?
rm -f "$jar"
exit $status
