#!/usr/bin/env bash
# A demonstration of real copies on this machine: serves a generated file over
# HTTP on loopback, copies it with ferrycp from the URL to a local path, copies
# that local to local, and shows that the checksums match. As root with
# /dev/fuse it also serves the file over FTP and TFTP, mounts ferryfs in a
# private mount namespace, and copies through it both ways.
# Exit status 0 when every copy matched, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

echo "== building ferrycp and ferryfs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ferrycp ferryfs -j "$(nproc)" >/dev/null
ferrycp=$PWD/build/bin/ferrycp
ferryfs=$PWD/build/bin/ferryfs
ftp_server=$PWD/tests/ferryfs/ftp_server.py

work=$(mktemp -d /tmp/ferry_demo_XXXXXX)
server_pid=
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "== demo FAILED (status $status)" >&2
  fi
  exit "$status"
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
copies=(downloaded.bin copy.bin)

# FTP and TFTP go through the ferryfs mount; it needs root and /dev/fuse.
skip=
if [ "$(id -u)" -ne 0 ]; then
  skip="not running as root"
elif [ ! -w /dev/fuse ]; then
  skip="no /dev/fuse"
elif ! command -v unshare >/dev/null || ! unshare -m true 2>/dev/null; then
  skip="no private mount namespace (unshare -m)"
elif ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || [ ! -x /usr/sbin/in.tftpd ]; then
  skip="pyftpdlib or in.tftpd is missing"
fi
if [ -n "$skip" ]; then
  echo "== skipping the FTP and TFTP copies through ferryfs: $skip"
else
  mkdir "$work/ftp" "$work/tftp"
  chmod 777 "$work/tftp"
  cp "$work/www/sample.bin" "$work/ftp/sample.bin"
  # Everything below runs in a mount namespace of its own: the mount on
  # /mnt/fuse is never seen by the rest of the machine.
  unshare -m --propagation private bash -s "$work" "$ferrycp" "$ferryfs" "$ftp_server" <<'NS'
set -euo pipefail
work=$1 ferrycp=$2 ferryfs=$3 ftp_server=$4
pids=()
stop_all() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  exit "$status"
}
trap stop_all EXIT
mount -t tmpfs ferry-demo /mnt
mkdir -p /mnt/fuse

/usr/bin/python3 "$ftp_server" 127.0.0.1 "$work/ftp" --anonymous elradfmw > "$work/ftp.port" 2>"$work/ftp.log" &
pids+=($!)
tftp_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/sbin/in.tftpd -L -c -p -u root -a "127.0.0.1:$tftp_port" -s "$work/tftp" &
pids+=($!)
"$ferryfs" -f /mnt/fuse 2>"$work/ferryfs.log" &
pids+=($!)
for _ in $(seq 100); do
  if [ -s "$work/ftp.port" ] && grep -q ' /mnt/fuse fuse' /proc/self/mounts; then break; fi
  sleep 0.05
done
ftp_port=$(awk '{print $2}' "$work/ftp.port")
echo "== ferryfs mounted on /mnt/fuse (private namespace); FTP on port $ftp_port, TFTP on port $tftp_port"
echo "== ferrycp ftp://127.0.0.1:$ftp_port/sample.bin $work/ftp-downloaded.bin"
"$ferrycp" "ftp://127.0.0.1:$ftp_port/sample.bin" "$work/ftp-downloaded.bin" </dev/null
echo "== ferrycp $work/ftp-downloaded.bin tftp://127.0.0.1:$tftp_port/uploaded.bin"
"$ferrycp" "$work/ftp-downloaded.bin" "tftp://127.0.0.1:$tftp_port/uploaded.bin" </dev/null
echo "== stopping ferryfs and the servers"
NS
  cp "$work/tftp/uploaded.bin" "$work/tftp-uploaded.bin"
  copies+=(ftp-downloaded.bin tftp-uploaded.bin)
fi

echo "== checksums (sha256)"
(cd "$work" && sha256sum www/sample.bin "${copies[@]}")
sums=$(cd "$work" && sha256sum www/sample.bin "${copies[@]}" | awk '{print $1}' | sort -u | wc -l)
if [ "$sums" -ne 1 ]; then
  echo "== the copies differ from the served file"
  exit 1
fi
echo "== all $((${#copies[@]} + 1)) match ($(stat -c %s "$work/copy.bin") bytes); stopping the server"
