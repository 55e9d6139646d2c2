#!/bin/sh
# Install everything the build and the tests need on Debian 12, then configure and build for the
# interpreters PF_PYTHONS names (";" between them) or, without it, those scripts/pythons.sh chooses.
set -e
cd "$(dirname "$0")/.."
pythons=${PF_PYTHONS:-$(sh scripts/pythons.sh | paste -sd ';')}
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ cmake make pybind11-dev libsqlite3-dev zlib1g-dev \
  util-linux iproute2 passwd findutils coreutils curl nginx php8.2-fpm pure-ftpd systemd systemd-container python3 openssl \
  cron at e2fsprogs
# Debian's own interpreter needs its headers.
case ";$pythons" in
  *";/usr/bin/python3"*) apt-get install -y --no-install-recommends python3-dev ;;
esac
echo "Building for: $(echo "$pythons" | sed 's/;/, /g')"
cmake -S . -B build -DPF_PYTHONS="$pythons"
cmake --build build -j"$(nproc)"
