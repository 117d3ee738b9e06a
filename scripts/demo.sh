#!/usr/bin/env bash
# A demonstration of real copies on this machine: serves a generated file over
# HTTP on loopback, copies it with ferrycp from the URL to a local path, copies
# that local to local, and shows that the checksums match.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

echo "== building ferrycp"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ferrycp -j "$(nproc)" >/dev/null
ferrycp=$PWD/build/bin/ferrycp

work=$(mktemp -d /tmp/ferry_demo_XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/www"
head -c $((3 * 1024 * 1024 + 517)) /dev/urandom > "$work/www/sample.bin"

# A small HTTP server on a free loopback port; it prints the port it took.
python3 - "$work/www" > "$work/port" 2>"$work/server.log" <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
echo "== serving $work/www/sample.bin at http://127.0.0.1:$port/sample.bin"

echo "== ferrycp http://127.0.0.1:$port/sample.bin $work/downloaded.bin"
"$ferrycp" "http://127.0.0.1:$port/sample.bin" "$work/downloaded.bin" </dev/null
echo "== ferrycp $work/downloaded.bin $work/copy.bin"
"$ferrycp" "$work/downloaded.bin" "$work/copy.bin" </dev/null

echo "== checksums (sha256)"
(cd "$work" && sha256sum www/sample.bin downloaded.bin copy.bin)
sums=$(cd "$work" && sha256sum www/sample.bin downloaded.bin copy.bin | awk '{print $1}' | sort -u | wc -l)
if [ "$sums" -ne 1 ]; then
  echo "== the copies differ from the served file"
  exit 1
fi
echo "== all three match ($(stat -c %s "$work/copy.bin") bytes); stopping the server"
