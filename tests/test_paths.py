import os
import stat
import unittest

import support  # noqa: F401
import pf_common as C

CONSTANTS = [
    ("PANEL", "/www/server/panel"),
    ("BASE", "/www/server/pinfold"),
    ("POOLS", "/www/server/pinfold/pools"),
    ("TMP", "/www/server/pinfold/tmp"),
    ("LOGS", "/www/server/pinfold/logs"),
    ("WORK", "/www/backup/pinfold"),
    ("SNAP", "/www/backup/pinfold/snapshots"),
    ("STATE_FILE", "/www/backup/pinfold/state.json"),
    ("LOCK_FILE", "/www/backup/pinfold/.lock"),
    ("LOG_FILE", "/www/backup/pinfold/actions.log"),
    ("UNIT_DIR", "/etc/systemd/system"),
    ("SLICE", "pinfold.slice"),
    ("NGX_VHOST", "/www/server/panel/vhost/nginx"),
    ("NGX_EXT", "/www/server/panel/vhost/nginx/extension"),
    ("NGX_CONF_DIR", "/www/server/nginx/conf"),
    ("NGX_BIN", "/www/server/nginx/sbin/nginx"),
    ("EXT_NAME", "00-pinfold.conf"),
    ("FTP_PW", "/www/server/pure-ftpd/bin/pure-pw"),
    ("FTP_PASSWD", "/www/server/pure-ftpd/etc/pureftpd.passwd"),
    ("FTP_PDB", "/www/server/pure-ftpd/etc/pureftpd.pdb"),
    ("WEB_USER", "www"),
    ("PHP_INC_RE", r"include\s+(enable-php-(\d+)(-wpfastcgi)?\.conf)\s*;"),
    ("EXT_MARK", "# Pinfold"),
]


class Module(unittest.TestCase):
    def test_description_and_constants_in_order(self):
        self.assertEqual(C.__doc__, "Pinfold shared helpers: paths, JSON store, commands, aaPanel site lookups.")
        names = [k for k in vars(C) if k in dict(CONSTANTS)]
        self.assertEqual([(k, getattr(C, k)) for k in names], CONSTANTS)

    def test_operation_texts(self):
        import pf_core as K
        cases = [
            (C.run, "Run a command (list or shell string). Returns (code, output)."),
            (K.http_get, "(code, body) for http://name<url_path> served by this server, following redirects "
                         "to https"),
            (K.probe, "Ask the site to run a tiny PHP file. True when it ran in the site's own pool."),
        ]
        for fn, text in cases:
            with self.subTest(fn=fn.__name__):
                self.assertEqual(fn.__doc__, text)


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
