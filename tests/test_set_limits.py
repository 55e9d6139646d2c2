"""New limits for a website isolated for real, its PHP-FPM running through the systemctl stand-in."""
import os
import stat
import unittest

import support  # noqa: F401
from support import engine as E
from support import systemd as S
from support.files import read_text
import pf_common as C
import pf_core as K

SID = 9600
NAME = "limits.example"
NEW = {"cpu": 200, "memory": 2048, "tasks": 64, "workers": 12}
SET_NEW = [["set-property", "pinfold-9600.service", "CPUQuota=200%", "MemoryMax=2048M", "MemoryHigh=1843M",
            "TasksMax=64"], ["set-property", "pinfold-9600.service", "MemorySwapMax=0"]]
RELOAD = ["reload", "pinfold-9600.service"]


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


class SetLimits(unittest.TestCase):
    def setUp(self):
        self.site = E.website(self, SID, NAME)
        self.rec = E.isolated(self, self.site)
        self.pool = K.pool_path(SID)
        S.clear_calls()

    def pool_id(self):
        st = os.stat(self.pool)
        return st.st_ino, st.st_mtime_ns, stat.S_IMODE(st.st_mode)

    def test_same_worker_count(self):
        lim = dict(NEW, workers=10)
        before = self.pool_id()
        log = []
        got = K.set_limits(self.rec, lim, log.append)
        self.assertIs(got, self.rec)
        self.assertIs(got["limits"], lim)
        self.assertEqual(S.calls(), SET_NEW)
        self.assertEqual(self.pool_id(), before)
        self.assertEqual(log, ["limits limits.example: {'cpu': 200, 'memory': 2048, 'tasks': 64, 'workers': 10}"])
        self.assertEqual(S.unit(self.site.unit)["properties"]["MemoryMax"], "2048M")

    def test_new_worker_count(self):
        pid = S.unit(self.site.unit)["MainPID"]
        log = []
        K.set_limits(self.rec, dict(NEW), log.append)
        self.assertEqual(S.calls(), SET_NEW + [RELOAD])
        self.assertIn("pm.max_children = 12\n", read_text(self.pool))
        self.assertEqual(read_text(self.pool), K.pool_conf(SID, self.site.root, NEW))
        self.assertEqual(stat.S_IMODE(os.stat(self.pool).st_mode), 0o600)
        self.assertEqual(os.listdir(C.POOLS), [os.path.basename(self.pool)])
        # Reloaded, not restarted: the same PHP-FPM master serves the site.
        self.assertEqual(S.unit(self.site.unit)["MainPID"], pid)
        self.assertEqual(S.systemctl("is-active", self.site.unit)[1].strip(), "active")
        self.assertEqual(log, ["limits limits.example: {'cpu': 200, 'memory': 2048, 'tasks': 64, 'workers': 12}"])
        self.assertEqual(self.rec["limits"], NEW)

    def test_old_worker_count(self):
        """Which stored limits count as the same 10 workers as the new ones."""
        cases = [
            ("missing", None, False),
            ("null", {"limits": None}, False),
            ("empty", {"limits": {}}, False),
            ("float", {"limits": dict(K.DEFAULT_LIMITS, workers=10.0)}, False),
            ("text", {"limits": dict(K.DEFAULT_LIMITS, workers="10")}, False),
            ("no workers", {"limits": {"cpu": 100}}, True),
            ("other", {"limits": dict(K.DEFAULT_LIMITS, workers=3)}, True),
        ]
        for label, stored, rewritten in cases:
            with self.subTest(label):
                rec = dict(self.rec)
                del rec["limits"]
                rec.update(stored or {})
                S.clear_calls()
                K.set_limits(rec, dict(K.DEFAULT_LIMITS), lambda m: None)
                self.assertEqual(RELOAD in S.calls(), rewritten)

    def test_missing_pool_file_is_created_only_for_new_workers(self):
        os.unlink(self.pool)
        K.set_limits(self.rec, dict(K.DEFAULT_LIMITS), lambda m: None)
        self.assertFalse(os.path.exists(self.pool))
        old = os.umask(0o000)
        try:
            K.set_limits(self.rec, dict(NEW), lambda m: None)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.pool).st_mode), 0o600)  # the pool file's mode, whatever the umask

    def test_reload_failure_is_ignored(self):
        self.assertEqual(S.systemctl("stop", self.site.unit)[0], 0)
        K.set_limits(self.rec, dict(NEW), lambda m: None)
        self.assertEqual(self.rec["limits"], NEW)

    def test_failures(self):
        """Nothing is caught or undone; the record keeps its limits and nothing is logged."""
        text = read_text(self.pool)
        unknown = "pinfold-%d.service" % (SID + 99)
        refused = ("systemctl set-property %s CPUQuota=200%% MemoryMax=2048M MemoryHigh=1843M TasksMax=64 failed: "
                   "Failed to set unit properties on %s: Unit %s not found." % (unknown, unknown, unknown))
        cases = [
            ("unit unknown", lambda r: r.update(id=SID + 99), dict(NEW), RuntimeError, refused),
            ("no workers", lambda r: None, {"cpu": 200, "memory": 2048, "tasks": 64}, KeyError, "'workers'"),
            ("workers not a number", lambda r: None, dict(NEW, workers="many"), ValueError, None),
            ("no path", lambda r: r.pop("path"), dict(NEW), KeyError, "'path'"),
            ("no id", lambda r: r.pop("id"), dict(NEW), KeyError, "'id'"),
            # Last: every change is made before the name is read for the log.
            ("no name", lambda r: r.pop("name"), dict(NEW), KeyError, "'name'"),
        ]
        for label, damage, lim, error, message in cases:
            with self.subTest(label):
                rec = dict(self.rec)
                damage(rec)
                log = []
                with self.assertRaises(error) as cm:
                    K.set_limits(rec, lim, log.append)
                if message:
                    self.assertEqual(str(cm.exception), message)
                self.assertEqual((rec["limits"], log), (self.rec["limits"], []))
                # The pool file is never left empty or half written.
                self.assertEqual(read_text(self.pool), text if label != "no name" else K.pool_conf(SID, rec["path"], NEW))


if __name__ == "__main__":
    unittest.main()
