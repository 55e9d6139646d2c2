import unittest

import support  # noqa: F401
import pf_common as C
import pf_core as K

NAMES_OF_7 = {
    "user_name": "pf_7",
    "unit_name": "pinfold-7.service",
    "unit_path": "/etc/systemd/system/pinfold-7.service",
    "pool_path": "/www/server/pinfold/pools/7.conf",
    "sock_path": "/run/pinfold/7/php.sock",
    "tmp_path": "/www/server/pinfold/tmp/7",
    "snap_path": "/www/backup/pinfold/snapshots/7.tsv.gz",
    "stamp_path": "/www/backup/pinfold/.stamp-7",
}


class Constants(unittest.TestCase):
    def test_description(self):
        self.assertEqual(K.__doc__, "\n".join([
            "Pinfold core: give an aaPanel website its own Linux user, its own PHP-FPM",
            "(a systemd unit with cgroup v2 limits), its own temp folder, and route its PHP there",
            "through aaPanel's per-site nginx extension folder. Nothing in aaPanel's own config",
            "files is edited, and every step can be rolled back."]))

    def test_limits_constants_in_key_order(self):
        self.assertEqual(list(K.DEFAULT_LIMITS.items()),
                         [("cpu", 100), ("memory", 1024), ("tasks", 64), ("workers", 10)])
        self.assertEqual(list(K.LIMIT_RANGE.items()),
                         [("cpu", (10, 3200)), ("memory", (64, 65536)), ("tasks", (8, 4096)),
                          ("workers", (1, 200))])

    def test_private_files_in_find_order(self):
        self.assertEqual(K.PRIVATE_FILES, [
            "*.php", "*.phtml", "*.php[0-9]", "*.inc", ".env", ".env.*", "*.env", "*.ini", "*.sql",
            "*.sql.gz", "*.sqlite", "*.sqlite3", "*.db", "*.log", "*.key", "*.pem", "*.yml", "*.yaml",
            "*.conf", "*.bak", "*.old", "*.orig", "*.swp", ".htaccess", ".htpasswd", ".user.ini"])

    def test_pf_common_bound_as_C(self):
        self.assertIs(K.C, C)


class SiteNames(unittest.TestCase):
    def test_every_form_of_an_id_gives_the_same_names(self):
        for site_id in (7, "7", " 7 ", "\t007\n", "+7", 7.9, 7.0):
            for fn, want in NAMES_OF_7.items():
                with self.subTest(site_id=site_id, fn=fn):
                    self.assertEqual(getattr(K, fn)(site_id), want)

    def test_other_ids(self):
        cases = [(True, "pf_1"), (False, "pf_0"), ("1_000", "pf_1000"), (-7.9, "pf_-7"),
                 (12345678901234567890, "pf_12345678901234567890")]
        for site_id, want in cases:
            with self.subTest(site_id=site_id):
                self.assertEqual(K.user_name(site_id), want)

    def test_ids_that_are_not_whole_numbers(self):
        cases = [("7.0", ValueError), ("", ValueError), ("   ", ValueError), ("seven", ValueError),
                 ("0x7", ValueError), ("7_", ValueError), (None, TypeError), ([7], TypeError),
                 ({"id": 7}, TypeError)]
        for site_id, error in cases:
            for fn in NAMES_OF_7:
                with self.subTest(site_id=site_id, fn=fn), self.assertRaises(error):
                    getattr(K, fn)(site_id)

    def test_names_by_keyword(self):
        self.assertEqual(K.unit_name(site_id="7"), "pinfold-7.service")
        self.assertEqual(K.ext_path(name="a.com"), "/www/server/panel/vhost/nginx/extension/a.com/00-pinfold.conf")

    def test_constants_read_at_call_time(self):
        saved = {k: getattr(C, k) for k in ("UNIT_DIR", "POOLS", "TMP", "SNAP", "WORK", "NGX_EXT", "EXT_NAME")}
        self.addCleanup(lambda: [setattr(C, k, v) for k, v in saved.items()])
        for k in saved:
            setattr(C, k, "/x/" + k)
        self.assertEqual(K.unit_path(7), "/x/UNIT_DIR/pinfold-7.service")
        self.assertEqual(K.pool_path(7), "/x/POOLS/7.conf")
        self.assertEqual(K.tmp_path(7), "/x/TMP/7")
        self.assertEqual(K.snap_path(7), "/x/SNAP/7.tsv.gz")
        self.assertEqual(K.stamp_path(7), "/x/WORK/.stamp-7")
        self.assertEqual(K.ext_path("a.com"), "/x/NGX_EXT/a.com//x/EXT_NAME")

    def test_unit_path_asks_unit_name_on_the_module(self):
        saved = K.unit_name
        self.addCleanup(setattr, K, "unit_name", saved)
        K.unit_name = lambda site_id: "other-%s.service" % site_id
        self.assertEqual(K.unit_path(" 7 "), "/etc/systemd/system/other- 7 .service")


class HookPath(unittest.TestCase):
    def test_site_name_kept_as_given(self):
        for name in ("a.com", "Shop.Example.COM", "a.com.", "xn--80ak6aa92e.com", "my_site"):
            with self.subTest(name=name):
                self.assertEqual(K.ext_path(name),
                                 "/www/server/panel/vhost/nginx/extension/%s/00-pinfold.conf" % name)

    def test_name_that_is_not_text(self):
        for name in (7, None, b"a.com"):
            with self.subTest(name=name), self.assertRaises(TypeError):
                K.ext_path(name)

    def test_name_that_would_leave_the_extension_folder(self):
        for name in ("", ".", "..", "../../../../etc/cron.d", "a.com/x", "a.com\n", "a b", "a%b", "-a.com",
                     ".a.com", "b\u00fccher.de"):
            with self.subTest(name=name):
                with self.assertRaises(ValueError) as cm:
                    K.ext_path(name)
                self.assertIn("is not a plain host name", str(cm.exception))


class LoneSurrogates(unittest.TestCase):
    """os.fsdecode's form of a byte that is not UTF-8 gets the interpreter's own error."""

    def test_every_text_argument(self):
        path, name, user = "/www/wwwroot/a\udc80b", "a\udc80.test", "pf_\udc80"
        calls = [
            ("ext_path", lambda: K.ext_path(name)),
            ("unit_conf", lambda: K.unit_conf(7, name, "83")),
            ("pool_conf", lambda: K.pool_conf(7, path, K.DEFAULT_LIMITS)),
            ("snapshot_perms", lambda: K.snapshot_perms(7, path)),
            ("restore_perms path", lambda: K.restore_perms(7, path, "pf_7")),
            ("restore_perms user", lambda: K.restore_perms(7, "/www/wwwroot/x", user)),
            ("lock_down path", lambda: K.lock_down(path, "pf_7")),
            ("lock_down user", lambda: K.lock_down("/www/wwwroot/x", user)),
            ("lock_down only_owned_by", lambda: K.lock_down("/www/wwwroot/x", "pf_7", only_owned_by=user)),
            ("lock_down newer", lambda: K.lock_down("/www/wwwroot/x", "pf_7", newer=path)),
            ("http_get name", lambda: K.http_get(name)),
            ("http_get url_path", lambda: K.http_get("a.test", "/\udc80")),
            ("probe name", lambda: K.probe(7, name, "/www/wwwroot/x", "pf_7")),
            ("probe path", lambda: K.probe(7, "a.test", path, "pf_7")),
            ("probe user", lambda: K.probe(7, "a.test", "/www/wwwroot/x", user)),
            ("ftp_users_for", lambda: K.ftp_users_for(path)),
            ("ftp_set", lambda: K.ftp_set(user, 1, 1)),
        ]
        for label, call in calls:
            with self.subTest(label):
                self.assertRaises(UnicodeEncodeError, call)


if __name__ == "__main__":
    unittest.main()
