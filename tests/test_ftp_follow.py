"""The FTP follow-up: new Pure-FTPd accounts of an isolated site folder get the site user, through
Pure-FTPd's own user tool on a test account file."""
import os
import unittest

import support  # noqa: F401
from support import aapanel, accounts, isolated_site, pureftpd
from support import doubles as D
from support import site_tree as T
from support.isolated_site import IsolatedSite
from support.files import read_text, write
import pf_common as C
import pf_core as K

USER = "pf_9401"
ROOT = "/www/wwwroot/ftp.example"


def setUpModule():
    isolated_site.install()
    accounts.add_user(USER)


def tearDownModule():
    isolated_site.remove_users()
    accounts.remove_user(USER)


class FtpTestCase(unittest.TestCase):
    """Each test has Pure-FTPd's tool (one takes it away) and the follow-up's own site folder, and
    leaves no account file, website or pool behind."""

    def setUp(self):
        pureftpd.install()
        os.makedirs(ROOT, exist_ok=True)
        self.addCleanup(isolated_site.remove_all)
        self.uid, self.www = C.uid_of(USER), T.www()


def account(login, uid, gid, home=ROOT):
    return pureftpd.line(login, uid, gid, home)


class FtpSetCalls:
    """Wraps K.ftp_set: records each move and makes the listed logins fail as the tool would."""

    def __init__(self, test, failing=()):
        self.calls, self.failing, self.real = [], failing, K.ftp_set
        K.ftp_set = self
        test.addCleanup(setattr, K, "ftp_set", self.real)

    def __call__(self, user, uid, gid):
        self.calls.append((user, uid, gid))
        if user in self.failing:
            raise RuntimeError("pure-pw usermod %s failed" % user)
        return self.real(user, uid, gid)


class FtpFollowUp(FtpTestCase):
    def record(self, **changes):
        rec = {"id": 9401, "name": "ftp.example", "path": ROOT, "user": USER, "ftp": []}
        rec.update(changes)
        return rec

    def ids_in_file(self):
        return [tuple(int(v) for v in line.split(":")[2:4]) for line in read_text(C.FTP_PASSWD).splitlines()]

    def test_accounts(self):
        site, www_gid = self.uid, self.www[1]
        known = {"user": "known", "uid": 1000, "gid": 1001}
        cases = [
            # label, account file, record changes, failing moves, result, ftp afterwards, ids in the file
            ("no account inside the site", account("x", 1000, 1001, "/www/wwwroot/other"), {}, (),
             True, [], [(1000, 1001)]),
            ("accounts already on the site user", account("a", site, 1001) + account("b", site, www_gid), {}, (),
             True, [], [(site, 1001), (site, www_gid)]),
            ("a new account", account("new", 1000, 1001), {}, (),
             False, [{"user": "new", "uid": 1000, "gid": 1001}], [(site, www_gid)]),
            ("a known account given another uid", account("known", 1002, 1003), {"ftp": [known]}, (),
             True, [known], [(site, www_gid)]),
            ("two new accounts, the first move fails", account("bad", 1000, 1001) + account("good", 1002, 1003),
             {}, ("bad",), False, [{"user": "good", "uid": 1002, "gid": 1003}], [(1000, 1001), (site, www_gid)]),
            ("two new accounts in file order", account("z", 1000, 1001) + account("y", 1002, 1003), {}, (),
             False, [{"user": "z", "uid": 1000, "gid": 1001}, {"user": "y", "uid": 1002, "gid": 1003}],
             [(site, www_gid), (site, www_gid)]),
            ("no ftp key", account("new", 1000, 1001), {"ftp": "absent"}, (),
             False, [{"user": "new", "uid": 1000, "gid": 1001}], [(site, www_gid)]),
            ("a null ftp list", account("new", 1000, 1001), {"ftp": None}, (),
             False, [{"user": "new", "uid": 1000, "gid": 1001}], [(site, www_gid)]),
            ("site user gone", account("new", 1000, 1001), {"user": "pf_nobody"}, (),
             True, [], [(1000, 1001)]),
        ]
        for label, text, changes, failing, result, ftp, ids in cases:
            with self.subTest(label):
                write(C.FTP_PASSWD, text)
                moves = FtpSetCalls(self, failing)
                rec = self.record(**changes)
                if changes.get("ftp") == "absent":
                    del rec["ftp"]
                before = [line.split(":") for line in text.splitlines()]
                self.assertIs(K.ftp_ok(rec), result)
                # Exactly the accounts off the site user's uid are moved, in file order.
                moved = [f[0] for f in before if int(f[2]) != site and f[5].startswith(ROOT + "/")]
                self.assertEqual([c[0] for c in moves.calls], moved if rec["user"] == USER else [])
                self.assertEqual(rec.get("ftp"), ftp)
                self.assertEqual(self.ids_in_file(), ids)
                # A second pass finds nothing left to move, except what failed before.
                moves.calls.clear()
                self.assertIs(K.ftp_ok(rec), True)
                self.assertEqual([c[0] for c in moves.calls], list(failing))

    def test_without_the_ftp_tool_nothing_is_read(self):
        os.unlink(C.FTP_PW)
        write(C.FTP_PASSWD, account("new", 1000, 1001))
        for rec in ({}, self.record()):
            with self.subTest(rec=rec):
                self.assertIs(K.ftp_ok(rec), True)
        self.assertEqual(self.ids_in_file(), [(1000, 1001)])

    def test_damaged_records_fail_before_any_move(self):
        write(C.FTP_PASSWD, account("new", 1000, 1001))
        moves = FtpSetCalls(self)
        for changes, error in (({"user": None}, None), ({"path": None}, None),
                               ({"ftp": ["text"]}, TypeError), ({"ftp": [{"uid": 1}]}, KeyError)):
            with self.subTest(changes=changes):
                rec = self.record(**changes)
                for key in [k for k, v in changes.items() if v is None]:
                    del rec[key]
                with self.assertRaises(error or KeyError):
                    K.ftp_ok(rec)
        self.assertEqual(moves.calls, [])
        self.assertEqual(self.ids_in_file(), [(1000, 1001)])

    def test_accounts_on_a_site_users_uid_record_the_web_servers_ids(self):
        """Nobody may keep files on a site user's uid once its user is gone: an account found on
        one (another isolated website's, its home moved in aaPanel) records the web server's ids.
        A site uid is one of SITE_IDS, held or freed, or one that a user named as a site user holds
        (an older install's site users have system uids)."""
        www = self.www
        first = K.SITE_IDS[0]
        cases = [
            # (name of the user that holds the account's uid, or the free uid, it is a site user's)
            ("pf_9402", True),
            ("pf_1", True),
            ("pf_9402x", False),
            ("pfx_9402", False),
            ("pf_", False),
            (first + 7, True),
            (first - 1, False),
        ]
        for holder, site_users in cases:
            with self.subTest(holder):
                uid = holder if isinstance(holder, int) else accounts.add_user(holder, self)
                write(C.FTP_PASSWD, account("shop", uid, 1001))
                rec = self.record()
                self.assertIs(K.ftp_ok(rec), False)
                self.assertEqual(rec["ftp"], [{"user": "shop", "uid": www[0] if site_users else uid,
                                               "gid": www[1] if site_users else 1001}])
                self.assertEqual(self.ids_in_file(), [(self.uid, www[1])])

    def test_an_account_waits_for_the_ids_it_needs(self):
        """An account is moved only when the ids it goes to and goes back to are all known: the
        web server's uid is what an account on a site user's uid goes back to. One that waits is
        neither moved nor recorded, and the first pass that finds the ids moves it."""
        site, www = self.uid, self.www
        on_site_uid = K.SITE_IDS[0] + 7
        text = account("own", 1000, 1001) + account("shop", on_site_uid, 1003)
        own, shop = {"user": "own", "uid": 1000, "gid": 1001}, {"user": "shop", "uid": www[0], "gid": www[1]}
        cases = [
            # (lookup that finds nothing, result, ftp afterwards, accounts' ids afterwards)
            ("uid_of", False, [own], {"own": (site, www[1]), "shop": (on_site_uid, 1003)}),
            ("gid_of", True, [], {"own": (1000, 1001), "shop": (on_site_uid, 1003)}),
        ]
        for lookup, result, ftp, ids in cases:
            with self.subTest(lookup):
                write(C.FTP_PASSWD, text)
                rec = self.record()
                real = getattr(C, lookup)
                with D.patched(C, lookup, lambda name: None if name == C.WEB_USER else real(name)):
                    self.assertIs(K.ftp_ok(rec), result)
                self.assertEqual((rec["ftp"], pureftpd.accounts()), (ftp, ids))
                self.assertIs(K.ftp_ok(rec), False)
                self.assertEqual(sorted(rec["ftp"], key=lambda e: e["user"]), [own, shop])
                self.assertEqual(pureftpd.accounts(), {"own": (site, www[1]), "shop": (site, www[1])})


class HomeSwappedForALink(FtpTestCase):
    """A tenant replaces the folder that is an FTP account's home by a link to another isolated
    website: the minute pass must not hand the account that website's uid (a Pure-FTPd login
    would then read its private files)."""

    def test_the_pass_gives_the_account_neither_site_user(self):
        a, b = IsolatedSite(9411, "a.example"), IsolatedSite(9412, "b.example")
        aapanel.list_sites([a.row(), b.row()])
        www = self.www
        home = a.root + "/data/ftp"
        os.mkdir(home)
        os.chown(home, a.uid, www[1])
        write(C.FTP_PASSWD, account("shop", www[0], www[1], home) + account("b_ftp", b.uid, www[1], b.root))
        # The site user swaps the folder for a link to the other website.
        os.rename(home, home + ".old")
        os.symlink(b.root, home)
        os.lchown(home, a.uid, a.uid)
        st = {"sites": {str(a.sid): a.record, str(b.sid): b.record}}
        lines = []
        K.reconcile(st, lines.append)
        K.reconcile(st, lines.append)
        self.assertEqual(lines, [])
        self.assertEqual(pureftpd.accounts(), {"shop": www, "b_ftp": (b.uid, www[1])})
        self.assertEqual((a.record["ftp"], b.record["ftp"]), ([], []))
        # Put back as a folder, the account is the website's again.
        os.unlink(home)
        os.rename(home + ".old", home)
        K.reconcile(st, lines.append)
        self.assertEqual(pureftpd.accounts(), {"shop": (a.uid, www[1]), "b_ftp": (b.uid, www[1])})
        self.assertEqual(a.record["ftp"], [{"user": "shop", "uid": www[0], "gid": www[1]}])
        # Swapped again before un-isolating: the account still gets its ids back, or it would keep
        # a uid that the next site user inherits.
        os.rename(home, home + ".old")
        os.symlink(b.root, home)
        K.unisolate(a.record, lines.append)
        self.assertEqual(pureftpd.accounts(), {"shop": www, "b_ftp": (b.uid, www[1])})


class HomeMovedToAnotherIsolatedWebsite(FtpTestCase):
    """aaPanel moves an FTP account from one isolated website to another: the minute pass finds
    it on the first website's site user, whose uid is handed out again once that user goes."""

    def test_after_both_unisolations_the_account_is_the_web_servers(self):
        www = self.www
        for first in ("a", "c"):
            with self.subTest(unisolated_first=first):
                isolated_site.remove_all()
                sites = {"a": IsolatedSite(9421, "a.example"), "c": IsolatedSite(9423, "c.example")}
                aapanel.list_sites([s.row() for s in sites.values()])
                st = {"sites": {str(s.sid): s.record for s in sites.values()}}
                write(C.FTP_PASSWD, account("shop", www[0], www[1], sites["a"].root))
                K.reconcile(st, lambda m: None)
                self.assertEqual(pureftpd.accounts()["shop"], (sites["a"].uid, www[1]))
                pureftpd.move("shop", sites["c"].root)
                K.reconcile(st, lambda m: None)
                self.assertEqual(pureftpd.accounts()["shop"], (sites["c"].uid, www[1]))
                for key in (first, "c" if first == "a" else "a"):
                    self.assertEqual(K.unisolate(sites[key].record, lambda m: None), [])
                self.assertEqual(pureftpd.ids("shop"), www)
                self.assertEqual(sites["c"].record["ftp"], [{"user": "shop", "uid": www[0], "gid": www[1]}])


if __name__ == "__main__":
    unittest.main()
