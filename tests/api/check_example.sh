#!/usr/bin/env bash
# Builds the README's C example against the installed tree with pkg-config
# alone, and runs it against the tests' HTTP server: a whole copy with its
# progress, a missing file (kind 2, status 404), and a stalled one cancelled
# by the example's own time limit (kind 11) with the destination unchanged.
set -euo pipefail
build=$1
src=$2
cc=$3
server=$4
readme=$5
extra_cflags=${6:-}
work=$(mktemp -d)
srv_pid=
cleanup() { [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# The README shows the example; the file compiled here must be that text.
awk '/<!-- example: tests\/api\/copy_example.c -->/ {on=1; next} on && /^```c$/ {next} on && /^```$/ {exit} on' \
  "$readme" > "$work/from_readme.c"
diff -u "$src" "$work/from_readme.c"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror $extra_cflags -o "$work/example" "$src" \
  $(pkg-config --cflags --libs ferry) -lpthread
mkdir -p "$work/www"
head -c 200000 /dev/urandom > "$work/www/f.bin"
python3 "$server" --root "$work/www" --log "$work/log" > "$work/port" &
srv_pid=$!
for _ in $(seq 100); do grep -q PORT "$work/port" && break; sleep 0.05; done
port=$(awk '/PORT/ {print $2}' "$work/port")
base="http://127.0.0.1:$port"

out=$("$work/example" "$base/files/f.bin" "$work/got" 2>"$work/err")
echo "$out"
[ "$out" = "kind 0 status 200 bytes 200000: copied" ]
cmp "$work/www/f.bin" "$work/got"
grep -q "200000 of 200000 bytes" "$work/err"

echo kept > "$work/dest"
set +e
out=$("$work/example" "$base/files/none" "$work/dest" 2>/dev/null); rc=$?
set -e
echo "$out"
[ $rc = 1 ] && [[ "$out" == "kind 2 status 404 "* ]]
start=$(date +%s%N)
set +e
out=$(LIMIT_S=1 "$work/example" "$base/stall" "$work/dest" 2>/dev/null); rc=$?
set -e
end=$(date +%s%N)
echo "$out"
[ $rc = 1 ] && [[ "$out" == "kind 11 "* ]]
[ "$(cat "$work/dest")" = kept ]
# One second of limit, then the cancel: well under five in all.
[ $(( (end - start) / 1000000 )) -lt 5000 ]
