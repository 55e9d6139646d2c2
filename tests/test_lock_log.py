import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import support
import pf_common as C

BUSY = "Another Pinfold change is still running. Try again in a minute."
CONSTANTS = ("BASE", "POOLS", "TMP", "LOGS", "WORK", "SNAP", "LOCK_FILE", "LOG_FILE")
ENTRY = re.compile(r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)\Z", re.S)

# Holds the change lock until its standard input closes.
HOLDER = (
    "import sys\n"
    "sys.path.insert(0, %r)\n"
    "import pf_common as C\n"
    "C.WORK, C.LOCK_FILE = sys.argv[1], sys.argv[2]\n"
    "with C.lock():\n"
    "    print('held', flush=True)\n"
    "    sys.stdin.read()\n"
)


# A wall clock that steps by `STEP` seconds at every reading (an NTP correction, a clock set by
# hand), loaded into a process with LD_PRELOAD; the monotonic clock is left alone.
CLOCK_STEPS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
static long readings;
int clock_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME) ts->tv_sec += atol(getenv("STEP")) * readings++;
    return rc;
}
"""
# Waits for the busy lock; prints how long it waited by the monotonic clock, and the error.
WAITER = (
    "import sys, time\n"
    "sys.path.insert(0, %r)\n"
    "import pf_common as C\n"
    "C.WORK, C.LOCK_FILE = sys.argv[1], sys.argv[2]\n"
    "start = time.monotonic()\n"
    "try:\n"
    "    with C.lock(timeout=1.2):\n"
    "        print('taken')\n"
    "except RuntimeError as e:\n"
    "    print(round(time.monotonic() - start, 2), e)\n"
)


class Raising:
    """Fails with `exc` when it is turned into a text, a path or a negative number."""

    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc

    __fspath__ = __neg__ = __index__ = __str__


class DataFolder(unittest.TestCase):
    def setUp(self):
        saved = {k: getattr(C, k) for k in CONSTANTS}
        self.addCleanup(lambda: [setattr(C, k, v) for k, v in saved.items()])
        C.WORK = "/www/work-%s" % self._testMethodName
        C.SNAP = C.WORK + "/snapshots"
        C.LOCK_FILE = C.WORK + "/.lock"
        C.LOG_FILE = C.WORK + "/actions.log"


class ChangeLock(DataFolder):
    def start_holder(self):
        holder = subprocess.Popen(
            [sys.executable, "-c", HOLDER % support.BUILD, C.WORK, C.LOCK_FILE],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True,
        )
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    def assert_busy(self, timeout, at_least, below):
        start = time.monotonic()
        with self.assertRaises(RuntimeError) as caught:
            with C.lock(timeout=timeout):
                self.fail("lock taken while busy")
        took = time.monotonic() - start
        self.assertEqual(str(caught.exception), BUSY)
        self.assertGreaterEqual(took, at_least)
        self.assertLess(took, below)

    def assert_free(self, within=0.2):
        start = time.monotonic()
        with C.lock(timeout=0) as held:
            self.assertIsNone(held)
        self.assertLess(time.monotonic() - start, within)

    def test_free_lock_taken_at_once_with_folders_and_empty_file(self):
        os.makedirs(C.WORK)
        with open(C.LOCK_FILE, "w") as f:
            f.write("left over")
        self.assert_free()
        self.assertTrue(os.path.isdir(C.SNAP))
        self.assertEqual(os.path.getsize(C.LOCK_FILE), 0)

    def test_busy_lock_from_another_process(self):
        holder = self.start_holder()
        # tries at 0, 0.5 and 1.0 s: the one at 1.0 s is the first refused try past the deadline
        for timeout, at_least, below in ((0.6, 0.95, 1.4), (0, 0, 0.3)):
            with self.subTest(timeout=timeout):
                self.assert_busy(timeout, at_least, below)
        self.assertIsNone(holder.poll())
        holder.stdin.close()
        holder.wait()

    def test_lock_freed_during_the_wait_is_taken(self):
        holder = self.start_holder()
        start = time.monotonic()
        release = threading.Timer(0.7, holder.stdin.close)
        release.start()
        with C.lock(timeout=5):
            took = time.monotonic() - start
        release.join()
        self.assertGreater(took, 0.95)  # the next try after the release, half a second after the last
        self.assertLess(took, 1.7)

    def test_deadline_ignores_wall_clock_steps(self):
        """A wall clock stepped forward must not end the wait early, nor one stepped back make it
        last longer."""
        if not os.path.exists("/usr/bin/cc"):
            self.skipTest("no C compiler for the clock shim")
        shim = "/www/clock-steps.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, "-x", "c", "-", "-ldl"], input=CLOCK_STEPS,
                       universal_newlines=True, check=True)
        self.start_holder()
        for step in ("3600", "-3600"):
            with self.subTest(step=step):
                try:
                    out = subprocess.run([sys.executable, "-c", WAITER % support.BUILD, C.WORK, C.LOCK_FILE],
                                         env=dict(os.environ, LD_PRELOAD=shim, STEP=step), stdout=subprocess.PIPE,
                                         universal_newlines=True, timeout=30).stdout
                except subprocess.TimeoutExpired:
                    self.fail("the wait went on past 30 s")
                took, _, message = out.partition(" ")
                self.assertEqual(message, BUSY + "\n")
                # Judged by what a step must not do, not by when the tries fall (a loaded machine
                # starts them late): a wait ended before its 1.2 s took the clock forward; one
                # past a few tries (the last refused one due at 1.5 s) took it back.
                self.assertGreaterEqual(float(took), 1.2)
                self.assertLess(float(took), 10)

    def test_killed_holder_leaves_no_lock(self):
        holder = self.start_holder()
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        self.assert_free()
        self.assertTrue(os.path.exists(C.LOCK_FILE))

    def test_two_guards_in_one_process(self):
        with C.lock():
            self.assert_busy(0.3, 0.3, 1.2)
        self.assert_free()

    def test_exception_in_the_block_releases_and_passes(self):
        with self.assertRaises(KeyError):
            with C.lock(timeout=1):
                raise KeyError("inner")
        self.assert_free()

    def test_guard_is_taken_when_the_block_is_entered(self):
        guard = C.lock()
        holder = self.start_holder()  # gets the lock: making the guard took nothing
        holder.stdin.close()
        holder.wait()
        with guard:
            self.assert_busy(0, 0, 0.3)

    def test_folder_that_cannot_be_made(self):
        os.makedirs("/www/plain-file-parent", exist_ok=True)
        open("/www/plain-file-parent/file", "w").close()
        C.WORK = "/www/plain-file-parent/file/work"
        C.SNAP = C.WORK + "/snapshots"
        C.LOCK_FILE = C.WORK + "/.lock"
        with self.assertRaises(NotADirectoryError):
            with C.lock():
                self.fail("lock taken without its folder")


def unescape(line):
    """The message of a written entry, reading each escape back from the left."""
    singles = {"\\": "\\", "n": "\n", "r": "\r", "t": "\t"}
    return re.sub(r"\\(x[0-9a-f]{2}|u[0-9a-f]{4}|.)",
                  lambda m: singles.get(m.group(1)) or chr(int(m.group(1)[1:], 16)), line)


class ActionLog(DataFolder):
    def entries(self):
        with open(C.LOG_FILE) as f:
            return f.read()

    def test_entries(self):
        # Every entry is one line: line breaks and other control characters are escaped, and so is
        # the backslash, so that the escapes read back to the message.
        cases = [("plain", "isolate a.test (7)", None), ("empty", "", None), ("non-ASCII", "caf\u00e9 \u4e2d", None),
                 ("newline", "first\nsecond", "first\\nsecond"), ("CR LF", "a\r\nb", "a\\r\\nb"),
                 ("tab", "a\tb", "a\\tb"), ("backslash", "C:\\n", "C:\\\\n"),
                 ("terminal escape", "\x1b[31mred\x00", "\\x1b[31mred\\x00"), ("DEL", "a\x7f", "a\\x7f"),
                 ("C1", "a\x85b\x9fc\xa0", "a\\x85b\\x9fc\xa0"),
                 ("vertical tab, form feed", "a\x0bb\x0cc", "a\\x0bb\\x0cc"),
                 ("line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c")]
        for label, msg, written in cases:
            with self.subTest(label):
                if os.path.exists(C.LOG_FILE):
                    os.unlink(C.LOG_FILE)
                self.assertIsNone(C.log(msg))
                text = self.entries()
                self.assertEqual(ENTRY.match(text).group(1), (msg if written is None else written) + "\n")
                self.assertEqual(text[19], " ")
                self.assertEqual(len(C.tail_log()), 1)
                self.assertEqual(unescape(text[20:-1]), msg)
        self.assertTrue(os.path.isdir(C.SNAP))

    def test_entries_append(self):
        C.log("one")
        C.log("two")
        self.assertEqual([line[20:] for line in C.tail_log()], ["one\n", "two\n"])

    def test_unwritable_log_is_silent(self):
        os.makedirs("/www/plain-file-parent", exist_ok=True)
        open("/www/plain-file-parent/file", "w").close()
        cases = [
            ("log is a folder", C.WORK, C.WORK + "/actions.log"),
            ("folder cannot be made", "/www/plain-file-parent/file/work", "/www/plain-file-parent/file/work/a.log"),
        ]
        for label, work, log_file in cases:
            with self.subTest(label):
                C.WORK, C.SNAP, C.LOG_FILE = work, work + "/snapshots", log_file
                if label == "log is a folder":
                    os.makedirs(log_file, exist_ok=True)
                self.assertIsNone(C.log("lost"))
                self.assertEqual(C.tail_log(), [])


class Interrupts(DataFolder):
    """The log, its tail and the state reader drop ordinary errors only: an interrupt or an exit
    still reaches the caller."""

    def test_only_ordinary_exceptions_are_dropped(self):
        state_file = C.STATE_FILE
        self.addCleanup(setattr, C, "STATE_FILE", state_file)

        def load_state(bad):
            C.STATE_FILE = bad
            return C.load_state()
        C.log("an entry to read")
        cases = [
            ("log", C.log, None),
            ("tail_log", C.tail_log, []),
            ("load_state", load_state, {"sites": {}}),
        ]
        for label, call, answer in cases:
            for exc in (KeyboardInterrupt, SystemExit):
                with self.subTest(label, exc=exc.__name__), self.assertRaises(exc):
                    call(Raising(exc()))
            with self.subTest(label, exc="ValueError"):
                self.assertEqual(call(Raising(ValueError("bad"))), answer)
        self.assertEqual(len(C.tail_log()), 1)


class TailLog(DataFolder):
    def put(self, raw):
        os.makedirs(C.WORK, exist_ok=True)
        with open(C.LOG_FILE, "wb") as f:
            f.write(raw)

    def test_tails(self):
        few = b"a\nb\r\nc\rd"
        cases = [
            (few, 200, ["a\n", "b\n", "c\n", "d"]),
            (few, 0, ["a\n", "b\n", "c\n", "d"]),
            (few, 2, ["c\n", "d"]),
            (few, 4, ["a\n", "b\n", "c\n", "d"]),
            (few, 2 ** 70, ["a\n", "b\n", "c\n", "d"]),
            (b"x\n\n", 1, ["\n"]),
            (b"", 200, []),
            (b"ok\n\xff\n", 200, []),
            (b"a\x0bb\x1cc\xe2\x80\xa8d\n", 200, ["a\x0bb\x1cc\u2028d\n"]),
        ]
        for raw, n, want in cases:
            with self.subTest(raw=raw, n=n):
                self.put(raw)
                self.assertEqual(C.tail_log(n), want)

    def test_many_lines(self):
        for i in range(500):
            C.log("entry %d" % i)
        C.log("last\nwith two lines")
        lines = C.tail_log()
        self.assertEqual(len(lines), 200)
        self.assertTrue(lines[-1].endswith(" last\\nwith two lines\n"))
        self.assertTrue(lines[0].endswith(" entry 301\n"))
        self.assertEqual(len(C.tail_log(0)), 501)

    def test_no_log(self):
        self.assertEqual(C.tail_log(), [])
        self.assertEqual(C.tail_log(5), [])


if __name__ == "__main__":
    unittest.main()
