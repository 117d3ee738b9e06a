#!/usr/bin/env bash
# Compares the names a shared library exports with the list it must export.
set -euo pipefail
lib=$1
want=$2
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
expected=$(grep -v '^#' "$want" | sed '/^$/d' | sort -u)
if [ "$got" != "$expected" ]; then
  echo "exported names of $lib differ from $want:"
  diff <(echo "$expected") <(echo "$got") || true
  exit 1
fi
echo "$(echo "$got" | wc -l) names, as listed"
