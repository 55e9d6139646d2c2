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
    return paused_in_turn(call, [(name, stage, meanwhile)])[0]


def paused_in_turn(call, stops):
    """As `paused`, stopping one walk at several moments in turn: `stops` holds (name, stage,
    meanwhile) in the order the walk meets them. Returns what each `meanwhile` returned."""
    set_pause = _pause_function()
    stopped_r, stopped_w = os.pipe()
    go_r, go_w = os.pipe()
    errors, seen = [], []

    def run():
        try:
            call()
        except BaseException as e:  # handed to the test's thread
            errors.append(e)
        finally:
            os.write(stopped_w, b"e")  # the end, when the walk never stopped

    t = threading.Thread(target=run)
    try:
        for name, stage, meanwhile in stops:
            set_pause(os.fsencode(name), stage, stopped_w, go_r)
            if t.ident is None:
                t.start()
            else:
                os.write(go_w, b"g")  # on from the stop before, armed for this one
            if os.read(stopped_r, 1) != b"p":
                raise AssertionError("the walk never stopped at %s (stage %d)" % (name, stage))
            seen.append(meanwhile())
        return seen
    finally:
        set_pause(None, -1, -1, -1)
        os.write(go_w, b"g")
        if t.ident is not None:
            t.join()
        for fd in (stopped_r, stopped_w, go_r, go_w):
            os.close(fd)
        if errors:
            raise errors[0]
