#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, test, benchmark and
# fuzz. As root it runs apt-get; otherwise it prints the command and stops.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build python3
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  binutils gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu zstd
  liblmdb-dev libsqlite3-dev libxxhash-dev afl++ time
  redis-server redis-tools libhiredis-dev pkg-config ccache
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
