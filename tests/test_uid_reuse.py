"""Site uids are handed out again by useradd: what a removed site user left in /tmp, /var/tmp and
/dev/shm must never let anyone act as the next site user that gets its uid."""
import os
import pwd
import subprocess
import unittest

import support  # noqa: F401
from support import doubles as D
from support import engine as E
from support import namespace
from support.files import write
import pf_common as C
import pf_core as K

SID_A, SID_B = 9801, 9802
SHARED = ("/tmp", "/var/tmp", "/dev/shm")


def setUpModule():
    for folder in SHARED:
        namespace.tmpfs(folder, mode="1777")
    E.install()


def tearDownModule():
    E.uninstall()


def as_user(uid, gid, script):
    subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "sh", "-e", "-c", script],
                   check=True)


def entries():
    """Every path below the shared folders."""
    found = set()
    for folder in SHARED:
        for top, dirs, files in os.walk(folder):
            found.update(os.path.join(top, n) for n in dirs + files)
    return found


def no_sweep(user):
    pass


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
        as_user(uid, gid, "cp /bin/cat /tmp/cat-as-site; chmod 4755 /tmp/cat-as-site; "
                          "mkdir -m 777 /var/tmp/site-dir; echo x > /tmp/www-dir/planted; "
                          "ln -s /tmp/root-file /dev/shm/link; mkfifo /dev/shm/fifo")
        as_user(www.pw_uid, www.pw_gid, "echo y > /var/tmp/site-dir/www-file; echo z > /tmp/www-file")
        return uid

    def test_a_set_uid_program_left_in_tmp(self):
        # Only the site user's own entries go: www's file stays, and the site user's folder holding it.
        kept = {"/tmp/www-dir", "/tmp/root-file", "/tmp/www-file", "/var/tmp/site-dir", "/var/tmp/site-dir/www-file"}
        cases = [
            # (label, un-isolating sweeps, isolating sweeps, what stays, www reads the new site's secret)
            ("un-isolating removes what the site user left", K._remove_leftovers, K._remove_leftovers, kept,
             False),
            ("a user removed by hand: the new site user's uid is swept when it is made", no_sweep,
             K._remove_leftovers, kept, False),
            ("without either, the attack works", no_sweep, no_sweep, None, True),
        ]
        before = entries()
        for label, at_unisolate, at_isolate, stays, readable in cases:
            with self.subTest(label):
                for path in sorted(entries() - before, reverse=True):
                    os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
                a = E.website(self, SID_A, "a.example")
                rec_a = K.isolate(a.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                uid = self.leave_files(a, rec_a)
                with D.patched(K, "_remove_leftovers", at_unisolate):
                    self.assertEqual(K.unisolate(rec_a, lambda m: None), [])
                b = E.website(self, SID_B, "b.example")
                with D.patched(K, "_remove_leftovers", at_isolate):
                    rec_b = E.isolated(self, b)
                self.assertEqual(rec_b["uid"], uid, "useradd gave the uid out again")
                if stays is not None:
                    self.assertEqual(entries() - before, stays)
                    self.assertEqual(os.stat("/tmp/root-file").st_uid, 0)
                # www runs what the former holder of the uid left on the new site's private file.
                www = pwd.getpwnam(C.WEB_USER)
                r = subprocess.run(["setpriv", "--reuid=%d" % www.pw_uid, "--regid=%d" % www.pw_gid,
                                    "--clear-groups", "/tmp/cat-as-site", b.root + "/wp-config.php"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.assertEqual(r.returncode == 0 and r.stdout != b"", readable)
                self.assertEqual(os.stat(b.root + "/wp-config.php").st_mode & 0o777, 0o600)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
