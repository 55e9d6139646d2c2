"""Every file and folder the system writes gets the mode it gets under the usual umask 022, also
when the process runs with a umask of 000 (a unit file or an nginx hook writable by all would
be run or read by root), or with a strict one."""
import os
import shutil
import stat
import unittest

import support  # noqa: F401
from support import engine as E
import pf_common as C
import pf_core as K

SID = 9700
NAME = "mask.example"
NEW_WORKERS = dict(K.DEFAULT_LIMITS, workers=4)


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Umask(unittest.TestCase):
    maxDiff = None

    def written(self, umask):
        """{what: mode} of everything one road through the system writes, run under `umask`: the
        data folders, the lock and log, the state file, an isolation (temp folder, snapshot, stamp,
        pool, unit, hook file and its folder, Pure-FTPd's database rebuilt by its tool), a limits
        change that writes the pool anew, and a reconcile pass that writes a lost hook and its
        folder again and renews the stamp."""
        for folder in (C.BASE, C.WORK, C.NGX_EXT + "/" + NAME):
            shutil.rmtree(folder, ignore_errors=True)
        for path in (C.FTP_PDB,):
            if os.path.exists(path):
                os.unlink(path)
        site = E.website(self, SID, NAME, ftp=[("mask_a", 1000, 1001)])
        old = os.umask(umask)
        try:
            with C.lock():
                C.log("under umask %03o" % umask)
                rec = K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                self.addCleanup(K.unisolate, rec, lambda m: None)
                C.save_state({"sites": {str(SID): rec}})
                os.unlink(K.pool_path(SID))
                K.set_limits(rec, dict(NEW_WORKERS), lambda m: None)
                seen = {"stamp after isolate": mode(K.stamp_path(SID))}
                shutil.rmtree(C.NGX_EXT + "/" + NAME)
                self.assertEqual(K.reconcile({"sites": {str(SID): rec}}, lambda m: None), False)
        finally:
            os.umask(old)
        paths = {C.BASE, C.POOLS, C.TMP, C.LOGS, C.WORK, C.SNAP, C.LOCK_FILE, C.LOG_FILE, C.STATE_FILE,
                 K.tmp_path(SID), K.snap_path(SID), K.stamp_path(SID), K.pool_path(SID), K.unit_path(SID),
                 K.ext_path(NAME), os.path.dirname(K.ext_path(NAME)), C.FTP_PDB}
        seen.update({p: mode(p) for p in paths})
        return seen

    def test_modes_whatever_the_umask(self):
        usual = self.written(0o022)
        self.assertEqual(usual, {
            "stamp after isolate": 0o644, C.BASE: 0o755, C.POOLS: 0o700, C.TMP: 0o711, C.LOGS: 0o700,
            C.WORK: 0o700, C.SNAP: 0o700, C.LOCK_FILE: 0o644, C.LOG_FILE: 0o644, C.STATE_FILE: 0o600,
            K.tmp_path(SID): 0o700, K.snap_path(SID): 0o600, K.stamp_path(SID): 0o600, K.pool_path(SID): 0o600,
            K.unit_path(SID): 0o644, K.ext_path(NAME): 0o644, os.path.dirname(K.ext_path(NAME)): 0o755,
            C.FTP_PDB: usual[C.FTP_PDB]})
        self.assertEqual(usual[C.FTP_PDB] & 0o022, 0)
        for umask in (0o000, 0o077):
            with self.subTest(umask="%03o" % umask):
                self.doCleanups()
                self.assertEqual(self.written(umask), usual)

    def test_commands_run_with_the_usual_umask(self):
        old = os.umask(0)
        try:
            self.assertEqual(C.run(["sh", "-c", "umask"]), (0, "0022"))
            self.assertEqual(os.umask(0), 0)  # the caller's own stays as it was
        finally:
            os.umask(old)

    def test_a_kept_mode_loses_write_for_others(self):
        """A hook file that an earlier run under umask 000 left 0666 is mended when written again;
        a mode set by hand that others cannot write stays."""
        site = E.website(self, SID, NAME)
        rec = E.isolated(self, site)
        hook = K.ext_path(NAME)
        for before, after in ((0o666, 0o644), (0o662, 0o640), (0o640, 0o640), (0o600, 0o600)):
            with self.subTest(before="%o" % before):
                os.chmod(hook, before)
                old = os.umask(0)
                try:
                    K.repoint_php(rec, rec["php"], rec["php_inc"], lambda m: None)
                finally:
                    os.umask(old)
                self.assertEqual(mode(hook), after)


if __name__ == "__main__":
    unittest.main()
