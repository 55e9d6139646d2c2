#!/bin/sh
# Run one test file in a private mount and network namespace, so tests may use the system's real
# paths (/www, /etc/systemd/system, /run/pinfold) and loopback ports without touching the machine.
# Usage: run_test.sh PYTHON TEST_MODULE
set -e
py=$1
mod=$2
exec unshare --mount --net --propagation private sh -c '
  set -e
  ip link set lo up
  mkdir -p /www
  mount -t tmpfs -o mode=0755 tmpfs /www
  export PF_TEST_MNT_NS="$(readlink /proc/self/ns/mnt)"
  exec "$0" -m unittest -v "$1"
' "$py" "$mod"
