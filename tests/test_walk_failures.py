"""What the ownership walks could not do, on a real isolation: an immutable file (aaPanel sets
`chattr +i` on a website's .user.ini) refuses every owner and mode change, root's included. The
lock-down and the restore still do all the rest, count what they could not do and say it: the
isolation and the minute pass log it and go on, un-isolating reports it, and the permission
snapshot stays while what it recorded could not be put back."""
import os
import subprocess
import time
import unittest

import support  # noqa: F401
from support import aapanel
from support import doubles as D
from support import engine as E
from support import site_tree as T
from support.website import SiteTestCase
import pf_core as K

SID, NAME = 9600, "immutable.example"
ROOT = aapanel.WWWROOT + "/" + NAME
REFUSED = "; the first: %s (Operation not permitted)"
LOCK_DOWN = "the lock-down could not change or reach %d entries of %s" + REFUSED
PUT_BACK = "the restore could not put back %d entries recorded in the permission snapshot of %s" + REFUSED
HAND_BACK = "the restore could not hand back %d entries of %s to the web server" + REFUSED


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


def immutable(test, path):
    """`path` refuses every change until the test ends."""
    subprocess.run(["chattr", "+i", path], check=True)
    test.addCleanup(subprocess.run, ["chattr", "-i", path])


class LockDown(SiteTestCase):
    label = "immutable"

    def test_counts_what_it_could_not_change(self):
        www, site = self.www, (self.uid, self.www[1])
        T.build(self.root, [("", "d", 0o755) + www, (".user.ini", "f", 0o644) + www, ("locked", "d", 0o755) + www,
                            ("locked/page.html", "f", 0o644) + www, ("done.txt", "f", 0o640) + site,
                            ("page.html", "f", 0o644) + www])
        for rel in (".user.ini", "locked", "done.txt"):
            immutable(self, self.path(rel))
        text = K.lock_down(self.root, self.user)
        self.assertIn(text, [LOCK_DOWN % (2, self.root, self.path(rel)) for rel in (".user.ini", "locked")])
        # The rest is done; what was already as wanted is no failure, immutable or not.
        for rel, want in ((".user.ini", www + (0o644,)), ("locked", www + (0o755,)),
                          ("locked/page.html", site + (0o640,)), ("page.html", site + (0o640,)),
                          ("done.txt", site + (0o640,))):
            with self.subTest(rel=rel):
                self.assertEqual(T.owner_mode(self.path(rel)), want)
        subprocess.run(["chattr", "-i", self.path(".user.ini"), self.path("locked")], check=True)
        self.assertIsNone(K.lock_down(self.root, self.user))


class Engine(unittest.TestCase):
    def website(self, extra=()):
        return E.website(self, SID, NAME, extra=list(extra))

    def test_isolation_logs_what_the_lock_down_could_not_change_and_goes_on(self):
        site = self.website([(".user.ini", "f", 0o644) + T.www()])
        immutable(self, ROOT + "/.user.ini")
        log = []
        rec = E.isolated(self, site, log=log)
        self.assertEqual(log[1:-1], ["isolate %s: " % NAME + LOCK_DOWN % (1, ROOT, ROOT + "/.user.ini")])
        self.assertTrue(log[-1].startswith("isolate %s: done" % NAME), log[-1])
        self.assertEqual(T.owner_mode(ROOT + "/.user.ini"), T.www() + (0o644,))
        self.assertEqual(T.owner_mode(ROOT + "/index.php"), (rec["uid"], T.www()[1], 0o600))

    def test_minute_pass_logs_it_once(self):
        site = self.website()
        rec = E.isolated(self, site)
        aapanel.list_sites([site.row()])
        time.sleep(0.02)  # file times on tmpfs move in clock ticks
        # Uploaded by FTP, as the web server, and then made immutable.
        T.build(ROOT, [("upload.txt", "f", 0o644) + T.www()])
        immutable(self, ROOT + "/upload.txt")
        for moment, want in (("first pass", [LOCK_DOWN % (1, ROOT, ROOT + "/upload.txt")]), ("next pass", [])):
            with self.subTest(moment):
                time.sleep(0.02)
                lines = []
                K.reconcile({"sites": {str(SID): rec}}, lines.append)
                self.assertEqual(lines, ["reconcile %s: %s" % (NAME, t) for t in want])
        self.assertEqual(T.owner_mode(ROOT + "/upload.txt"), T.www() + (0o644,))

    def test_unisolate_reports_what_the_restore_could_not_do(self):
        index, made = ROOT + "/index.php", ROOT + "/made.txt"
        cases = [
            # (what the site user owns that became immutable, the error, the snapshot is kept)
            ("a file the snapshot recorded", index,
             PUT_BACK % (1, ROOT, index) + "; " + HAND_BACK % (1, ROOT, index) + "; the permission snapshot was kept",
             True),
            ("a file made while isolated", made, HAND_BACK % (1, ROOT, made), False),
        ]
        for label, path, error, kept in cases:
            with self.subTest(label):
                try:
                    site = self.website()
                    before = E.machine(site)["tree"]
                    rec = E.isolated(self, site)
                    T.build(ROOT, [("made.txt", "f", 0o600, rec["uid"], rec["uid"])])
                    immutable(self, path)
                    log = []
                    self.assertEqual(K.unisolate(rec, log.append), [error])
                    self.assertIn("  un-isolate step failed: " + error, log)
                    self.assertEqual(os.path.exists(K.snap_path(SID)), kept)
                    # Everything else is back.
                    now = E.machine(site)["tree"]
                    for p in (os.fsencode(index), os.fsencode(made)):
                        before.pop(p, None)
                        now.pop(p, None)
                    self.assertEqual(now, before)
                    self.assertFalse(E.machine(site)["user"])
                finally:
                    self.doCleanups()

    def test_rollback_that_could_not_hand_back_keeps_the_stamp(self):
        """The stamp beside the snapshot tells a retry that the owners and modes are not all back."""
        site = self.website()
        made = ROOT + "/made.txt"

        def probe(sid, name, path, user):
            # The site's PHP made a file while the isolation ran; it became immutable.
            uid = T.ids(user)[0]
            T.build(ROOT, [("made.txt", "f", 0o600, uid, uid)])
            immutable(self, made)
            raise RuntimeError("probe broke")
        log = []
        with D.patched(K, "probe", probe), self.assertRaises(RuntimeError) as cm:
            K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), log.append)
        self.assertEqual(str(cm.exception), "Isolation failed and was undone: probe broke")
        self.assertEqual(log[2:], ["  rollback step failed: " + HAND_BACK % (1, ROOT, made)])
        self.assertTrue(os.path.exists(K.stamp_path(SID)) and os.path.exists(K.snap_path(SID)))
        self.assertEqual(T.owner_mode(ROOT + "/index.php"), T.www() + (0o644,))


if __name__ == "__main__":
    unittest.main()
