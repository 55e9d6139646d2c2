"""Isolating a website on a real nginx, PHP-FPM (through the systemctl stand-in), Pure-FTPd tool
and user database, and the proof that a failure at any step puts the machine back as it was."""
import contextlib
import grp
import os
import pwd
import stat
import subprocess
import time
import unittest

import support  # noqa: F401
from support import doubles as D
from support import engine as E
from support import pureftpd
from support import systemd as S
from support.accounts import add_user, remove_user
import pf_common as C
import pf_core as K

SID = 9400
NAME = "iso.example"
START = ("isolate iso.example (site 9400): start, PHP 83, "
         "limits {'cpu': 100, 'memory': 1024, 'tasks': 64, 'workers': 10}")
FTP = [("iso_a", 1000, 1001), ("iso_b", 1002, 1003), ("iso_c", 1004, 1005)]
# The id is the one the attempt took: "<id>" stands for it.
USERADD = ("useradd --system --uid <id> --gid <id> --no-create-home --home-dir %s --shell /usr/sbin/nologin "
           "--comment Pinfold iso.example %s failed: injected")


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


def kept_id():
    """The highest site id handed out."""
    with open(C.WORK + "/.site-ids") as f:
        return int(f.read())


def isolate(site, log, path=None):
    return K.isolate(site.panel_site(path), dict(K.DEFAULT_LIMITS), log.append)


class Isolating(unittest.TestCase):
    def test_isolate_then_unisolate(self):
        site = E.website(self, SID, NAME, ftp=FTP[:2])
        before = E.machine(site)
        log = []
        rec = isolate(site, log, site.root + "//")
        self.addCleanup(K.unisolate, rec, lambda m: None)

        user = pwd.getpwnam(site.user)
        www_gid = grp.getgrnam("www").gr_gid
        self.assertEqual(list(rec), ["id", "name", "path", "user", "uid", "php", "php_inc", "limits", "ftp",
                                     "ext_include_added", "http_before", "http_after", "warning", "isolated_at",
                                     "stamp", "path_dev", "path_ino"])
        folder = os.stat(site.root)
        self.assertEqual((rec["path_dev"], rec["path_ino"]), (folder.st_dev, folder.st_ino))
        self.assertEqual({k: v for k, v in rec.items() if k not in ("isolated_at", "stamp", "path_dev", "path_ino")}, {
            "id": SID, "name": NAME, "path": site.root, "user": site.user, "uid": user.pw_uid, "php": "83",
            "php_inc": "enable-php-83.conf", "limits": K.DEFAULT_LIMITS,
            "ftp": [{"user": "iso_a", "uid": 1000, "gid": 1001}, {"user": "iso_b", "uid": 1002, "gid": 1003}],
            "ext_include_added": True, "http_before": 200, "http_after": 200, "warning": ""})
        self.assertEqual([list(e) for e in rec["ftp"]], [["user", "uid", "gid"]] * 2)
        self.assertIn(rec["stamp"] - rec["isolated_at"], (0, 1))
        self.assertEqual(log, [START, "isolate iso.example: done (HTTP 200 -> 200)"])

        self.assertEqual((user.pw_dir, user.pw_shell, user.pw_gecos), (site.root, "/usr/sbin/nologin",
                                                                       "Pinfold iso.example"))
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, site.user)
        tmp = os.stat(K.tmp_path(SID))
        self.assertEqual((tmp.st_uid, tmp.st_gid, stat.S_IMODE(tmp.st_mode)), (user.pw_uid, user.pw_gid, 0o700))
        self.assertEqual(stat.S_IMODE(os.stat(K.pool_path(SID)).st_mode), 0o600)
        self.assertTrue(os.path.exists(K.snap_path(SID)) and os.path.exists(K.stamp_path(SID)))
        now = E.machine(site)
        self.assertEqual(now["ftp"], {"iso_a": (user.pw_uid, www_gid), "iso_b": (user.pw_uid, www_gid)})
        self.assertTrue(now["unit enabled"] and now["unit active"] and now["socket"])
        self.assertEqual(now["tree"][os.fsencode(site.root + "/index.php")][:2], (user.pw_uid, www_gid))
        self.assertEqual(now["tree"][os.fsencode(site.root + "/root-file")][:2], (0, 0))

        log.clear()
        self.assertEqual(K.unisolate(rec, log.append), [])
        self.assertEqual(log, ["un-isolate iso.example (site 9400): start", "un-isolate iso.example: done"])
        self.assertEqual(E.machine(site), before)

    def test_clock_and_pause_replaced_after_load(self):
        """The engine asks the time module for time and sleep at each call: a clock set far ahead
        after the modules loaded dates the record, and the pause after nginx's reload is its."""
        site = E.website(self, SID, NAME)
        ahead, pauses = 10 ** 10, []
        real_time, real_sleep = time.time, time.sleep
        D.replace(self, time, "time", lambda: real_time() + ahead)

        def pause(secs):
            pauses.append(secs)
            real_sleep(secs)
        D.replace(self, time, "sleep", pause)
        rec = E.isolated(self, site)
        for key in ("isolated_at", "stamp"):
            self.assertGreaterEqual(rec[key], ahead, key)
        self.assertIn(0.5, pauses)

    def test_long_name_goes_into_the_comment_cut_at_40(self):
        name = "a-very-long-website-name-for-the-comment.example"
        site = E.website(self, SID + 1, name)
        E.isolated(self, site)
        self.assertEqual(pwd.getpwnam(site.user).pw_gecos, "Pinfold " + name[:40])

    def test_account_moved_from_another_isolated_website(self):
        """aaPanel moves an FTP account from an isolated website to another one being isolated: it
        is on the first website's site user, whose uid is handed out again once that user goes.
        Whichever website is un-isolated first, the account ends on the web server's ids."""
        www = C.uid_of("www"), C.gid_of("www")
        for first in ("a.example", "c.example"):
            with self.subTest(unisolated_first=first):
                try:
                    a = E.website(self, SID + 10, "a.example", ftp=[("shop", www[0], www[1])])
                    c = E.website(self, SID + 12, "c.example")
                    recs = {"a.example": E.isolated(self, a)}
                    pureftpd.move("shop", c.root)
                    recs["c.example"] = E.isolated(self, c)
                    self.assertEqual(pureftpd.ids("shop"), (recs["c.example"]["uid"], www[1]))
                    for name in (first, ({"a.example", "c.example"} - {first}).pop()):
                        self.assertEqual(K.unisolate(recs[name], lambda m: None), [])
                    self.assertEqual(pureftpd.ids("shop"), www)
                    self.assertEqual(recs["c.example"]["ftp"], [{"user": "shop", "uid": www[0], "gid": www[1]}])
                finally:
                    self.doCleanups()

    def test_which_uids_are_a_site_users(self):
        """Only an account on a uid whose user is named as a site user is records the web server's
        ids; any other keeps its own."""
        www = C.uid_of("www"), C.gid_of("www")
        cases = [
            # (name of the user that holds the account's uid, it is a site user's)
            ("pf_9431", True),
            ("pf_1", True),
            ("pf_9431x", False),
            ("pfx_9431", False),
            ("pf_", False),
        ]
        for holder, site_users in cases:
            with self.subTest(holder):
                try:
                    uid = add_user(holder, self)
                    site = E.website(self, SID, NAME, ftp=[("shop", uid, 1001)])
                    rec = E.isolated(self, site)
                    self.assertEqual(rec["ftp"], [{"user": "shop", "uid": www[0] if site_users else uid,
                                                   "gid": www[1] if site_users else 1001}])
                    self.assertEqual(K.unisolate(rec, lambda m: None), [])
                finally:
                    self.doCleanups()


class Rollback(unittest.TestCase):
    """Each guarded step fails in turn; after each rollback the machine is as it was."""

    def test_every_step(self):
        site = E.website(self, SID, NAME, ftp=FTP)
        user = site.user
        not_a_dir = site.root + "/index.html/"
        status = "\u25cf %s\n     Loaded: loaded\n     Active: active" % site.unit
        nginx_out = "x" * 100 + "y" * 500
        # (step, module, attribute, fake, the failure's text, leftovers beyond the snapshot and stamp)
        cases = [
            (8, C, "run", D.run_failing_on(C.run, ["useradd"]), USERADD % (site.root, user), {}),
            (9, C, "gid_of", D.failing_for(C.gid_of, user, OSError("no groups")), "no groups", {}),
            (10, K, "tmp_path", lambda sid: not_a_dir + "tmp",
             "[Errno 20] Not a directory: '%stmp'" % not_a_dir, {}),
            (11, K, "snapshot_perms", D.raising(RuntimeError("snapshot broke")), "snapshot broke", {}),
            (12, K, "stamp_path", lambda sid: not_a_dir + "stamp",
             "[Errno 20] Not a directory: '%sstamp'" % not_a_dir, {}),
            (13, K, "lock_down", D.then_raising(K.lock_down, "lock-down broke"), "lock-down broke", {}),
            (14, K, "pool_conf", D.raising(ValueError("no pool text")), "no pool text", {}),
            (15, K, "unit_conf", D.raising(KeyError("no unit text")), "'no unit text'", {"pool file": True}),
            (16, C, "run", D.run_failing_on(C.run, ["systemctl", "daemon-reload"]),
             "systemctl daemon-reload failed: injected", {}),
            (17, K, "apply_limits", D.then_raising(K.apply_limits, "limits broke"), "limits broke", {}),
            (18, C, "run", D.run_failing_on(C.run, ["systemctl", "enable", "--now"], after=True),
             "systemctl enable --now %s failed: injected" % site.unit, {}),
            (19, K, "wait_socket", lambda *a, **kw: False, "The site PHP pool did not start: " + status, {}),
            (20, K, "ext_conf", D.raising(RuntimeError("Could not read it (unexpected format).")),
             "Could not read it (unexpected format).", {}),
            (21, C, "add_ext_include", D.raising(RuntimeError("No PHP include in the site config.")),
             "No PHP include in the site config.", {}),
            (22, K, "nginx_test", D.nth_call(K.nginx_test, 2, (False, nginx_out)),
             "nginx -t failed: " + "y" * 500, {}),
            (23, K, "ftp_set", D.nth_call(K.ftp_set, 2, RuntimeError("pure-pw broke")), "pure-pw broke", {}),
            (24, K, "probe", D.raising(OSError("probe broke")), "probe broke", {}),
            # The probe's own request answers 404, the home page 403 after.
            (25, K, "http_get", D.scripted(K.http_get, [None, (404, ""), (403, "")]),
             "The site answered HTTP 403 after isolation (HTTP 200 before; probe answered HTTP 404).", {}),
        ]
        before = E.machine(site)
        self.assertFalse(before["user"])
        for step, module, attr, fake, why, leftovers in cases:
            with self.subTest(step=step):
                log = []
                with D.patched(module, attr, fake), self.assertRaises(RuntimeError) as cm:
                    isolate(site, log)
                why = why.replace("<id>", str(kept_id()))
                self.assertEqual(str(cm.exception), "Isolation failed and was undone: " + why)
                self.assertEqual(log, [START, "isolate iso.example: FAILED (%s), rolling back" % why])
                self.assertEqual(E.machine(site), dict(before, **leftovers))
                self.assertEqual([p for p in os.listdir(C.POOLS) if p.endswith(".pf-tmp")], [])
        # What may stay does not stand in the way of the next isolation, nor of un-isolating it.
        rec = isolate(site, [])
        self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertEqual(E.machine(site), before)

    def test_steps_that_change_then_fail(self):
        """useradd, the include line and an FTP move may make their change and still fail: the
        rollback takes that change back too."""
        site = E.website(self, SID, NAME, ftp=FTP[:2])
        # A folder where Pure-FTPd's database goes: its tool rewrites the account file, then
        # cannot write the database and fails.
        broken_pdb = site.root + "-pdb"
        os.mkdir(broken_pdb)
        self.addCleanup(os.rmdir, broken_pdb)

        ftp_set, moves = K.ftp_set, []

        def first_move_with_broken_database(*args):
            moves.append(args)
            if len(moves) > 1:
                return ftp_set(*args)
            with D.patched(C, "FTP_PDB", broken_pdb):
                return ftp_set(*args)
        cases = [
            ("useradd", C, "run", D.run_failing_on(C.run, ["useradd"], after=True),
             USERADD % (site.root, site.user)),
            ("include line", C, "add_ext_include", D.then_raising(C.add_ext_include, "include broke"),
             "include broke"),
            ("FTP move", K, "ftp_set", first_move_with_broken_database,
             "%s usermod iso_a -u " % C.FTP_PW),
        ]
        before = E.machine(site)
        for step, module, attr, fake, why in cases:
            with self.subTest(step):
                log = []
                del moves[:]
                with D.patched(module, attr, fake), self.assertRaises(RuntimeError) as cm:
                    isolate(site, log)
                why = why.replace("<id>", str(kept_id()))
                self.assertTrue(str(cm.exception).startswith("Isolation failed and was undone: " + why),
                                str(cm.exception))
                self.assertEqual(log[2:], [])
                self.assertEqual(E.machine(site), before)

    def test_undo_actions_run_newest_first(self):
        site = E.website(self, SID, NAME, ftp=FTP[:2])
        calls, rolling, inside = [], [], []

        def recorded(name, real, shown=lambda *a: a):
            """Records the rollback's own calls, not those made inside them."""
            def fake(*args, **kwargs):
                if not rolling or inside:
                    return real(*args, **kwargs)
                calls.append((name,) + tuple(shown(*args)))
                inside.append(name)
                try:
                    return real(*args, **kwargs)
                finally:
                    inside.pop()
            return fake

        def probe(*args):
            rolling.append(True)
            raise RuntimeError("probe broke")
        fakes = [
            (K, "ftp_set", recorded("ftp_set", K.ftp_set, lambda fu, *a: (fu,))),
            (C, "remove_ext_include", recorded("remove_ext_include", C.remove_ext_include, lambda n: ())),
            (K, "nginx_reload", recorded("nginx_reload", K.nginx_reload)),
            (K, "_rm", recorded("_rm", K._rm)),
            (K, "remove_unit", recorded("remove_unit", K.remove_unit)),
            (K, "restore_perms", recorded("restore_perms", K.restore_perms, lambda *a: ())),
            (C, "run", recorded("run", C.run, lambda cmd, *a, **kw: (cmd[0],))),
            (K, "probe", probe),
        ]
        with contextlib.ExitStack() as stack:
            for module, attr, fake in fakes:
                stack.enter_context(D.patched(module, attr, fake))
            with self.assertRaises(RuntimeError):
                isolate(site, [])
        self.assertEqual(calls, [
            ("ftp_set", "iso_b"), ("ftp_set", "iso_a"),
            ("remove_ext_include",), ("nginx_reload",),
            ("_rm", K.ext_path(NAME)), ("nginx_reload",),
            ("remove_unit", SID),
            ("restore_perms",), ("_rm", K.stamp_path(SID)),
            ("run", "userdel"), ("run", "groupdel"),
        ])

    def test_existing_site_user_is_reused_and_left(self):
        site = E.website(self, SID, NAME)
        uid = add_user(site.user, self)
        commands = []
        real_run = C.run

        def run(cmd, *a, **kw):
            commands.append(cmd[0])
            return real_run(cmd, *a, **kw)
        before = E.machine(site)
        with D.patched(C, "run", run), D.patched(K, "probe", D.raising(RuntimeError("probe broke"))):
            with self.assertRaises(RuntimeError):
                isolate(site, [])
        self.assertEqual(E.machine(site), before)
        self.assertEqual(pwd.getpwnam(site.user).pw_uid, uid)
        self.assertNotIn("useradd", commands)
        self.assertNotIn("userdel", commands)
        rec = E.isolated(self, site)
        self.assertEqual(rec["uid"], uid)

    def test_missing_ids_are_never_used(self):
        """An id that cannot be looked up fails its step rather than becoming root's or -1, or
        the None an account would go back to (the web server's uid, for one on a site uid)."""
        site = E.website(self, SID, NAME, ftp=FTP[:1] + [("iso_s", K.SITE_IDS[0] + 7, 1001)])
        cases = [
            (C, "uid_of", lambda real: lambda u: None if u == site.user and E.machine(site)["user"] else real(u),
             "The site user pf_9400 has no uid or no group of its own name."),
            (C, "gid_of", lambda real: lambda g: None if g == "www" else real(g),
             "FTP account iso_a was not moved: its new uid or gid is unknown."),
            (C, "uid_of", lambda real: lambda u: None if u == "www" else real(u),
             "FTP account iso_s was not moved: its new uid or gid is unknown."),
        ]
        before = E.machine(site)
        for module, attr, make, why in cases:
            with self.subTest(why):
                log = []
                with D.patched(module, attr, make(getattr(module, attr))), self.assertRaises(RuntimeError) as cm:
                    isolate(site, log)
                self.assertEqual(str(cm.exception), "Isolation failed and was undone: " + why)
                self.assertEqual(E.machine(site), before)

    def test_failing_undo_action_is_logged_and_the_rest_still_run(self):
        site = E.website(self, SID, NAME)
        log = []
        with D.patched(K, "probe", D.raising(RuntimeError("probe broke"))), \
                D.patched(K, "remove_unit", D.raising(RuntimeError("cannot remove the unit"))):
            with self.assertRaises(RuntimeError) as cm:
                isolate(site, log)
        self.addCleanup(K.remove_unit, SID)
        self.assertEqual(str(cm.exception), "Isolation failed and was undone: probe broke")
        self.assertEqual(log, [START, "isolate iso.example: FAILED (probe broke), rolling back",
                               "  rollback step failed: cannot remove the unit"])
        now = E.machine(site)
        self.assertFalse(now["user"] or now["hook file"] or now["temp folder"])
        self.assertTrue(now["unit file"])

    def test_only_ordinary_exceptions_roll_back(self):
        site = E.website(self, SID, NAME)
        log = []
        with D.patched(K, "probe", D.raising(KeyboardInterrupt("stop"))), self.assertRaises(KeyboardInterrupt):
            isolate(site, log)
        self.addCleanup(K.unisolate, {"id": SID, "name": NAME, "path": site.root, "user": site.user,
                                      "ext_include_added": True}, lambda m: None)
        self.assertEqual(log, [START])
        self.assertTrue(E.machine(site)["unit active"])

    def test_retry_after_a_rollback_with_an_existing_user(self):
        """An isolation with an existing site user fails and is rolled back, the administrator
        then changes a mode, and the retry succeeds: un-isolating gives the administrator's mode.
        Only a rollback that could not put the owners and modes back leaves the stamp beside the
        first snapshot for the retry to keep, as an isolation cut off before its rollback does."""
        cases = [
            # (label, the rollback's restore fails, un-isolating gives the tree and the upload's mode)
            ("rollback completed", False, "after the change", 0o600),
            ("rollback could not restore", True, "before the isolation", 0o664),
        ]
        for label, restore_fails, tree, mode in cases:
            with self.subTest(label):
                try:
                    site = E.website(self, SID, NAME)
                    add_user(site.user, self)
                    before = E.machine(site)["tree"]
                    log = []
                    with contextlib.ExitStack() as stack:
                        stack.enter_context(D.patched(K, "probe", D.raising(RuntimeError("probe broke"))))
                        if restore_fails:
                            stack.enter_context(D.patched(K, "restore_perms", D.raising(OSError("restore broke"))))
                        with self.assertRaises(RuntimeError):
                            isolate(site, log)
                    self.assertEqual(log[2:], ["  rollback step failed: restore broke"] if restore_fails else [])
                    left = [os.path.exists(p) for p in (K.snap_path(SID), K.stamp_path(SID))]
                    upload = site.root + "/uploads/a.jpg"
                    os.chmod(upload, 0o600)
                    changed = E.machine(site)["tree"]
                    rec = E.isolated(self, site)
                    self.assertEqual(K.unisolate(rec, lambda m: None), [])
                    now = E.machine(site)["tree"]
                    self.assertEqual(now[os.fsencode(upload)][2], mode)
                    self.assertEqual(now, changed if tree == "after the change" else before)
                    self.assertEqual(left, [True, restore_fails])
                finally:
                    self.doCleanups()


class Refusals(unittest.TestCase):
    def test_refused_before_any_change(self):
        site = E.website(self, SID, NAME)
        long_out = "a" * 10 + "b" * 400
        cases = [
            (K, "check_site", lambda s: "PHP 83 is not installed.", "PHP 83 is not installed."),
            (K, "nginx_test", lambda: (False, long_out),
             "The nginx config already has an error, so nothing was changed. Fix it first: " + "b" * 400),
            (K, "nginx_test", lambda: (False, "short"),
             "The nginx config already has an error, so nothing was changed. Fix it first: short"),
        ]
        before = E.machine(site)
        for module, attr, fake, why in cases:
            with self.subTest(why=why[:40]):
                log = []
                with D.patched(module, attr, fake), self.assertRaises(ValueError) as cm:
                    isolate(site, log)
                self.assertEqual(str(cm.exception), why)
                self.assertEqual(log, [])
                self.assertEqual(E.machine(site), before)

    def test_user_of_that_name_not_made_here(self):
        """Un-isolating deletes the site user: only a user this system could have made is reused."""
        site = E.website(self, SID, NAME)
        why = ("A user named pf_9400 already exists and was not made by Pinfold (a site user has a uid other "
               "than 0, a group of its own name and a shell that refuses logins), so nothing was changed.")
        cases = [
            ("login shell", ["-U", "-s", "/bin/bash"]),
            ("other primary group", ["-N", "-g", "www", "-s", "/usr/sbin/nologin"]),
            ("uid 0", ["-o", "-u", "0", "-U", "-s", "/usr/sbin/nologin"]),
        ]
        for label, options in cases:
            with self.subTest(label):
                subprocess.run(["useradd", "-M"] + options + [site.user], check=True)
                try:
                    before = E.machine(site)
                    log = []
                    with self.assertRaises(ValueError) as cm:
                        isolate(site, log)
                    self.assertEqual(str(cm.exception), why)
                    self.assertEqual(log, [])
                    self.assertEqual(E.machine(site), before)
                finally:
                    remove_user(site.user)
                    subprocess.run(["groupdel", site.user], stderr=subprocess.DEVNULL)


class Verdict(unittest.TestCase):
    """The home page's code before and after, and what the probe said."""

    def test_codes(self):
        site = E.website(self, SID, NAME)
        warn = "Could not confirm with a test file (probe answered HTTP 404); the home page answers HTTP %d as before."
        fail = "The site answered HTTP %d after isolation (HTTP %d before; probe answered HTTP 404)."
        # (before, after, probe ok, warning or None, failure or None)
        cases = [
            (200, 200, False, warn % 200, None),
            (499, 499, False, warn % 499, None),
            (403, 403, False, warn % 403, None),
            (200, 403, True, "", None),
            (0, 200, True, "", None),
            (0, 0, False, None, fail % (0, 0)),
            (502, 502, False, None, fail % (502, 502)),
            (500, 500, False, None, fail % (500, 500)),
            (200, 403, False, None, fail % (403, 200)),
        ]
        for pre, post, good, warning, failure in cases:
            with self.subTest(pre=pre, post=post, good=good):
                codes = [(pre, ""), (post, "")]
                log = []
                with D.patched(K, "http_get", lambda name, *a, **kw: codes.pop(0)), \
                        D.patched(K, "probe", lambda *a: (good, "" if good else "probe answered HTTP 404")):
                    if failure:
                        with self.assertRaises(RuntimeError) as cm:
                            isolate(site, log)
                        self.assertEqual(str(cm.exception), "Isolation failed and was undone: " + failure)
                        self.assertEqual(log[-1], "isolate iso.example: FAILED (%s), rolling back" % failure)
                        continue
                    rec = isolate(site, log)
                self.assertEqual(K.unisolate(rec, lambda m: None), [])
                self.assertEqual((rec["http_before"], rec["http_after"], rec["warning"]), (pre, post, warning))
                done = "isolate iso.example: done (HTTP %d -> %d)" % (pre, post)
                self.assertEqual(log[-1], done + (" WARN " + warning if warning else ""))


if __name__ == "__main__":
    unittest.main()
