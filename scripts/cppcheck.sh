#!/usr/bin/env bash
# cppcheck over every C and C++ source of the tree (libraries, stand-ins,
# tools, tests, benchmarks, fuzz targets). Every finding is printed; the run
# fails when cppcheck could not read a file: a syntax error or an unexpanded
# macro makes it skip the rest of that file and everything it includes, which
# would hide that code from every other check.
#   bash scripts/cppcheck.sh
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find bench common fuzz parser platform tests tools -type f \( -name '*.c' -o -name '*.cpp' \) | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The definitions a file gets from its build (a test's source directory, the
# fault a fake is built for) are given here, so that no #error stops a file.
cppcheck --quiet --std=c++20 -j "$(nproc)" --enable=warning --inline-suppr \
  --library=googletest --library=posix \
  -I parser/include -I parser/src -I platform/include -I common \
  -D__GNUC__ -D__linux__ -DFERRY_SOURCE_DIR="\"$PWD\"" -DFAKE_WRONG_TEXT \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
  "${files[@]}" 2>"$log" || true
cat "$log"

fatal='\[(syntaxError|unknownMacro|internalAstError|cppcheckError|internalError|preprocessorErrorDirective|missingInclude)\]'
if grep -Eq "$fatal" "$log"; then
  echo "!! cppcheck could not parse every file:"
  grep -E "$fatal" "$log"
  exit 1
fi
echo "cppcheck: ${#files[@]} files parsed"
