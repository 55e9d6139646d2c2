#!/bin/sh
# Install everything the build and the tests need on Debian 12, then configure and build.
set -e
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ cmake make pkg-config pybind11-dev libpcre2-dev libsqlite3-dev zlib1g-dev nlohmann-json3-dev \
  util-linux iproute2 passwd findutils coreutils curl nginx php8.2-fpm pure-ftpd systemd python3 openssl
# aaPanel runs its web server as the user and group "www"; the tests need them too.
id -u www >/dev/null 2>&1 || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin www
cmake -S . -B build ${PF_PYTHONS:+-DPF_PYTHONS="$PF_PYTHONS"}
cmake --build build -j"$(nproc)"
