#!/bin/sh
# Makes a throw-away test CA and two server certificates signed by it, in DIR:
#   ca.pem                    the CA (trust it with SSL_CERT_FILE)
#   localhost.pem/.key        for localhost and 127.0.0.1
#   other.pem/.key            for other.example only (a certificate for another host)
#   provider.pem/.key         for provider.test, localhost and 127.0.0.1 to 127.0.0.6 (the
#                             relay's provider, one per loopback address)
#   dummy.pem/.key            for 192.0.2.1 (the address tests put on a dummy link)
# usage: make-test-ca.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=kesu-test-ca -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
server() {  # server NAME SUBJECT_ALT_NAMES
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
server localhost DNS:localhost,IP:127.0.0.1
server other DNS:other.example
server provider DNS:provider.test,DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,IP:127.0.0.6
server dummy IP:192.0.2.1
