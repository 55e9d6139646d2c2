"""The system's data folders and change lock as tests see them (on the test namespace's own /www)."""
import os
import shutil

import pf_common as C
from .files import read_bytes

REAL_LOCK = C.lock  # tests may put a recording lock in its place


def clear_data():
    """Remove the data folders, so each case starts from a fresh system."""
    for d in (C.WORK, C.BASE):
        shutil.rmtree(d, ignore_errors=True)


def lock_is_free():
    """Whether the change lock can be taken at once (a guard held in this process counts too)."""
    try:
        with REAL_LOCK(timeout=0):
            return True
    except RuntimeError:
        return False


def log_mark():
    """Where the action log ends now, for log_since."""
    return os.path.getsize(C.LOG_FILE) if os.path.exists(C.LOG_FILE) else 0


def log_since(mark):
    """What the action log gained after log_mark() gave `mark`."""
    return read_bytes(C.LOG_FILE)[mark:].decode()
