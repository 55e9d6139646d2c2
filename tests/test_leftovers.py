"""What a site user leaves where it outlives the user (files in /tmp, /var/tmp and /dev/shm, a
crontab, at jobs) goes when the user goes, and nothing of anyone else goes with it."""
import os
import pwd
import shutil
import stat
import subprocess
import sys
import unittest

import support
from support import engine as E
from support import namespace
from support.accounts import run_as
import pf_common as C
import pf_core as K

SHARED = ("/tmp", "/var/tmp", "/dev/shm")
SID_A, SID_B = 9811, 9812
SITE_USER = "pf_9810"
SPOOL = "/var/spool/cron"
HAVE_CRON = bool(shutil.which("crontab")) and os.path.isdir(SPOOL + "/crontabs")
HAVE_AT = bool(shutil.which("at") and shutil.which("atq")) and os.path.isdir(SPOOL + "/atjobs")


def setUpModule():
    for folder in SHARED:
        namespace.tmpfs(folder, mode="1777")
    if os.path.isdir(SPOOL):
        namespace.overlay(SPOOL)  # cron's and at's spool


def ids(user):
    pw = pwd.getpwnam(user)
    return pw.pw_uid, pw.pw_gid


def remaining(top):
    """Every path below `top`, with its owner's name."""
    found = {}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not namespace.holds_checkout(os.path.join(folder, d))]
        for name in dirs + files:
            path = os.path.join(folder, name)
            found[path] = pwd.getpwuid(os.lstat(path).st_uid).pw_name
    return found


def clear_shared():
    for folder in SHARED:
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if namespace.holds_checkout(path):
                continue
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)


class SharedFolders(unittest.TestCase):
    def setUp(self):
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        SITE_USER], check=True)
        self.addCleanup(subprocess.run, ["userdel", SITE_USER])
        self.addCleanup(clear_shared)

    def test_only_the_site_users_entries_go(self):
        # www's 0777 cache folder, moved by the site user into a folder of its own.
        run_as(C.WEB_USER, "mkdir -m 777 /tmp/shared /tmp/shared/cache; mkdir -m 755 /tmp/shared/cache/sub; "
                           "echo secret > /tmp/shared/cache/sub/data; echo target > /tmp/shared/target")
        run_as(SITE_USER, "mkdir /tmp/own /tmp/own/empty; mv /tmp/shared/cache /tmp/own/cache; "
                          "echo x > /tmp/own/cache/mine; echo x > /tmp/shared/planted; "
                          "mkdir -p /var/tmp/deep/er/est; echo x > /var/tmp/deep/er/est/file; "
                          "ln -s /tmp/shared/target /dev/shm/link; mkfifo /dev/shm/fifo")
        self.assertNotEqual(run_as(SITE_USER, "rm -f /tmp/own/cache/sub/data", check=False).returncode, 0,
                            "the site user cannot remove www's file itself")
        K._remove_leftovers(SITE_USER)
        www = C.WEB_USER
        self.assertEqual({p: o for top in SHARED for p, o in remaining(top).items()}, {
            "/tmp/shared": www,
            "/tmp/shared/target": www,              # what the site user's link pointed to
            "/tmp/own": SITE_USER,                  # it still holds www's folder
            "/tmp/own/cache": www,
            "/tmp/own/cache/sub": www,
            "/tmp/own/cache/sub/data": www,         # which the site user could not remove
        })

    def test_the_shared_folder_itself_stays(self):
        """A shared folder of root's that is left empty, or was empty, still stands (/var/tmp as a
        folder of its own, not the mount point it is in this test's other cases)."""
        for label, command in [("empty", None), ("emptied", "mkdir /var/tmp/own; echo x > /var/tmp/own/f")]:
            with self.subTest(label):
                subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var"])
                self.addCleanup(subprocess.check_call, ["umount", "/var"])
                os.mkdir("/var/tmp")
                os.chmod("/var/tmp", 0o1777)
                if command:
                    run_as(SITE_USER, command)
                K._remove_leftovers(SITE_USER)
                self.assertTrue(os.path.lexists("/var/tmp"), "the clean-up removed /var/tmp")
                st = os.lstat("/var/tmp")
                self.assertEqual((st.st_uid, oct(st.st_mode)), (0, oct(stat.S_IFDIR | 0o1777)))
                self.assertEqual(os.listdir("/var/tmp"), [])

    def test_a_wide_folder_in_bounded_memory(self):
        entries, name_len = 200000, 100
        # A folder of www's, one entry in twenty of it the site user's.
        os.mkdir("/tmp/wide", 0o777)
        os.chmod("/tmp/wide", 0o777)
        os.chown("/tmp/wide", *ids(C.WEB_USER))
        www, site = ids(C.WEB_USER), ids(SITE_USER)
        wide = os.open("/tmp/wide", os.O_RDONLY | os.O_DIRECTORY)
        for i in range(entries):
            fd = os.open("%0*d" % (name_len, i), os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=wide)
            os.fchown(fd, *(site if i % 20 == 0 else www))
            os.close(fd)
        os.close(wide)
        self.assertEqual(len(os.listdir("/tmp/wide")), entries)
        # The peak resident size of a fresh process (VmHWM: ru_maxrss would start from its parent's),
        # with the modules the clean-up loads from the interpreter loaded first.
        probe = ("import shutil, sys; sys.path.insert(0, %r); import pf_core as K\n"
                 "peak = lambda: [int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
                 "shutil.which('true'); before = peak()\n"
                 "K._remove_leftovers(%r)\n"
                 "print(peak() - before)\n" % (support.BUILD, SITE_USER))
        grown_kb = int(subprocess.run([sys.executable, "-c", probe], check=True, stdout=subprocess.PIPE).stdout)
        # The listing alone holds 20 MB of names.
        self.assertLess(grown_kb * 1024, entries * name_len / 8, "peak memory grew by %d kB" % grown_kb)
        left = os.listdir("/tmp/wide")
        self.assertEqual(len(left), entries - entries // 20)
        self.assertEqual({os.lstat("/tmp/wide/" + n).st_uid for n in left}, {ids(C.WEB_USER)[0]})

    def test_deep_chains(self):
        levels = 300  # more than the walk keeps open
        cases = [
            # (label, file system of /dev/shm, owner of the deepest file, whether the chain stays)
            ("all the site user's", "tmpfs", SITE_USER, False),
            ("on ramfs, whose directory offsets count entries", "ramfs", SITE_USER, False),
            ("a file of www's at the bottom keeps the folders", "tmpfs", C.WEB_USER, True),
        ]
        for label, fs, bottom_owner, stays in cases:
            with self.subTest(label):
                subprocess.check_call(["mount", "-t", fs, "-o", "mode=1777", fs, "/dev/shm"])
                self.addCleanup(subprocess.check_call, ["umount", "/dev/shm"])
                top = os.open("/dev/shm", os.O_RDONLY | os.O_DIRECTORY)
                fd = top
                site = ids(SITE_USER)
                # Each level: a file listed before the next folder and one after it, whichever
                # order the file system lists them in.
                for _ in range(levels):
                    for name in ("a", "d", "z"):
                        os.mkdir(name, dir_fd=fd) if name == "d" else os.close(
                            os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
                        os.chown(name, *site, dir_fd=fd, follow_symlinks=False)
                    fd, up = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
                    if up != top:
                        os.close(up)
                os.close(os.open("bottom", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
                os.chown("bottom", *ids(bottom_owner), dir_fd=fd)
                os.close(fd)
                os.close(top)
                K._remove_leftovers(SITE_USER)
                chain = "/dev/shm" + "/d" * levels
                expected = {}
                if stays:
                    expected = {"/dev/shm" + "/d" * n: SITE_USER for n in range(1, levels + 1)}
                    expected[chain + "/bottom"] = C.WEB_USER
                self.assertEqual(remaining("/dev/shm"), expected)


def installed(crontab, at_jobs):
    """Jobs.jobs()'s answer where only what is installed counts."""
    found = {}
    if HAVE_CRON:
        found["crontab"] = crontab
    if HAVE_AT:
        found["at jobs"] = at_jobs
    return found


@unittest.skipUnless(HAVE_CRON or HAVE_AT, "neither cron nor at is installed")
class Jobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        E.install()

    @classmethod
    def tearDownClass(cls):
        E.uninstall()

    def jobs(self, user, uid):
        """What `user` has queued: its crontab (by name, as cron finds it) and its at jobs (atd runs a
        job as the owner of its spool file; atq names no owner once the user is gone)."""
        found = {}
        if HAVE_CRON:
            found["crontab"] = os.path.exists(SPOOL + "/crontabs/" + user)
        if HAVE_AT:
            found["at jobs"] = sum(1 for n in os.listdir(SPOOL + "/atjobs")
                                   if not n.startswith(".") and os.lstat(SPOOL + "/atjobs/" + n).st_uid == uid)
        return found

    def queue(self, user):
        if HAVE_CRON:
            run_as(user, "crontab -", stdin="17 * * * * cat /tmp/anything\n")
        if HAVE_AT:
            run_as(user, "at now + 1 hour", stdin="cat /tmp/anything\n")
            run_as(user, "at now + 2 hours", stdin="cat /tmp/anything\n")
        return self.jobs(user, ids(user)[0])

    def test_a_site_users_crontab_and_at_jobs_go(self):
        www = C.WEB_USER, ids(C.WEB_USER)[0]
        kept = self.queue(C.WEB_USER)
        self.assertEqual(kept, installed(crontab=True, at_jobs=2))
        none = installed(crontab=False, at_jobs=0)
        site = E.website(self, SID_A, "a.example")
        cases = [
            # (label, queued by the user before the isolation that reuses it)
            ("queued before the isolation that reuses the user: gone once it is isolated", True),
            ("queued while isolated by a release that denied none: gone with the user", False),
        ]
        for label, before_isolation in cases:
            with self.subTest(label):
                if before_isolation:
                    subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell",
                                    "/usr/sbin/nologin", site.user], check=True)
                    self.assertEqual(self.queue(site.user), kept)
                rec = K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                if before_isolation:
                    self.assertEqual(self.jobs(site.user, rec["uid"]), none)
                else:
                    K._allow_jobs(site.user)
                    self.assertEqual(self.queue(site.user), kept)
                self.assertEqual(K.unisolate(rec, lambda m: None), [])
                self.assertEqual(self.jobs(site.user, rec["uid"]), none)
                self.assertEqual(self.jobs(*www), kept)

    @unittest.skipUnless(HAVE_CRON, "cron is not installed")
    def test_a_crontab_left_by_a_removed_user_of_the_same_name(self):
        site = E.website(self, SID_B, "b.example")
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", site.user],
                       check=True)
        run_as(site.user, "crontab -", stdin="17 * * * * cat /tmp/anything\n")
        subprocess.run(["userdel", site.user], check=True)
        self.assertTrue(os.path.exists(SPOOL + "/crontabs/" + site.user))
        E.isolated(self, site)
        self.assertFalse(os.path.exists(SPOOL + "/crontabs/" + site.user))


if __name__ == "__main__":
    unittest.main()
