#!/bin/sh
# A program that loads WebKit's libraries defines no C++ function in its dynamic symbol table.
# Such a definition (a shared_ptr's release, a string's members, instantiated in an object of
# ours) takes the place of the libraries' own copy for them too; in a sanitized build that copy
# checks the dynamic types of their objects, which carry no type information, and the program
# ends. Data the C++ runtime copies into the program (versioned, "@GLIBCXX_…") is fine.
set -u
program=$1
command -v nm >/dev/null || { echo "nm is missing (binutils)"; exit 1; }
symbols=$(nm -D --defined-only "$program") || { echo "nm could not read $program"; exit 1; }
exported=$(printf '%s\n' "$symbols" | awk '$3 ~ /^_Z/ && $3 !~ /@/ { print $3 }')
[ -z "$exported" ] && exit 0
echo "FAIL: $program exports C++ definitions that loaded libraries would bind to:"
printf '%s\n' "$exported" | c++filt | sed 's/^/  /'
exit 1
