import os
import stat
import unittest

import support  # noqa: F401
import pf_common as C


class DataFolders(unittest.TestCase):
    def setUp(self):
        self.saved = {k: getattr(C, k) for k in ("BASE", "POOLS", "TMP", "LOGS", "WORK", "SNAP")}

    def tearDown(self):
        for k, v in self.saved.items():
            setattr(C, k, v)

    def test_folders_at_their_modes(self):
        C.ensure_dirs()
        want = {C.BASE: 0o755, C.POOLS: 0o700, C.TMP: 0o711, C.LOGS: 0o700, C.WORK: 0o700, C.SNAP: 0o700}
        for path, mode in want.items():
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
        os.chmod(C.TMP, 0o755)
        C.ensure_dirs()
        self.assertEqual(stat.S_IMODE(os.stat(C.TMP).st_mode), 0o711)

    def test_replaced_constant_moves_the_folders(self):
        C.BASE = "/www/elsewhere"
        C.POOLS = C.BASE + "/pools"
        C.TMP = C.BASE + "/tmp"
        C.LOGS = C.BASE + "/logs"
        C.ensure_dirs()
        self.assertTrue(os.path.isdir("/www/elsewhere/pools"))

    def test_file_in_the_way_stops_the_later_folders(self):
        C.BASE = "/www/blocked"
        C.POOLS = C.BASE + "/pools"
        C.TMP = C.BASE + "/tmp"
        C.LOGS = C.BASE + "/logs"
        C.WORK = "/www/blocked-work"
        C.SNAP = C.WORK + "/snapshots"
        os.makedirs(C.BASE)
        open(C.POOLS, "w").close()
        with self.assertRaises(FileExistsError):
            C.ensure_dirs()
        for later in (C.TMP, C.LOGS, C.WORK, C.SNAP):
            self.assertFalse(os.path.exists(later), later)


if __name__ == "__main__":
    unittest.main()
