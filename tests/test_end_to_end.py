"""Pinfold on an aaPanel-shaped server, driven only as aaPanel drives it: through pf_api.Api and
pf_tick.main.

support/server.py builds the server in this test's private namespaces: nginx on 127.0.0.1:80,
aaPanel's shared PHP pools, site.db, Pure-FTPd accounts, the systemctl stand-in. Website A is
isolated and followed through aaPanel-side changes, website B stays on the shared pool and tries to
read A's files, website C has a PHP build that cannot run.
"""
import os
import pwd
import subprocess
import unittest
import urllib.parse

import support  # noqa: F401
from support import aapanel, server
import pf_common as C

A_ID, A = 1, "a.test"
B_ID, B = 2, "b.test"
C_ID, BROKEN = 3, "broken.test"
A_ROOT = aapanel.WWWROOT + "/" + A

# A page that tells who runs it, where its temporary files go and which PHP build runs it.
WHO = ("<?php\n"
       "$t = tempnam(sys_get_temp_dir(), 'pf');\n"
       "$owner = posix_getpwuid(fileowner($t))['name'];\n"
       "unlink($t);\n"
       "echo posix_getpwuid(posix_geteuid())['name'], '|', sys_get_temp_dir(), '|', dirname($t), '|', $owner,"
       " '|', ini_get('memory_limit');\n")
# B's page that tries to read a file of another website.
READ = "<?php echo @file_get_contents($_GET['f']) === false ? 'denied' : 'read';\n"

A_TREE = [
    ("index.php", "f", 0o644, WHO),
    ("wp-config.php", "f", 0o644, "<?php define('DB_PASSWORD', 'a-secret');\n"),
    ("readme.html", "f", 0o644, "<p>A</p>\n"),
    (".user.ini", "f", 0o644, "open_basedir=/www/wwwroot/a.test/:/tmp/\n", (0, 0)),
    ("cron.sh", "f", 0o755, "#!/bin/sh\n"),
    ("wp-content", "d", 0o755),
    ("wp-content/uploads", "d", 0o775),
    ("wp-content/uploads/photo.jpg", "f", 0o664, "jpeg"),
    ("wp-content/debug.log", "f", 0o600, "log\n"),
    ("latest", "l", None, "wp-content/uploads"),
]
# No .user.ini: aaPanel's cross-site protection is off for B, so only file modes stand between B's
# PHP and A's files.
B_TREE = [
    ("index.php", "f", 0o644, WHO),
    ("read.php", "f", 0o644, READ),
]
BROKEN_TREE = [("index.html", "f", 0o644, "<p>broken</p>\n")]


def who(user, tmp, ver):
    """The WHO page's answer for a pool running as `user` with temp folder `tmp` on build `ver`."""
    return "%s|%s|%s|%s|%s" % (user, tmp, tmp, user, server.memory_limit(ver))


def b_reads(path):
    """What B's PHP gets when it reads `path`: "read" or "denied"."""
    code, body = server.get(B, "/read.php?f=" + urllib.parse.quote(path))
    if code != 200:
        raise AssertionError("read.php answered HTTP %d: %s" % (code, body))
    return body


def setUpModule():
    server.start()
    server.add_site(A_ID, A, "83", A_TREE)
    server.add_site(B_ID, B, "83", B_TREE)
    server.add_site(C_ID, BROKEN, server.BROKEN_PHP, BROKEN_TREE)
    www = pwd.getpwnam("www")
    server.ftp_add("a_ftp", A_ROOT, www.pw_uid, www.pw_gid)
    server.ftp_add("b_ftp", aapanel.WWWROOT + "/" + B, www.pw_uid, www.pw_gid)


def tearDownModule():
    server.stop()


class TheServer(unittest.TestCase):
    """The server as aaPanel leaves it, before Pinfold does anything."""

    def test_websites_run_on_the_shared_pools(self):
        self.assertEqual([(s["id"], s["name"], s["path"], s["type"]) for s in C.aa_sites()],
                         [(A_ID, A, A_ROOT, "PHP"), (B_ID, B, aapanel.WWWROOT + "/" + B, "PHP"),
                          (C_ID, BROKEN, aapanel.WWWROOT + "/" + BROKEN, "PHP")])
        self.assertEqual(C.php_include(A), ("83", "enable-php-83.conf"))
        self.assertEqual(aapanel.nginx_test()[0], 0)
        self.assertEqual(server.get(A), (200, who("www", "/tmp", "83")))
        self.assertEqual(server.get(B), (200, who("www", "/tmp", "83")))
        # Everything runs as www, so B's PHP reads A's secrets.
        self.assertEqual(b_reads(A_ROOT + "/wp-config.php"), "read")
        self.assertEqual(server.get(BROKEN), (200, "<p>broken</p>\n"))

    def test_second_php_build_and_the_broken_one(self):
        text = server.set_php(B, "74")
        self.addCleanup(server.set_php, B, "83")
        self.assertIn("include enable-php-74.conf;", text)
        self.assertEqual(server.get(B), (200, who("www", "/tmp", "74")))
        with self.assertRaises(OSError):
            os.stat("/tmp/php-cgi-%s.sock" % server.BROKEN_PHP)
        with self.assertRaises(OSError):
            subprocess.run([server.php_fpm(server.BROKEN_PHP), "-v"])

    def test_ftp_accounts_and_the_web_user(self):
        www = pwd.getpwnam("www")
        self.assertEqual(server.ftp_ids("a_ftp"), (www.pw_uid, www.pw_gid))
        self.assertEqual(os.lstat(A_ROOT + "/wp-config.php").st_uid, www.pw_uid)
        self.assertEqual(os.lstat(A_ROOT + "/.user.ini").st_uid, 0)


if __name__ == "__main__":
    unittest.main()
