#!/bin/sh
# Run one test file in a private mount and network namespace, so tests may use the system's real
# paths (/www, /etc/systemd/system, /run/pinfold), loopback ports and the user database without
# touching the machine: /etc is an overlay whose changes live on a tmpfs of this namespace only,
# and a process namespace of its own ends whatever a test leaves running.
# Usage: run_test.sh PYTHON TEST_MODULE, or run_test.sh PYTHON SCRIPT.py [ARGS...] for a benchmark.
set -e
py=$1
shift
exec unshare --mount --net --pid --fork --mount-proc --propagation private sh -c '
  set -e
  ip link set lo up
  mkdir -p /www
  mount -t tmpfs -o mode=0700 tmpfs /www
  mkdir /www/etc-upper /www/etc-work
  mount -t overlay overlay -o lowerdir=/etc,upperdir=/www/etc-upper,workdir=/www/etc-work /etc
  # The tests own /www: a fresh tmpfs on top hides the overlay layers, which stay in use.
  mount -t tmpfs -o mode=0755 tmpfs /www
  # aaPanel runs its web server as the user and group "www".
  id -u www >/dev/null 2>&1 || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin www
  export PF_TEST_MNT_NS="$(readlink /proc/self/ns/mnt)"
  # Not exec: this shell stays the first process of the namespace and reaps orphans; when it ends,
  # every process the tests left behind ends with it.
  case "$1" in
    *.py) "$0" "$@" ;;
    *) "$0" -m unittest -v "$1" ;;
  esac
' "$py" "$@"
