"""Stops the lock-down's walk at one moment of one entry, so that a test lands a race exactly there.

The pause is the modules' one test hook, pf_test_pause of pf_core's library (system/test_pause.h),
reached through ctypes: the walk writes a byte when it stops and waits for one before it goes on.
Nothing of the system arms it, and a walk that is not paused only reads one flag per entry.
"""
import ctypes
import os
import threading

import pf_core as K

# The moments of an entry's turn (LockDownStage in system/lock_down.h).
MET, OWNER_SET, WAITING, HELD = 0, 1, 2, 3


def _pause_function():
    fn = ctypes.CDLL(K.__file__).pf_test_pause
    fn.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    fn.restype = None
    return fn


def paused(call, name, stage, meanwhile):
    """Run `call()` (a lock-down, or a pass that makes one) in a thread; when its walk reaches
    `stage` of the entry named `name`, run `meanwhile()` and let the walk go on. Returns what
    `meanwhile` returned once `call` has ended; fails when the walk never stopped there."""
    set_pause = _pause_function()
    stopped_r, stopped_w = os.pipe()
    go_r, go_w = os.pipe()
    errors = []

    def run():
        try:
            call()
        except BaseException as e:  # handed to the test's thread
            errors.append(e)
        finally:
            os.write(stopped_w, b"e")  # the end, when the walk never stopped

    set_pause(os.fsencode(name), stage, stopped_w, go_r)
    t = threading.Thread(target=run)
    t.start()
    try:
        if os.read(stopped_r, 1) != b"p":
            raise AssertionError("the walk never stopped at %s (stage %d)" % (name, stage))
        return meanwhile()
    finally:
        set_pause(None, -1, -1, -1)
        os.write(go_w, b"g")
        t.join()
        for fd in (stopped_r, stopped_w, go_r, go_w):
            os.close(fd)
        if errors:
            raise errors[0]
