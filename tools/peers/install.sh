#!/bin/sh
# Installs the pinned npm packages of the test peers (package-lock.json) into node_modules when
# what is there is older than the lock; the CTest fixture npm_peers runs it before the tests
# that start those peers. --prefer-offline lets a warm npm cache serve the packages without a
# network.
set -eu
cd "$(dirname "$0")"
if [ -e node_modules/.package-lock.json ] && [ ! package-lock.json -nt node_modules/.package-lock.json ] &&
   [ -e node_modules/@modelcontextprotocol/sdk/package.json ]; then
  echo "install.sh: node_modules is up to date"
  exit 0
fi
exec npm ci --prefer-offline --no-audit --no-fund --loglevel=error
