"""Following a PHP change on an isolated website built on real files, with the real nginx test and
the systemctl stand-in."""
import os
import shutil
import unittest

import support  # noqa: F401
from support import aapanel, isolated_site, systemd
from support.files import read_text, write
from support.isolated_site import IsolatedSite
import pf_common as C  # noqa: F401
import pf_core as K

SID = 9501
NAME = "php.example"
UNIT = "pinfold-%d.service" % SID
SWITCH = [["daemon-reload"], ["restart", UNIT]]


def setUpModule():
    isolated_site.install()


def tearDownModule():
    isolated_site.remove_users()


def include_nginx_refuses_twice(site):
    """aaPanel switched the website to 8.2, whose include gained a server-level directive that may
    stand once only: the website's configuration passes, with the hook file as well it does not."""
    aapanel.use_php_include(site.conf, "enable-php-82.conf")
    aapanel.php_include_once_only("82")


class Base(unittest.TestCase):
    def setUp(self):
        isolated_site.remove_all()
        self.addCleanup(isolated_site.remove_all)
        self.site = IsolatedSite(SID, NAME)
        self.rec = self.site.record
        self.unit_file = os.stat(K.unit_path(SID))
        self.lines = []
        systemd.clear_calls()
        self.reloads = len(aapanel.init_calls())

    def outcome(self):
        """(log lines, systemctl calls, nginx reloads) since setUp."""
        return self.lines, systemd.calls(), aapanel.init_calls()[self.reloads:]

    def unit_file_untouched(self):
        st = os.stat(K.unit_path(SID))
        return (st.st_ino, st.st_mtime_ns) == (self.unit_file.st_ino, self.unit_file.st_mtime_ns)


class Follows(Base):
    def test_changes(self):
        cases = [
            # label, record changes, arrange, new pair, old pair as logged, systemctl calls
            ("same version, other include file", {}, aapanel.add_wpfastcgi_include, ("83", aapanel.WPFASTCGI),
             ("83", "enable-php-83.conf"), []),
            ("another version", {}, None, ("82", "enable-php-82.conf"), ("83", "enable-php-83.conf"), SWITCH),
            ("back from static: no version recorded", {"php": None}, None, ("83", "enable-php-83.conf"),
             ("None", "enable-php-83.conf"), SWITCH),
            ("pair already recorded", {}, lambda: write(K.ext_path(NAME), "stale"), ("83", "enable-php-83.conf"),
             ("83", "enable-php-83.conf"), []),
        ]
        for label, changes, arrange, (php, inc), (old_php, old_inc), calls in cases:
            with self.subTest(label):
                self.setUp()
                self.rec.update(changes)
                if arrange:
                    arrange()
                want = dict(self.rec, php=php, php_inc=inc)
                self.assertIs(K.repoint_php(self.rec, php, inc, self.lines.append), self.rec)
                self.assertEqual(self.rec, want)
                self.assertEqual(self.outcome(), (
                    ["php %s: %s (%s) -> %s (%s)" % (NAME, old_php, old_inc, php, inc)], calls, ["reload"]))
                self.assertEqual(read_text(K.ext_path(NAME)), K.ext_conf(SID, inc))
                if calls:
                    self.assertEqual(read_text(K.unit_path(SID)), K.unit_conf(SID, NAME, php))
                    self.assertTrue(K.wait_socket(SID, 10))
                else:
                    self.assertTrue(self.unit_file_untouched())

    def test_a_pool_that_does_not_come_up_does_not_stop_it(self):
        waits = []
        saved = K.wait_socket
        self.addCleanup(setattr, K, "wait_socket", saved)
        K.wait_socket = lambda sid: waits.append(sid) or False
        K.repoint_php(self.rec, "82", "enable-php-82.conf", self.lines.append)
        self.assertEqual(waits, [SID])
        self.assertEqual((self.rec["php"], self.rec["php_inc"]), ("82", "enable-php-82.conf"))
        self.assertEqual(self.outcome()[2], ["reload"])


class Failures(Base):
    def assert_unchanged_record(self):
        self.assertEqual((self.rec["php"], self.rec["php_inc"]), ("83", "enable-php-83.conf"))
        self.assertEqual(self.lines, [])

    def test_nginx_refusing_the_new_hook(self):
        include_nginx_refuses_twice(self.site)
        with self.assertRaises(RuntimeError) as cm:
            K.repoint_php(self.rec, "82", "enable-php-82.conf", self.lines.append)
        text = str(cm.exception)
        self.assertTrue(text.startswith("nginx -t failed: "), text)
        self.assertIn('"fastcgi_index" directive is duplicate', text)
        self.assertLessEqual(len(text), len("nginx -t failed: ") + 300)
        self.assert_unchanged_record()
        self.assertEqual(read_text(K.ext_path(NAME)), K.ext_conf(SID, "enable-php-82.conf"))
        self.assertEqual(self.outcome()[1:], (SWITCH, []))

    def test_missing_extension_folder_after_the_restart(self):
        shutil.rmtree(os.path.dirname(K.ext_path(NAME)))
        with self.assertRaises(FileNotFoundError):
            K.repoint_php(self.rec, "82", "enable-php-82.conf", self.lines.append)
        self.assert_unchanged_record()
        self.assertEqual(read_text(K.unit_path(SID)), K.unit_conf(SID, NAME, "82"))
        self.assertEqual(self.outcome()[1:], (SWITCH, []))

    def test_missing_include_file_leaves_the_hook_as_it_was(self):
        hook = read_text(K.ext_path(NAME))
        with self.assertRaises(FileNotFoundError):
            K.repoint_php(self.rec, "83", aapanel.WPFASTCGI, self.lines.append)
        self.assert_unchanged_record()
        self.assertEqual(read_text(K.ext_path(NAME)), hook)
        self.assertEqual(os.listdir(os.path.dirname(K.ext_path(NAME))), [os.path.basename(K.ext_path(NAME))])
        self.assertEqual(self.outcome()[1:], ([], []))

    def test_record_without_id_or_name_changes_nothing(self):
        for key in ("id", "name"):
            with self.subTest(key=key):
                rec = dict(self.rec)
                del rec[key]
                with self.assertRaises(KeyError):
                    K.repoint_php(rec, "82", "enable-php-82.conf", self.lines.append)
                self.assertTrue(self.unit_file_untouched())
                self.assertEqual(self.outcome(), ([], [], []))


if __name__ == "__main__":
    unittest.main()
