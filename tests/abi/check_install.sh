#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C11 program against
# it with pkg-config alone, then runs it.
set -euo pipefail
build=$1
src=$2
cc=$3
extra_cflags=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror $extra_cflags -o "$prefix/use_ferry" "$src" $(pkg-config --cflags --libs ferry)
out=$("$prefix/use_ferry")
echo "$out"
[ "$out" = "http://u:*@[fe80::1]:8080;mgmt/dir/f x" ]
