#!/usr/bin/env bash
# Checks that an ELF file depends on no shared library beyond the ones
# allowed: the C run-time, the names given, and a sanitizer's run-time when
# the build is instrumented.
#   check_needed.sh <elf> [allowed-name...]
set -euo pipefail
elf=$1
shift
allowed='^(libc\.so\.6|ld-linux-x86-64\.so\.2|lib(a|ub|t)san\.so\.[0-9]+'
for name in "$@"; do
  allowed+="|${name//./\\.}"
done
allowed+=')$'
needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
bad=$(echo "$needed" | sed '/^$/d' | grep -v -E "$allowed" || true)
if [ -n "$bad" ]; then
  echo "$elf needs more than allowed:"
  echo "$bad"
  exit 1
fi
echo "$elf needs: $(echo $needed)"
