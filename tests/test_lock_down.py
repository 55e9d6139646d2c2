import gzip
import os
import subprocess
import threading
import time
import unittest

import support  # noqa: F401
from support import engine as E
from support import aapanel, accounts, server
from support import site_tree as T
from support import walk_pause as P
from support.website import SiteTestCase
import pf_common as C
import pf_core as K

PRIVATE = [
    "*.php", "*.phtml", "*.php[0-9]", "*.inc", ".env", ".env.*", "*.env", "*.ini", "*.sql", "*.sql.gz",
    "*.sqlite", "*.sqlite3", "*.db", "*.log", "*.key", "*.pem", "*.yml", "*.yaml", "*.conf", "*.bak",
    "*.old", "*.orig", "*.swp", ".htaccess", ".htpasswd", ".user.ini",
]


class LockDownBase(SiteTestCase):
    offset = 10
    label = "lock"


class Modes(LockDownBase):
    def test_resulting_owner_and_mode(self):
        www, site, root = self.www, (self.uid, self.www[1]), (0, 0)
        other_site = accounts.add_user("pf_%d" % (self.sid + 1), self), 0
        # (path, kind, mode before, owner before, owner after, mode after)
        cases = [
            ("", "d", 0o755, www, site, 0o710),
            ("page.html", "f", 0o664, www, site, 0o640),
            ("uploads", "d", 0o775, www, site, 0o710),
            ("index.php", "f", 0o644, www, site, 0o600),
            ("run.php", "f", 0o755, www, site, 0o700),
            ("run.sh", "f", 0o755, www, site, 0o740),
            ("INDEX.PHP", "f", 0o644, www, site, 0o640),
            ("a.php.txt", "f", 0o644, www, site, 0o640),
            (".secret.php", "f", 0o644, www, site, 0o600),
            ("x.php5", "f", 0o644, www, site, 0o600),
            (".env.local", "f", 0o644, www, site, 0o600),
            ("uploads/dump.sql.gz", "f", 0o666, www, site, 0o600),
            ("uploads/.htaccess", "f", 0o644, www, site, 0o600),
            ("shared", "d", 0o2775, www, site, 0o2710),
            ("sticky", "d", 0o1777, www, site, 0o710),
            ("setuid.cgi", "f", 0o4755, www, site, 0o740),
            # What the site's PHP makes has the site user's own group: it gets the web server's,
            # so that nginx can still pass through and serve what is not private.
            ("mine.txt", "f", 0o666, (self.uid, self.uid), site, 0o640),
            ("mine-setid", "f", 0o6775, (self.uid, self.uid), site, 0o740),
            ("mine-dir", "d", 0o710, (self.uid, self.uid), site, 0o710),
            ("mine-dir/up.jpg", "f", 0o600, (self.uid, self.uid), site, 0o640),
            ("mine-dir/up.php", "f", 0o600, (self.uid, self.uid), site, 0o600),
            ("mine-root-group", "f", 0o644, (self.uid, 0), site, 0o640),
            # A file of the site user that only its owner can read was made so on purpose: it
            # stays so, unless a web page shows files of its type; whatever its group already is.
            ("app", "d", 0o750, (self.uid, self.uid), site, 0o710),
            ("app/credentials.json", "f", 0o600, (self.uid, self.uid), site, 0o600),
            ("app/id_rsa", "f", 0o600, (self.uid, self.uid), site, 0o600),
            ("app/run", "f", 0o700, (self.uid, self.uid), site, 0o700),
            ("app/jpg", "f", 0o600, (self.uid, self.uid), site, 0o600),
            ("app/photo.jpg.txt", "f", 0o600, (self.uid, self.uid), site, 0o600),
            ("app/shared.csv", "f", 0o604, (self.uid, self.uid), site, 0o640),
            ("app/PHOTO.JPEG", "f", 0o600, (self.uid, self.uid), site, 0o640),
            ("app/font.Woff2", "f", 0o600, (self.uid, self.uid), site, 0o640),
            ("app/manual.pdf", "f", 0o600, (self.uid, self.uid), site, 0o640),
            ("app/photo.jpg.bak", "f", 0o644, (self.uid, self.uid), site, 0o600),
            ("app/later.json", "f", 0o600, site, site, 0o600),
            ("app/later.png", "f", 0o600, site, site, 0o640),
            ("app/later.txt", "f", 0o660, site, site, 0o640),
            # The web server's own files, which it could read before, whatever their mode.
            ("www-private.txt", "f", 0o600, www, site, 0o640),
            ("rootfile.php", "f", 0o644, root, root, 0o644),
            ("rootdir", "d", 0o777, root, root, 0o777),
            ("other.php", "f", 0o666, other_site, other_site, 0o666),
            ("pipe", "p", 0o666, www, site, 0o666),
        ]
        T.build(self.root, [(p, k, m) + o for p, k, m, o, _, _ in cases])
        os.symlink("index.php", self.path("link.php"))
        os.lchown(self.path("link.php"), *www)
        link_mode = os.lstat(self.path("link.php")).st_mode

        K.lock_down(self.root, self.user)

        for p, _, _, _, owner, mode in cases:
            with self.subTest(path=p):
                self.assertEqual(T.owner_mode(self.path(p)), owner + (mode,))
        self.assertEqual(T.owner_mode(self.path("link.php"))[:2], site)
        self.assertEqual(os.lstat(self.path("link.php")).st_mode, link_mode)

    def test_folders_the_site_user_closed_stay_closed(self):
        """The web server's group may pass through a folder of the site user's only where its mode
        already let its group or others in: a document the site's PHP put in a 0700 folder is not
        served, though its name makes the file itself readable to the group. The web server's own
        folders it passed through as their owner: they stay open to it."""
        www, mine, site = self.www, (self.uid, self.uid), (self.uid, self.www[1])
        # (folder, mode before, owner before, mode after); "site" is how an earlier run left it
        cases = [
            ("mine-0700", 0o700, mine, 0o700),
            ("mine-0500", 0o500, mine, 0o700),
            ("mine-2700", 0o2700, mine, 0o2700),
            ("mine-1700", 0o1700, mine, 0o700),
            ("mine-0750", 0o750, mine, 0o710),
            ("mine-0710", 0o710, mine, 0o710),
            ("mine-0755", 0o755, mine, 0o710),
            ("mine-0701", 0o701, mine, 0o710),
            ("mine-0704", 0o704, mine, 0o710),
            ("mine-0770", 0o770, mine, 0o710),
            ("site-0700", 0o700, site, 0o700),
            ("site-0750", 0o750, site, 0o710),
            ("www-0700", 0o700, www, 0o710),
            ("www-0755", 0o755, www, 0o710),
            ("www-0770", 0o770, www, 0o710),
        ]
        T.build(self.root, [("", "d", 0o755) + www] + [(p, "d", m) + o for p, m, o, _ in cases] +
                [(p + "/invoice.pdf", "f", 0o600) + mine for p, _, _, _ in cases])
        K.lock_down(self.root, self.user)
        for p, _, _, after in cases:
            with self.subTest(folder=p):
                invoice = self.path(p + "/invoice.pdf")
                self.assertEqual(T.owner_mode(self.path(p)), site + (after,))
                self.assertEqual(T.owner_mode(invoice), site + (0o640,))
                self.assertEqual(accounts.can_read("www", invoice), bool(after & 0o010))

    def test_private_names_follow_the_constant_at_call_time(self):
        self.assertEqual(K._private_expr()[1:4], ["-name", "*.php", "-o"])
        expr = K._private_expr()
        self.assertEqual(len(expr), 79)
        self.assertEqual([expr[i] for i in range(2, 78, 3)], PRIVATE)
        self.assertEqual((expr[0], expr[-1]), ("(", ")"))
        self.assertIsNot(K._private_expr(), expr)
        saved = list(K.PRIVATE_FILES)
        self.addCleanup(setattr, K, "PRIVATE_FILES", saved)
        K.PRIVATE_FILES = ["*.txt"]
        self.assertEqual(K._private_expr(), ["(", "-name", "*.txt", ")"])
        T.build(self.root, [("", "d", 0o755) + self.www, ("a.txt", "f", 0o644) + self.www,
                            ("a.php", "f", 0o644) + self.www])
        K.lock_down(self.root, self.user)
        self.assertEqual(T.owner_mode(self.path("a.txt"))[2], 0o600)
        self.assertEqual(T.owner_mode(self.path("a.php"))[2], 0o640)

    def test_media_types_follow_the_constant_at_call_time(self):
        self.assertEqual(K.MEDIA_TYPES, [
            "jpg", "jpeg", "jpe", "png", "gif", "webp", "avif", "bmp", "ico", "svg", "tif", "tiff", "heic",
            "mp3", "m4a", "ogg", "oga", "wav", "flac", "mp4", "m4v", "webm", "ogv", "mov",
            "woff", "woff2", "ttf", "otf", "eot", "pdf", "css", "js",
        ])
        saved = list(K.MEDIA_TYPES)
        self.addCleanup(setattr, K, "MEDIA_TYPES", saved)
        K.MEDIA_TYPES = ["TXT"]
        mine = (self.uid, self.uid)
        T.build(self.root, [("", "d", 0o755) + self.www, ("a.txt", "f", 0o600) + mine, ("a.jpg", "f", 0o600) + mine])
        K.lock_down(self.root, self.user)
        self.assertEqual(T.owner_mode(self.path("a.txt"))[2], 0o640)
        self.assertEqual(T.owner_mode(self.path("a.jpg"))[2], 0o600)

    def test_only_owned_by_and_unknown_names(self):
        other = "pf_%d" % (self.sid + 2)
        other_uid = accounts.add_user(other, self)
        T.build(self.root, [("", "d", 0o755) + self.www, ("w.txt", "f", 0o644) + self.www,
                            ("o.txt", "f", 0o644, other_uid, other_uid)])
        before = T.state(self.root)
        for user, only in (("pf_no_such_user", None), (self.user, "no_such_owner")):
            with self.subTest(user=user, only_owned_by=only):
                K.lock_down(self.root, user, only_owned_by=only)
                self.assertEqual(T.state(self.root), before)
        K.lock_down(self.root, self.user, other)
        self.assertEqual(T.owner_mode(self.path("o.txt")), (self.uid, self.www[1], 0o640))
        self.assertEqual(T.owner_mode(self.path("w.txt")), self.www + (0o644,))


class MinuteRun(LockDownBase):
    offset = 13

    def setUp(self):
        super().setUp()
        T.build(self.root, [("", "d", 0o755) + self.www, ("old.txt", "f", 0o644) + self.www,
                            ("old", "d", 0o755) + self.www])
        self.stamp = self.root + ".stamp"
        self.addCleanup(lambda: os.path.exists(self.stamp) and os.unlink(self.stamp))

    def test_stamp_limits_the_run(self):
        later = time.time() + 3600
        open(self.stamp, "w").close()
        os.utime(self.stamp, (later, later))
        before = T.state(self.root)
        same = self.root + ".same"  # modified at the very time the newest status changed
        newest = max(os.lstat(p).st_ctime_ns for p in T.state(self.root))
        open(same, "w").close()
        self.addCleanup(os.unlink, same)
        os.utime(same, ns=(newest, newest))
        for newer in (self.stamp, same, self.root + "/missing-stamp"):
            with self.subTest(newer=newer):
                K.lock_down(self.root, self.user, newer=newer)
                self.assertEqual(T.state(self.root), before)
        K.lock_down(self.root, self.user, newer="")
        self.assertEqual(T.owner_mode(self.path("old.txt")), (self.uid, self.www[1], 0o640))

    def test_only_entries_changed_after_the_stamp(self):
        time.sleep(0.02)
        open(self.stamp, "w").close()
        time.sleep(0.02)
        T.build(self.root, [("new.txt", "f", 0o666) + self.www, ("new", "d", 0o777) + self.www])
        os.chmod(self.path("old"), 0o777)
        K.lock_down(self.root, self.user, newer=self.stamp)
        self.assertEqual(T.owner_mode(self.path("new.txt")), (self.uid, self.www[1], 0o640))
        self.assertEqual(T.owner_mode(self.path("new")), (self.uid, self.www[1], 0o710))
        self.assertEqual(T.owner_mode(self.path("old")), (self.uid, self.www[1], 0o710))
        self.assertEqual(T.owner_mode(self.path("old.txt")), self.www + (0o644,))


class Attacks(LockDownBase):
    """Nothing outside the site folder changes, whatever the site put inside it."""
    offset = 16

    def setUp(self):
        super().setUp()
        self.outside, self.before = self.make_outside(0o644, 0o775)
        T.build(self.root, [("", "d", 0o755) + self.www, ("a", "d", 0o755) + self.www,
                            ("a/file.txt", "f", 0o644) + self.www])

    def assert_outside_unchanged(self):
        self.assertEqual(T.state(self.outside), self.before)

    def test_links_and_hard_links_to_outside(self):
        T.build(self.root, [
            ("to-file.php", "l", None, self.www[0], self.www[1], self.outside + "/config.php"),
            ("to-dir", "l", None, self.www[0], self.www[1], self.outside + "/data"),
            ("hard.php", "h", None, None, None, self.outside + "/config.php"),
        ])
        K.lock_down(self.root, self.user)
        self.assert_outside_unchanged()
        self.assertEqual(T.owner_mode(self.path("to-file.php"))[:2], (self.uid, self.www[1]))
        self.assertEqual(T.owner_mode(self.path("a/file.txt")), (self.uid, self.www[1], 0o640))

    def test_mount_points_inside_are_left_alone(self):
        # Another file system, a folder of another website bind-mounted by root, and a single
        # file bind-mounted: none of them is the site's, the mount points themselves included.
        mounts = [(self.path("mnt"), ["mount", "-t", "tmpfs", "-o", "mode=0775,uid=%d,gid=%d" % self.www, "tmpfs"]),
                  (self.path("shared"), ["mount", "--bind", self.outside + "/data"]),
                  (self.path("conf.php"), ["mount", "--bind", self.outside + "/config.php"])]
        T.build(self.root, [("mnt", "d", 0o755) + self.www, ("shared", "d", 0o755) + self.www,
                            ("conf.php", "f", 0o644) + self.www])
        for point, cmd in mounts:
            subprocess.run(cmd + [point], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", point])
        T.build(self.path("mnt"), [("inner.php", "f", 0o644) + self.www, ("dir", "d", 0o775) + self.www])
        inner = T.state(self.path("mnt"))
        K.lock_down(self.root, self.user)
        self.assertEqual(T.state(self.path("mnt")), inner)
        self.assert_outside_unchanged()
        self.assertEqual(T.owner_mode(self.path("a/file.txt")), (self.uid, self.www[1], 0o640))

    def test_site_folder_on_an_overlay(self):
        # Each file of an overlay reports the device of the layer it comes from; all are the site's.
        T.overlay(self.root, [("", "d", 0o755), ("index.php", "f", 0o644), ("img", "d", 0o775),
                              ("img/a.jpg", "f", 0o664)], self.www, self)
        T.build(self.root, [("new.html", "f", 0o664)], self.www)
        self.assertNotEqual(os.stat(self.path("index.php")).st_dev, os.stat(self.root).st_dev)
        K.lock_down(self.root, self.user)
        site = (self.uid, self.www[1])
        for rel, mode in (("", 0o710), ("index.php", 0o600), ("img", 0o710), ("img/a.jpg", 0o640),
                          ("new.html", 0o640)):
            with self.subTest(rel=rel):
                self.assertEqual(T.owner_mode(self.path(rel)), site + (mode,))

    def test_folder_swapped_for_a_link_during_the_walk(self):
        # The site keeps swapping a folder of its own and a link to another website's folder
        # of the same shape while the lock-down walks; a walk that reached anything by path
        # would sooner or later go through the link.
        T.build(self.path("swap"), [("", "d", 0o755) + self.www, ("config.php", "f", 0o644) + self.www,
                                    ("data", "d", 0o775) + self.www, ("data/db.sqlite", "f", 0o664) + self.www])
        os.symlink(self.outside, self.path("swap-link"))
        stop = threading.Event()

        def swapper():
            a, b, tmp = self.path("swap"), self.path("swap-link"), self.path("swap-tmp")
            while not stop.is_set():
                os.rename(a, tmp)
                os.rename(b, a)
                os.rename(a, b)
                os.rename(tmp, a)

        t = threading.Thread(target=swapper)
        t.start()
        try:
            deadline = time.time() + 1.5
            while time.time() < deadline:
                K.lock_down(self.root, self.user)
                K.lock_down(self.root, "www", only_owned_by=self.user)
        finally:
            stop.set()
            t.join()
        self.assert_outside_unchanged()

    def test_site_folder_given_with_trailing_slashes_is_not_followed(self):
        # "site/" follows a link named site; none of the walks may.
        C.ensure_dirs()
        self.addCleanup(subprocess.run, ["rm", "-f", K.snap_path(self.sid)])
        link = self.root + "-link"
        os.symlink(self.outside, link)
        self.addCleanup(os.unlink, link)
        for given in (link + "/", link + "//", link + "/."):
            with self.subTest(path=given):
                K.lock_down(given, self.user)
                K.lock_down(given, "www", only_owned_by=self.user)
                K.snapshot_perms(self.sid, given)
                K.restore_perms(self.sid, given, self.user)
                self.assert_outside_unchanged()
        K.snapshot_perms(self.sid, self.root + "/")
        with gzip.open(K.snap_path(self.sid), "rt") as f:
            paths = [line.rstrip("\n").split("\t", 3)[3] for line in f]
        self.assertEqual(paths, [self.root + "/", self.root + "/a", self.root + "/a/file.txt"])

    def test_multi_link_entries_keep_owner_and_mode(self):
        other = "pf_%d" % (self.sid + 1)
        other_uid = accounts.add_user(other, self)
        T.build(self.root, [
            ("www.php", "h", None, None, None, self.outside + "/config.php"),
            ("www-dir", "d", 0o755) + self.www,
            ("www-dir/db.sqlite", "h", None, None, None, self.outside + "/data/db.sqlite"),
            ("mine.txt", "f", 0o666, self.uid, self.uid),
            ("mine-too.txt", "h", None, None, None, self.path("mine.txt")),
            ("other.txt", "f", 0o666, other_uid, other_uid),
            ("other-too.txt", "h", None, None, None, self.path("other.txt")),
        ])
        for user, only in ((self.user, None), ("www", self.user), (self.user, other)):
            with self.subTest(user=user, only_owned_by=only):
                K.lock_down(self.root, user, only_owned_by=only)
                self.assert_outside_unchanged()
                self.assertEqual(T.owner_mode(self.path("mine.txt")), (self.uid, self.uid, 0o666))
                self.assertEqual(T.owner_mode(self.path("other.txt")), (other_uid, other_uid, 0o666))

    def test_multi_link_file_is_not_touched_at_all(self):
        """Handed over and back, another website's file linked in here would keep its owner and
        mode but show a change: its status change time must not move."""
        T.build(self.root, [("www.php", "h", None, None, None, self.outside + "/config.php")])
        before = os.stat(self.outside + "/config.php").st_ctime_ns
        time.sleep(0.02)  # file times on tmpfs move in clock ticks
        K.lock_down(self.root, self.user)
        self.assertEqual(os.stat(self.outside + "/config.php").st_ctime_ns, before)

    def test_folder_above_a_deep_chain_moved_during_the_walk(self):
        other = self.outside + "-other"
        self.addCleanup(subprocess.run, ["rm", "-rf", other])
        moving = T.chain_and_mover(self.root, other, self.www)
        before = T.state(other)
        with moving():
            for _ in range(30):
                try:
                    K.lock_down(self.root, self.user)
                except Exception:
                    pass  # what the walk could not reach safely is reported; nothing else counts here
        self.assertEqual(T.state(other), before)

    def test_hard_link_made_while_the_owner_changes(self):
        # The web server's user follows the walk and links each file into another website's
        # folder the moment the file before it has been handed over, aiming between the walk's
        # look at the link count and its owner change.
        names = ["f%05d.txt" % i for i in range(4000)]
        linked = []
        for round in range(10):  # a busy machine may let the walk finish before the racer starts
            T.build(self.root, [(n, "f", 0o666) + self.www for n in names])
            self.race(os.listdir(self.root))
            linked = [n for n in os.listdir(self.outside) if n.startswith("f")]
            if linked:
                break
        self.assertTrue(linked)
        for n in linked:
            with self.subTest(name=n):
                self.assertEqual(T.owner_mode(os.path.join(self.outside, n)), self.www + (0o666,))

    def test_link_made_after_the_walk_read_the_link_count(self):
        # www may link a file it can read and write; once the walk has read the link count, it
        # links the site user's file into another website's folder. The file is now that
        # website's too: it keeps its owner and mode.
        www_gid = self.www[1]
        cases = [  # name, owner, group, mode: www reaches it through its group, or as anyone
            ("shared.txt", self.uid, www_gid, 0o660),
            ("open.txt", self.uid, self.uid, 0o666),
        ]
        for name, uid, gid, mode in cases:
            with self.subTest(name=name):
                T.build(self.root, [(name, "f", mode, uid, gid)])
                victim = os.path.join(self.outside, name)
                P.paused(lambda: K.lock_down(self.root, self.user), name, P.MET,
                         lambda: accounts.run_as("www", ["ln", self.path(name), victim]))
                self.assertEqual(os.stat(victim).st_nlink, 2)
                self.assertEqual(T.owner_mode(victim), (uid, gid, mode))

    def test_link_landing_after_the_two_immediate_looks(self):
        # The kernel checks whether www may link a file before it makes the link, so a link
        # checked while www still owned the file can land after the walk's two looks that follow
        # the hand-over. On a website with fewer entries than the walk keeps waiting for another
        # look, only the walk's last look finds it. Root lands the link at that moment here, as
        # no user could do it on demand.
        T.build(self.root, [("page.txt", "f", 0o664) + self.www])
        victim = self.outside + "/page.txt"
        P.paused(lambda: K.lock_down(self.root, self.user), "page.txt", P.WAITING,
                 lambda: os.link(self.path("page.txt"), victim))
        self.assertEqual(T.owner_mode(victim), self.www + (0o664,))

    def race(self, order):
        stop = self.root + ".stop"
        self.addCleanup(lambda: os.path.exists(stop) and os.unlink(stop))
        ready_r, ready_w = os.pipe()
        pid = accounts.start_as("www", lambda: race_as_www(self.root, order, self.outside, stop, ready_w))
        os.close(ready_w)
        os.read(ready_r, 1)
        os.close(ready_r)
        try:
            deadline = time.time() + 20
            while os.waitpid(pid, os.WNOHANG) == (0, 0) and time.time() < deadline:
                K.lock_down(self.root, self.user)
        finally:
            open(stop, "w").close()
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
            os.unlink(stop)


# What WordPress does with an upload: a new folder with its parent's mode, then the file with
# that mode less the execute bits (0710 gives 0600).
UPLOAD = """<?php
$up = __DIR__ . '/uploads';
$dir = $up . '/2026';
mkdir($dir);
chmod($dir, fileperms($up) & 07777);
foreach (['photo.jpg' => 'jpeg bytes', 'shell.php' => '<?php echo "ran";'] as $name => $data) {
    file_put_contents("$dir/$name", $data);
    chmod("$dir/$name", fileperms($dir) & 0666);
}
echo 'made';
"""


class UploadsOnTheRealPool(unittest.TestCase):
    """An isolated website's PHP makes an upload folder, an image and a PHP file; after the minute
    pass nginx serves the image and the PHP file stays the site user's alone."""
    SID, NAME = 9130, "uploads.example"

    @classmethod
    def setUpClass(cls):
        E.install()

    @classmethod
    def tearDownClass(cls):
        E.uninstall()

    def test_minute_pass_lets_nginx_serve_new_uploads(self):
        site = E.website(self, self.SID, self.NAME, extra=[("upload.php", "f", 0o644) + T.www() + (UPLOAD,)])
        rec = E.isolated(self, site)
        aapanel.list_sites([site.row()])
        (uid, gid), www = T.ids(rec["user"]), T.ids("www")
        self.assertEqual(server.get(self.NAME, "/upload.php"), (200, "made"))
        folder = site.root + "/uploads/2026"
        self.assertEqual(T.owner_mode(folder), (uid, gid, 0o710))
        self.assertEqual(T.owner_mode(folder + "/photo.jpg"), (uid, gid, 0o600))
        self.assertEqual(server.get(self.NAME, "/uploads/2026/photo.jpg")[0], 403)

        lines = []
        K.reconcile({"sites": {str(self.SID): rec}}, lines.append)
        self.assertEqual(lines, [])
        self.assertEqual(server.get(self.NAME, "/uploads/2026/photo.jpg"), (200, "jpeg bytes"))
        self.assertEqual(T.owner_mode(folder), (uid, www[1], 0o710))
        self.assertEqual(T.owner_mode(folder + "/shell.php"), (uid, www[1], 0o600))
        self.assertFalse(accounts.can_read("www", folder + "/shell.php"))
        self.assertTrue(accounts.can_read("www", folder + "/photo.jpg"))


def race_as_www(site, order, outside, stop, ready):
    """As the web server's user, link each site file into another website's folder right after
    the walk has handed over the one before it (`order` is the walk's order)."""
    www = os.getuid()
    os.write(ready, b"x")
    for prev, name in zip([None] + order, order):
        while prev and not os.path.exists(stop):
            st = os.lstat(os.path.join(site, prev))
            if st.st_uid != www or st.st_nlink > 1:
                break
        if os.path.exists(stop):
            return
        try:
            os.link(os.path.join(site, name), os.path.join(outside, name))
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
