#!/bin/sh
# Install everything the build and the tests need on Debian 12, then configure and build.
set -e
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ cmake make pkg-config pybind11-dev libpcre2-dev libsqlite3-dev zlib1g-dev \
  util-linux iproute2 passwd findutils coreutils curl nginx php8.2-fpm pure-ftpd systemd systemd-container python3 openssl
cmake -S . -B build ${PF_PYTHONS:+-DPF_PYTHONS="$PF_PYTHONS"}
cmake --build build -j"$(nproc)"
