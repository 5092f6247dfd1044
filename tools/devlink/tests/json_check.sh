#!/bin/sh
# devlink json-check: "ok" or the reader's first error with its position, exit 0 or 1.
set -u
devlink=$1
status=0

check() {  # check INPUT EXPECTED_OUTPUT EXPECTED_EXIT
  out=$(printf '%b' "$1" | "$devlink" json-check)
  rc=$?
  if [ "$out" != "$2" ] || [ "$rc" != "$3" ]; then
    echo "input '$1': got '$out' (exit $rc), want '$2' (exit $3)"
    status=1
  fi
}

check '{"a":1}' 'ok' 0
check ' {"a":1,"a":2} \n' 'ok' 0   # a free value: a repeated key keeps the last
check '[1,]' 'trailing comma at line 1 column 4' 1
check '' 'EOF while parsing a value at line 1 column 0' 1
check '{"a":1} x' 'trailing characters at line 1 column 9' 1
check '\357\273\277{}' 'expected value at line 1 column 1' 1
check '{\n"a":\n1e400}' 'number out of range at line 3 column 5' 1
check '"\\u12"' 'EOF while parsing a string at line 1 column 6' 1
check "$(printf '%*s' 127 '' | tr ' ' '[')$(printf '%*s' 127 '' | tr ' ' ']')" 'ok' 0
check "$(printf '%*s' 128 '' | tr ' ' '[')$(printf '%*s' 128 '' | tr ' ' ']')" \
  'recursion limit exceeded at line 1 column 128' 1
exit $status
