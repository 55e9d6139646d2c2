import os
import subprocess
import unittest

import support  # noqa: F401
from support import pureftpd
import pf_common as C
import pf_core as K

SITE = "/www/wwwroot/a.com"


def write_accounts(text):
    os.makedirs(os.path.dirname(C.FTP_PASSWD), exist_ok=True)
    with open(C.FTP_PASSWD, "w") as f:
        f.write(text)


class AccountsInsideTheSite(unittest.TestCase):
    def setUp(self):
        os.makedirs(SITE + "/sub/dir", exist_ok=True)
        os.makedirs("/www/wwwroot/a.com2", exist_ok=True)
        if not os.path.lexists("/www/home-link"):
            os.symlink(SITE + "/sub", "/www/home-link")
        self.addCleanup(lambda: os.path.exists(C.FTP_PASSWD) and os.unlink(C.FTP_PASSWD))

    def test_homes_inside_the_site(self):
        # The tenant replaced sub/gone by a link to another website: a home through it is no
        # longer this site's, nor does it lie in the other site's folder as written.
        if not os.path.lexists(SITE + "/sub/gone"):
            os.symlink("/www/wwwroot/a.com2", SITE + "/sub/gone")
        write_accounts(
            "root:$1$h:1001:1002::/www/wwwroot/a.com/./::::\n"
            "self:$1$h:1:2::/www/wwwroot/a.com\n"
            "slash:$1$h:3:4::/www/wwwroot/a.com///:\n"
            "below:$1$h:5:6::/www/wwwroot/a.com/sub/dir/./:\r\n"
            "prefix:$1$h:7:8::/www/wwwroot/a.com2/./:\n"
            "linked:$1$h:9:10::/www/home-link/./:\n"
            "five:$1$h:11:12:/www/wwwroot/a.com\n"
            "\n"
            "dup:$1$h: 13 :+14::/www/wwwroot/a.com/x:\n"
            "badout:$1$h:x:y::/elsewhere:\n"
            "dup:$1$h:15:16::/www/wwwroot/a.com/sub:\n"
            "through:$1$h:17:18::/www/wwwroot/a.com/sub/gone/./:\n"
            "beyond:$1$h:19:20::/www/wwwroot/a.com/sub/gone/deeper/:\n"
            "up:$1$h:21:22::/www/wwwroot/a.com/sub/dir/../../sub:\n"
            "folded:$1$h:23:24::/www/wwwroot//a.com/./sub/:\n")
        want = [("root", 1001, 1002), ("self", 1, 2), ("slash", 3, 4), ("below", 5, 6), ("dup", 13, 14),
                ("dup", 15, 16), ("folded", 23, 24)]
        for path in (SITE, SITE + "/", "/www/wwwroot/../wwwroot/a.com"):
            with self.subTest(path=path):
                self.assertEqual(K.ftp_users_for(path), want)
        # Neither the link's target nor the folder above the ".." owns those accounts.
        self.assertEqual(K.ftp_users_for("/www/wwwroot/a.com2"), [("prefix", 7, 8)])
        self.assertEqual(K.ftp_users_for(SITE + "/sub"), [("below", 5, 6), ("dup", 15, 16), ("folded", 23, 24)])

    def test_only_a_link_on_the_way_takes_a_home_from_the_site(self):
        # A link refuses a home wherever it stands, whatever it points at; a file or a missing
        # part ends the way with no link on it, so the home stays the site's.
        with open(SITE + "/sub/page.html", "w"):
            pass
        for name, target in (("to-file", SITE + "/sub/page.html"), ("to-dir", SITE + "/sub/dir"),
                             ("dangling", SITE + "/sub/nothing")):
            if not os.path.lexists(SITE + "/sub/" + name):
                os.symlink(target, SITE + "/sub/" + name)
        cases = [  # home below the site, whether it is the site's
            ("sub/page.html", True),
            ("sub/page.html/below", True),
            ("sub/missing/below", True),
            ("sub/dir/./", True),
            ("sub/to-file", False),
            ("sub/to-file/below", False),
            ("sub/to-dir", False),
            ("sub/to-dir/deeper/", False),
            ("sub/dangling", False),
        ]
        for home, owned in cases:
            with self.subTest(home=home):
                write_accounts("a:$1$h:1:2::%s/%s:\n" % (SITE, home))
                self.assertEqual(K.ftp_users_for(SITE), [("a", 1, 2)] if owned else [])

    def test_spellings_fold_as_the_interpreter_folds_them(self):
        # As os.path.abspath: exactly two leading slashes stay (POSIX leaves their meaning open),
        # three or more are one, ".." at the root stays there. A ".." step refuses a home; a
        # name that merely holds two dots does not.
        if not os.path.lexists("/www/site-link"):
            os.symlink(SITE, "/www/site-link")
        cases = [  # site folder as given, home, whether the home is the site's
            (SITE, "//www/wwwroot/a.com/sub", False),
            (SITE, "///www/wwwroot/a.com/sub", True),
            (SITE, "/www/wwwroot/a.com/..sub/", True),
            (SITE, "/www/wwwroot/a.com/sub../x", True),
            (SITE, "/www/wwwroot/a.com/sub/..", False),
            # Through the link only the site folder as written matches the home.
            ("/www/site-link", "/www/site-link/sub", True),
            ("/../www/site-link", "/www/site-link/sub", True),
            ("/www/x/../site-link/.", "/www/site-link/sub", True),
            ("//www/site-link", "/www/site-link/sub", False),
            ("///www/site-link", "/www/site-link/sub", True),
        ]
        for site, home, owned in cases:
            with self.subTest(site=site, home=home):
                write_accounts("a:$1$h:1:2::%s:\n" % home)
                self.assertEqual(K.ftp_users_for(site), [("a", 1, 2)] if owned else [])

    def test_site_folder_that_is_a_link(self):
        if not os.path.lexists("/www/site-link"):
            os.symlink(SITE, "/www/site-link")
        write_accounts("a:$1$h:1:2::/www/wwwroot/a.com/sub/./:\nb:$1$h:3:4::/www/site-link:\n")
        self.assertEqual(K.ftp_users_for("/www/site-link"), [("a", 1, 2), ("b", 3, 4)])

    def test_empty_home_is_the_current_folder(self):
        write_accounts("e:$1$h:1:2::\n")
        cwd = os.getcwd()
        self.addCleanup(os.chdir, cwd)
        self.assertEqual(K.ftp_users_for(SITE), [])
        os.chdir(SITE + "/sub")
        self.assertEqual(K.ftp_users_for(SITE), [("e", 1, 2)])

    def test_relative_home_starts_at_the_current_folder(self):
        # A service systemd starts runs in "/": a relative home there is "/" and the home, not "//".
        cwd = os.getcwd()
        self.addCleanup(os.chdir, cwd)
        for folder, home in (("/www", "wwwroot/a.com/sub"), ("/", "www/wwwroot/a.com/sub"), ("/", "./www/wwwroot/a.com"),
                             (SITE, "sub/dir")):
            with self.subTest(folder=folder, home=home):
                os.chdir(folder)
                write_accounts("r:$1$h:1:2::%s:\n" % home)
                self.assertEqual(K.ftp_users_for(SITE), [("r", 1, 2)])

    def test_unreadable_account_file_gives_nothing(self):
        self.assertEqual(K.ftp_users_for(SITE), [])  # no file
        with open(C.FTP_PASSWD, "wb") as f:
            f.write(b"a:h:1:2::/www/wwwroot/a.com\n\xff\n")
        self.assertEqual(K.ftp_users_for(SITE), [])

    def test_bad_number_names_the_line_not_the_field(self):
        write_accounts("ok:$1$h:1:2::/elsewhere\nbad:$1$h:$6$notanumber:2::/www/wwwroot/a.com\n")
        with self.assertRaises(ValueError) as cm:
            K.ftp_users_for(SITE)
        self.assertEqual(str(cm.exception), "Line 2 of the FTP account file has a uid or gid that is not a whole number.")
        self.assertIsNone(cm.exception.__context__)


class MovingAccounts(unittest.TestCase):
    """Pure-FTPd's own user tool on a test account file and database."""

    @classmethod
    def setUpClass(cls):
        pureftpd.install()
        # Hashing a password takes the tool seconds: one account serves every test.
        subprocess.run([C.FTP_PW, "useradd", "alice", "-u", "1000", "-g", "1000", "-d", SITE, "-f", C.FTP_PASSWD,
                        "-F", C.FTP_PDB, "-m"], input=b"secret\nsecret\n", check=True, stdout=subprocess.DEVNULL)
        with open(C.FTP_PASSWD) as f:
            cls.accounts = f.read()

    def setUp(self):
        write_accounts(self.accounts)
        self.addCleanup(subprocess.run, ["rm", "-f", C.FTP_PASSWD, C.FTP_PDB])

    def account(self):
        with open(C.FTP_PASSWD) as f:
            return [line.split(":") for line in f.read().splitlines() if line.startswith("alice:")][0]

    def test_ids_change_in_the_file_and_the_database(self):
        K.ftp_set("alice", 1001, "1002")
        self.assertEqual(self.account()[2:4], ["1001", "1002"])
        with open(C.FTP_PDB, "rb") as f:
            self.assertIn(b":1001:1002:", f.read())

    def test_unknown_login_fails_with_the_tool_message(self):
        with self.assertRaises(RuntimeError) as cm:
            K.ftp_set("bob", 1, 1)
        self.assertEqual(str(cm.exception),
                         "%s usermod bob -u 1 -g 1 -f %s -F %s -m failed: Unable to fetch info about user [bob] "
                         "in file [%s]" % (C.FTP_PW, C.FTP_PASSWD, C.FTP_PDB, C.FTP_PASSWD))

    def test_failure_text_holds_no_password_hash(self):
        saved = C.FTP_PDB
        self.addCleanup(setattr, C, "FTP_PDB", saved)
        # The tool echoes lines it cannot parse that stand before the account it looks for.
        write_accounts("broken line $6$BROKENLINEHASH\n" + self.accounts)
        C.FTP_PDB = "/www/no/such/folder/pureftpd.pdb"
        hashes = [self.account()[1], "BROKENLINEHASH"]
        with self.assertRaises(RuntimeError) as cm:
            K.ftp_set("alice", 1001, 1002)
        text = str(cm.exception)
        self.assertIn("Warning: invalid line [[hidden]]", text)
        self.assertIn("Unable to create the database", text)
        for h in hashes:
            self.assertNotIn(h, text)


if __name__ == "__main__":
    unittest.main()
