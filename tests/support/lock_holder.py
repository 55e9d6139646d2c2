"""A second process that holds the change lock, for tests of what waits for it."""
import subprocess
import sys

from . import BUILD

# Holds the change lock (at pf_common's own paths) until its standard input closes.
_HOLDER = (
    "import sys\n"
    "sys.path.insert(0, %r)\n"
    "import pf_common as C\n"
    "with C.lock():\n"
    "    print('held', flush=True)\n"
    "    sys.stdin.read()\n"
)


def hold(test):
    """Start the holder and wait until it holds the lock; it lets go when the test ends."""
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER % BUILD], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, universal_newlines=True)
    test.addCleanup(holder.stdout.close)
    test.addCleanup(holder.stdin.close)
    test.addCleanup(holder.wait)
    test.addCleanup(holder.kill)
    if holder.stdout.readline() != "held\n":
        raise RuntimeError("the lock holder did not start")
    return holder
