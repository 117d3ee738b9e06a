#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration need,
# when they are missing. Needs root (or sudo) only when something is missing.
set -euo pipefail
pkgs=(cmake make g++ gcc clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libcurl4-openssl-dev openssh-server openssh-client python3 openssl ca-certificates
      curl util-linux valgrind iproute2 libssl3
      fuse3 libfuse3-dev python3-pyftpdlib tftpd-hpa gdb vsftpd cppcheck)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# The servers' packages (sshd, vsftpd, tftpd) would start system services that
# listen on every address; the tests start their own, on loopback. A
# policy-rc.d that refuses every start, only for this install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
