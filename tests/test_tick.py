"""The minute task: the reconcile pass under the change lock, and nothing at all while no website is
isolated. The engine's reconcile is a test double set on pf_core for each test."""
import os
import subprocess
import sys
import unittest

import support
from support import lock_holder, namespace
from support.doubles import replace, short_lock_waits
from support.pinfold_data import clear_data, lock_is_free
from support.files import read_bytes, write
import pf_common as C
import pf_core as K
import pf_tick as T

REC = {"name": "a.test", "user": "pf_12", "limits": {"cpu": 100, "memory": 1024, "tasks": 64, "workers": 10}}


class Tick(unittest.TestCase):
    def setUp(self):
        clear_data()
        self.addCleanup(clear_data)
        self.passes = []  # the documents reconcile was given, as it got them
        self.outcome = None
        self.commands = []
        replace(self, K, "reconcile", self.reconcile)
        replace(self, C, "run", lambda *a, **kw: self.commands.append(a))

    def reconcile(self, st, *more):
        self.assertEqual(more, ())
        self.assertFalse(lock_is_free(), "reconcile ran without the change lock")
        self.passes.append(repr(st))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        if callable(self.outcome):
            self.outcome(st)
        return False

    def state(self, sites):
        C.save_state({"sites": sites})
        return read_bytes(C.STATE_FILE)

    def test_nothing_isolated_touches_nothing(self):
        cases = [
            ("no state file", None),
            ("empty sites", b'{\n "sites": {}\n}'),
            ("null sites", b'{"sites": null}'),
            ("not JSON", b"{"),
            ("not an object", b"[1]"),
        ]
        asked = short_lock_waits(self)
        for label, content in cases:
            with self.subTest(label):
                clear_data()
                if content is not None:
                    write(C.STATE_FILE, content)
                    os.utime(C.STATE_FILE, (1000000000, 1000000000))
                self.assertIsNone(T.main())
                self.assertEqual((asked, self.passes, self.commands), ([], [], []))
                if content is None:
                    self.assertFalse(os.path.exists(C.WORK))
                    self.assertFalse(os.path.exists(C.BASE))
                else:
                    self.assertEqual(sorted(os.listdir(C.WORK)), ["state.json"])
                    self.assertEqual(read_bytes(C.STATE_FILE), content)
                    self.assertEqual(os.stat(C.STATE_FILE).st_mtime, 1000000000)

    def test_fresh_interpreter_with_nothing_isolated(self):
        # as the timer runs it: load the module, call main, end
        script = "import sys; sys.path.insert(0, %r); import pf_tick; pf_tick.main()" % support.BUILD
        before = sorted(os.listdir("/www"))
        subprocess.check_call([sys.executable, "-c", script])
        self.assertEqual(sorted(os.listdir("/www")), before)
        self.assertFalse(os.path.exists(C.WORK))

    def test_pass_runs_and_saves(self):
        def drop_other(st):
            del st["sites"]["3"]

        cases = [
            ("no change: saved all the same", None, {"12": REC, "3": REC}),
            ("change saved", drop_other, {"12": REC}),
        ]
        for label, outcome, want in cases:
            with self.subTest(label):
                before = self.state({"12": REC, "3": REC})
                inode = os.stat(C.STATE_FILE).st_ino
                self.outcome = outcome
                self.passes = []
                self.assertIsNone(T.main())
                self.assertEqual(self.passes, [repr({"sites": {"12": REC, "3": REC}})])
                self.assertEqual(C.load_state(), {"sites": want})
                st = os.stat(C.STATE_FILE)
                self.assertNotEqual(st.st_ino, inode)  # a new file put in place
                self.assertEqual(st.st_mode & 0o777, 0o600)
                if outcome is None:
                    self.assertEqual(read_bytes(C.STATE_FILE), before)
                self.assertTrue(lock_is_free())

    def test_pass_gets_the_document_loaded_under_the_lock(self):
        # the last website was un-isolated while this run waited for the lock
        self.state({})
        loads = []
        real = C.load_state

        def load_state():
            loads.append(lock_is_free())
            return {"sites": {"12": REC}} if len(loads) == 1 else real()

        replace(self, C, "load_state", load_state)
        asked = short_lock_waits(self)
        T.main()
        self.assertEqual(loads, [True, False])
        self.assertEqual(asked, [30])
        self.assertEqual(self.passes, [repr({"sites": {}})])
        self.assertEqual(real(), {"sites": {}})

    def test_failing_pass(self):
        cases = [
            ("run-time error: the minute is skipped", RuntimeError("nginx reload failed"), None),
            ("value error passes", ValueError("bad record"), ValueError),
            ("file error passes", PermissionError(13, "Permission denied"), PermissionError),
            ("interrupt passes", KeyboardInterrupt(), KeyboardInterrupt),
        ]
        for label, exc, raised in cases:
            with self.subTest(label):
                before = self.state({"12": REC})
                self.outcome = exc
                if raised is None:
                    self.assertIsNone(T.main())
                else:
                    with self.assertRaises(raised):
                        T.main()
                self.assertEqual(read_bytes(C.STATE_FILE), before)
                self.assertTrue(lock_is_free())
                self.assertFalse(os.path.exists(C.LOG_FILE))

    def test_lock_held_by_another_process(self):
        before = self.state({"12": REC})
        lock_holder.hold(self)
        asked = short_lock_waits(self)
        self.assertIsNone(T.main())
        self.assertEqual(asked, [30])
        self.assertEqual(self.passes, [])
        self.assertEqual(read_bytes(C.STATE_FILE), before)
        self.assertFalse(os.path.exists(C.LOG_FILE))

    def test_lock_file_that_cannot_be_opened(self):
        self.state({"12": REC})
        os.makedirs(C.LOCK_FILE)
        with self.assertRaises(IsADirectoryError):
            T.main()
        self.assertEqual(self.passes, [])

    def test_state_file_that_cannot_be_written(self):
        folder = "/www/state-ro"
        os.makedirs(folder, exist_ok=True)
        replace(self, C, "STATE_FILE", folder + "/state.json")
        before = self.state({"12": REC})
        namespace.read_only(folder)
        self.addCleanup(namespace.unmount, folder)

        def change(st):
            st["sites"]["12"]["warning"] = "changed"

        self.outcome = change
        with self.assertRaises(OSError) as caught:
            T.main()
        self.assertEqual(caught.exception.filename, C.STATE_FILE + ".tmp")
        self.assertEqual(read_bytes(C.STATE_FILE), before)
        self.assertTrue(lock_is_free())


if __name__ == "__main__":
    unittest.main()
