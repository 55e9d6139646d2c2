"""A removed site user's uid is never handed out again, so nothing it left anywhere (a set-user-ID
program in /tmp, in PHP's session folder, in /run/lock) acts for the next site user. What it left
in /tmp, /var/tmp and /dev/shm is removed all the same, and so is what the former holder of an id
that came back left there (only a lost id file brings one back)."""
import os
import pwd
import unittest

import support  # noqa: F401
from support import doubles as D
from support import engine as E
from support import namespace
from support.accounts import can_read, run_as
from support.files import write
import pf_common as C
import pf_core as K

SID_A, SID_B = 9801, 9802
SHARED = ("/tmp", "/var/tmp", "/dev/shm")
# Root's folders that a site user may leave a file in and that no sweep reaches: Debian's PHP
# session folder (1733) and the lock folder.
UNSWEPT = (("/var/lib/php/sessions", "1733"), ("/run/lock", "1777"))


def setUpModule():
    for folder in SHARED:
        namespace.tmpfs(folder, mode="1777")
    E.install()  # /run becomes a tmpfs of its own
    for folder, mode in UNSWEPT:
        os.makedirs(folder, exist_ok=True)
        namespace.tmpfs(folder, mode=mode)


def tearDownModule():
    E.uninstall()


def entries():
    """Every path below the shared folders."""
    found = set()
    for folder in SHARED:
        for top, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if not namespace.holds_checkout(os.path.join(top, d))]
            found.update(os.path.join(top, n) for n in dirs + files)
    return found


def no_sweep(user):
    pass


def lose_id_file():
    os.unlink(C.WORK + "/.site-ids")


def www_reads_with(program, site):
    """Whether www, running `program`, reads the site's private wp-config.php."""
    return can_read(C.WEB_USER, site.root + "/wp-config.php", program)


class UidReuse(unittest.TestCase):
    def leave_files(self, site, rec):
        """What the site user leaves, as itself: a set-user-ID copy of cat, a folder of its own with
        a file of www's in it, a file in a folder of www's, a link to a file of root's, a fifo."""
        uid, gid = rec["uid"], pwd.getpwnam(site.user).pw_gid
        www = pwd.getpwnam(C.WEB_USER)
        os.makedirs("/tmp/www-dir")
        os.chown("/tmp/www-dir", www.pw_uid, www.pw_gid)
        os.chmod("/tmp/www-dir", 0o777)
        write("/tmp/root-file", "root's\n")
        run_as((uid, gid), "cp /bin/cat /tmp/cat-as-site; chmod 4755 /tmp/cat-as-site; "
                           "mkdir -m 777 /var/tmp/site-dir; echo x > /tmp/www-dir/planted; "
                           "ln -s /tmp/root-file /dev/shm/link; mkfifo /dev/shm/fifo")
        run_as(C.WEB_USER, "echo y > /var/tmp/site-dir/www-file; echo z > /tmp/www-file")
        return uid

    def test_a_set_uid_program_left_in_tmp(self):
        # Only the site user's own entries go: www's file stays, and the site user's folder holding it.
        kept = {"/tmp/www-dir", "/tmp/root-file", "/tmp/www-file", "/var/tmp/site-dir", "/var/tmp/site-dir/www-file"}
        cases = [
            # (label, un-isolating sweeps, isolating sweeps, id file lost in between: the uid comes back,
            #  www reads the new site's secret)
            ("un-isolating removes what the site user left", K._remove_leftovers, K._remove_leftovers, False,
             False),
            ("without a sweep: the next site user has another uid", no_sweep, no_sweep, False, False),
            ("the id file lost: the uid comes back and is swept when it is made", no_sweep, K._remove_leftovers,
             True, False),
            ("the id file lost and no sweep: the attack works", no_sweep, no_sweep, True, True),
        ]
        before = entries()
        for n, (label, at_unisolate, at_isolate, lost, readable) in enumerate(cases):
            # A range of its own for each case: with no site user left, a lost file starts it again.
            with self.subTest(label), D.patched(K, "SITE_IDS", (70000 + 100 * n, 70099 + 100 * n)):
                try:
                    for path in sorted(entries() - before, reverse=True):
                        os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
                    a = E.website(self, SID_A, "a.example")
                    rec_a = K.isolate(a.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                    uid = self.leave_files(a, rec_a)
                    with D.patched(K, "_remove_leftovers", at_unisolate):
                        self.assertEqual(K.unisolate(rec_a, lambda m: None), [])
                    if lost:
                        lose_id_file()
                    b = E.website(self, SID_B, "b.example")
                    with D.patched(K, "_remove_leftovers", at_isolate):
                        rec_b = E.isolated(self, b)
                    if at_unisolate is not no_sweep or at_isolate is not no_sweep:
                        self.assertEqual(entries() - before, kept)
                        self.assertEqual(os.stat("/tmp/root-file").st_uid, 0)
                    else:
                        self.assertIn("/tmp/cat-as-site", entries())
                    # www runs what the site user left on the new site's private file.
                    self.assertEqual(www_reads_with("/tmp/cat-as-site", b), readable)
                    self.assertEqual(os.stat(b.root + "/wp-config.php").st_mode & 0o777, 0o600)
                    self.assertEqual(rec_b["uid"] == uid, lost)
                finally:
                    self.doCleanups()

    def test_a_set_uid_program_where_no_sweep_reaches(self):
        """As the attack on a server went: a set-user-ID program left in a folder of root's reached
        the next site's files once its uid came back."""
        for folder, mode in UNSWEPT:
            program = folder + "/cat-as-site"
            with self.subTest(folder):
                try:
                    a = E.website(self, SID_A, "a.example")
                    rec_a = K.isolate(a.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                    run_as((rec_a["uid"], pwd.getpwnam(a.user).pw_gid),
                           "cp /bin/cat %s; chmod 4755 %s" % (program, program))
                    self.assertEqual(K.unisolate(rec_a, lambda m: None), [])
                    b = E.website(self, SID_B, "b.example")
                    rec_b = E.isolated(self, b)
                    self.assertEqual(os.stat(program).st_uid, rec_a["uid"])
                    self.assertFalse(www_reads_with(program, b))
                    self.assertGreater(rec_b["uid"], rec_a["uid"])
                finally:
                    if os.path.lexists(program):
                        os.unlink(program)
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
