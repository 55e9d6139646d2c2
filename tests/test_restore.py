import gzip
import os
import stat
import subprocess
import unittest

import support  # noqa: F401
from support import accounts
from support import doubles as D
from support import site_tree as T
from support.website import SiteTestCase
import pf_common as C
import pf_core as K


class RestoreBase(SiteTestCase):
    offset = 20
    label = "restore"

    def setUp(self):
        C.ensure_dirs()
        super().setUp()
        self.snap = K.snap_path(self.sid)
        self.addCleanup(subprocess.run, ["rm", "-f", self.snap])

    def write_snapshot(self, lines, raw=None):
        with gzip.open(self.snap, "wb") as f:
            f.write(raw if raw is not None else b"".join(os.fsencode(l) + b"\n" for l in lines))

    def line(self, rel, mode, uid, gid):
        return "%s\t%d\t%d\t%s" % (mode, uid, gid, self.path(rel))


class RoundTrip(RestoreBase):
    def build_site(self):
        www, root = self.www, (0, 0)
        other = accounts.add_user("pf_%d" % (self.sid + 1), self)
        T.build(self.root, [
            ("", "d", 0o755) + www,
            ("index.php", "f", 0o644) + www,
            ("style.css", "f", 0o664) + www,
            ("bin", "d", 0o755) + www,
            ("bin/tool", "f", 0o4755) + www,
            ("bin/group-tool", "f", 0o2755) + www,
            ("shared", "d", 0o2775) + www,
            ("shared/upload.jpg", "f", 0o666) + www,
            ("tmp", "d", 0o1777) + www,
            ("odd", "d", 0o7777) + www,
            ("none", "f", 0o000) + www,
            ("rootdir", "d", 0o700) + root,
            ("rootdir/setuid", "f", 0o4755) + root,
            ("others.txt", "f", 0o640, other, other),
            ("link", "l", None, www[0], www[1], "index.php"),
            ("pipe", "p", 0o660) + www,
            ("with\ttab.php", "f", 0o644) + www,
            (b"bytes\xff.php", "f", 0o600) + www,
            ("hard-a", "f", 0o644) + www,
            ("hard-b", "h", None, None, None, self.path("hard-a")),
        ])

    def assert_round_trip(self):
        """snapshot, lock-down and restore give back every owner and mode."""
        before = T.state(self.root)
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        self.assertNotEqual(T.state(self.root), before)
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.root), before)

    def test_snapshot_lock_down_restore_gives_everything_back(self):
        self.build_site()
        self.assert_round_trip()

    def test_entries_made_while_isolated(self):
        self.build_site()
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        site = (self.uid, self.www[1])
        T.build(self.root, [
            ("new.php", "f", 0o600) + site,
            ("cache", "d", 0o700) + site,
            ("cache/item", "f", 0o4700) + site,
            ("new-link", "l", None, site[0], site[1], "new.php"),
            ("line\nfeed", "f", 0o600) + site,
        ])
        link_mode = os.lstat(self.path("new-link")).st_mode
        K.restore_perms(self.sid, self.root, self.user)
        for rel, mode in (("new.php", 0o600), ("cache", 0o700), ("cache/item", 0o600), ("line\nfeed", 0o600)):
            with self.subTest(path=rel):
                self.assertEqual(T.owner_mode(self.path(rel)), self.www + (mode,))
        self.assertEqual(T.owner_mode(self.path("new-link"))[:2], self.www)
        self.assertEqual(os.lstat(self.path("new-link")).st_mode, link_mode)

    def test_folder_renamed_while_isolated(self):
        # The website's folder gets another name while it is isolated: its snapshot's lines still
        # name the old one, and the restore puts them back at the new place. A file the site user
        # owned before keeps its recorded mode as it goes to the web server, as every listed
        # entry does; one made while isolated gets the mode of a new entry.
        self.build_site()
        T.build(self.root, [("mine.txt", "f", 0o666, self.uid, self.uid)])
        before = T.state(self.root)
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        T.build(self.root, [("new.txt", "f", 0o666, self.uid, self.www[1])])
        moved = self.root + "-v2"
        self.addCleanup(subprocess.run, ["rm", "-rf", moved])
        os.rename(self.root, moved)
        self.assertIsNone(K.restore_perms(self.sid, moved, self.user, recorded=self.root))
        old, new = os.fsencode(self.root), os.fsencode(moved)
        want = {new + p[len(old):]: v for p, v in before.items()}
        want[new + b"/mine.txt"] = self.www + (0o666, stat.S_IFREG)
        want[new + b"/new.txt"] = self.www + (0o644, stat.S_IFREG)
        self.assertEqual(T.state(moved), want)

    def test_deep_chain(self):
        # Deeper than the folders the restore keeps open: coming back up reaches them again.
        www = self.www
        T.build(self.root, [("", "d", 0o755) + www, ("top.txt", "f", 0o664) + www])
        fd = os.open(self.root, os.O_RDONLY)
        for i in range(400):
            for name, mode in (("a.txt", 0o664), ("d", 0o775), ("z.php", 0o644)):
                if name == "d":
                    os.mkdir(name, mode, dir_fd=fd)
                else:
                    os.close(os.open(name, os.O_CREAT | os.O_WRONLY, mode, dir_fd=fd))
                os.chown(name, *www, dir_fd=fd)
                os.chmod(name, mode, dir_fd=fd)
            fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
            os.close(old)
        os.close(fd)
        self.assert_round_trip()

    def test_wide_tree_spread_over_the_cores(self):
        # Enough folders and lines for every worker to take subtrees and batches of lines.
        www = self.www
        entries = [("", "d", 0o755) + www]
        for a in range(12):
            entries.append(("p%d" % a, "d", 0o2775) + www)
            for b in range(8):
                folder = "p%d/q%d" % (a, b)
                entries.append((folder, "d", 0o755) + www)
                entries += [("%s/f%d%s" % (folder, c, ".php" if c % 3 else ".css"), "f", 0o664) + www
                            for c in range(20)]
        T.build(self.root, entries)
        before = T.state(self.root)
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        site = (self.uid, www[1])
        for rel, kind, mode, _, _ in entries:
            want = (mode & 0o2000 | 0o710) if kind == "d" else 0o640 if rel.endswith(".css") else 0o600
            self.assertEqual(T.owner_mode(self.path(rel)), site + (want,), rel)
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.root), before)

    def test_snapshot_written_by_find_reads_the_same(self):
        self.build_site()
        before = T.state(self.root)
        find = subprocess.Popen(["find", self.root, "-xdev", "!", "-path", "*[\n\r]*", "-printf",
                                 r"%m\t%U\t%G\t%p\n"], stdout=subprocess.PIPE)
        self.write_snapshot(None, raw=find.communicate()[0])
        K.lock_down(self.root, self.user)
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.root), before)


class Lines(RestoreBase):
    offset = 23

    def setUp(self):
        super().setUp()
        site = (self.uid, self.uid)
        T.build(self.root, [("", "d", 0o700) + site, ("a\tb", "f", 0o600) + site, ("c", "f", 0o600) + site,
                            ("d", "f", 0o600) + site])

    def test_line_rules(self):
        w = self.www
        text = ("\t".join(["755", str(w[0]), str(w[1]), self.root]) + "\r\n" +
                self.line("a\tb", "640", *w) + "\r" +
                "644\t%d\t%d\n\n" % w +             # three fields, then an empty line
                self.line("c", "0o604", *w) + "\n" +  # int(x, 8) takes the prefix
                "x\tx\tx\t" + self.path("gone") + "\n")  # a missing path converts nothing
        self.write_snapshot(None, raw=text.encode())
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.owner_mode(self.root), w + (0o755,))
        self.assertEqual(T.owner_mode(self.path("a\tb")), w + (0o640,))
        self.assertEqual(T.owner_mode(self.path("c")), w + (0o604,))
        self.assertEqual(T.owner_mode(self.path("d")), w + (0o600,))  # not listed: handed back, still private

    def test_mode_is_set_again_after_the_owner_change(self):
        # The owner change clears set-user-ID, even when the mode already matches the line.
        T.build(self.root, [("tool", "f", 0o4755, self.uid, self.www[1])])
        self.write_snapshot([self.line("tool", "4755", *self.www)])
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.owner_mode(self.path("tool")), self.www + (0o4755,))

    def test_bad_number_ends_the_restore(self):
        uid, gid = str(self.www[0]), str(self.www[1])
        site = (self.uid, self.uid)
        # A bad mode comes after the owner change; a bad owner before it.
        for fields, error, owner in ((("640", "x", gid), ValueError, site), (("9", uid, gid), ValueError, self.www),
                                     (("640", uid, "99999999999"), OverflowError, site)):
            with self.subTest(fields=fields):
                os.lchown(self.path("c"), *site)
                self.write_snapshot(["\t".join(fields + (self.path("c"),))])
                with self.assertRaises(error):
                    K.restore_perms(self.sid, self.root, self.user)
                self.assertEqual(T.owner_mode(self.path("d"))[:2], site)  # second pass not run
                self.assertEqual(T.owner_mode(self.path("c"))[:2], owner)

    def test_bad_number_after_many_lines(self):
        # Every line before the bad one is put back, none after it, however the lines are shared out.
        site = (self.uid, self.uid)
        names = ["n%04d" % i for i in range(3000)]
        T.build(self.root, [(n, "f", 0o600) + site for n in names])
        lines = [self.line(n, "640", *self.www) for n in names]
        lines[1700] = "\t".join(("640", "1x", str(self.www[1]), self.path(names[1700])))
        self.write_snapshot(lines)
        with self.assertRaises(ValueError):
            K.restore_perms(self.sid, self.root, self.user)
        for i, n in enumerate(names):
            self.assertEqual(T.owner_mode(self.path(n)), self.www + (0o640,) if i < 1700 else site + (0o600,), n)

    def test_snapshot_cut_short(self):
        lines = [self.line("c", "640", *self.www)] + [self.line("x%06d" % i, "640", 0, 0) for i in range(40000)] + \
                [self.line("d", "640", *self.www)]
        self.write_snapshot(lines)
        with open(self.snap, "rb") as f:
            data = f.read()
        with open(self.snap, "wb") as f:
            f.write(data[:len(data) // 2])
        with self.assertRaises(OSError) as cm:
            K.restore_perms(self.sid, self.root, self.user)
        self.assertIn("ends early", str(cm.exception))
        self.assertEqual(T.owner_mode(self.path("c")), self.www + (0o640,))
        self.assertEqual(T.owner_mode(self.path("d")), (self.uid, self.uid, 0o600))

    def test_damaged_member_after_whole_lines(self):
        # The last line read before the damage is applied too.
        good = gzip.compress((self.line("c", "640", *self.www) + "\n").encode())
        bad = gzip.compress((self.line("d", "640", *self.www) + "\n").encode())
        for name, tail in (("ends early", bad[:len(bad) // 2]), ("damaged", bad[:10] + b"\xff" * 20)):
            with self.subTest(name):
                os.lchown(self.path("c"), self.uid, self.uid)
                os.chmod(self.path("c"), 0o600)
                with open(self.snap, "wb") as f:
                    f.write(good + tail)
                with self.assertRaises(OSError):
                    K.restore_perms(self.sid, self.root, self.user)
                self.assertEqual(T.owner_mode(self.path("c")), self.www + (0o640,))
                self.assertEqual(T.owner_mode(self.path("d")), (self.uid, self.uid, 0o600))

    def test_not_gzip(self):
        with open(self.snap, "wb") as f:
            f.write(b"755\t0\t0\t/www\n")
        with self.assertRaises(OSError):
            K.restore_perms(self.sid, self.root, self.user)


class WithoutSecondPass(RestoreBase):
    offset = 26

    def test_no_snapshot_hands_everything_back(self):
        site = (self.uid, self.uid)
        T.build(self.root, [("", "d", 0o700) + site, ("f", "f", 0o600) + site, ("d", "d", 0o700) + site,
                            ("l", "l", None, site[0], site[1], "f"), ("r", "f", 0o600, 0, 0)])
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.owner_mode(self.root), self.www + (0o700,))
        self.assertEqual(T.owner_mode(self.path("f")), self.www + (0o600,))
        self.assertEqual(T.owner_mode(self.path("d")), self.www + (0o700,))
        self.assertEqual(T.owner_mode(self.path("l"))[:2], self.www)
        self.assertEqual(T.owner_mode(self.path("r")), (0, 0, 0o600))

    def test_missing_user_web_user_or_folder_runs_the_first_pass_only(self):
        site = (self.uid, self.uid)
        saved = C.WEB_USER
        self.addCleanup(setattr, C, "WEB_USER", saved)
        orphan = (61234, 61234)  # what a removed site user's files are owned by
        for case in ("user", "web", "not a folder"):
            with self.subTest(case=case):
                T.build(self.root, [("", "d", 0o700) + site, ("f", "f", 0o600) + (orphan if case == "user" else site),
                                    ("g", "f", 0o600) + site])
                self.write_snapshot([self.line("f", "640", 0, 0)])
                user, path = self.user, self.root
                if case == "user":
                    user = "pf_no_such_user"
                elif case == "web":
                    C.WEB_USER = "no_such_web_user"
                else:
                    path = self.path("g")
                K.restore_perms(self.sid, path, user)
                C.WEB_USER = saved
                self.assertEqual(T.owner_mode(self.path("g")), site + (0o600,))
                if case != "not a folder":
                    self.assertEqual(T.owner_mode(self.path("f")), (0, 0, 0o640))


class NewEntries(RestoreBase):
    """What the site user made while isolated goes to the web server no wider than it was."""
    offset = 32

    # (path, kind, mode the site user left, mode after the restore)
    CASES = [
        ("f600", "f", 0o600, 0o600),
        ("f640", "f", 0o640, 0o640),
        ("f644", "f", 0o644, 0o644),
        ("f400", "f", 0o400, 0o600),
        ("f666", "f", 0o666, 0o644),
        ("f755", "f", 0o755, 0o644),
        ("f4755", "f", 0o4755, 0o644),
        ("f2750", "f", 0o2750, 0o640),
        ("d700", "d", 0o700, 0o700),
        ("d710", "d", 0o710, 0o710),
        ("d755", "d", 0o755, 0o755),
        ("d500", "d", 0o500, 0o700),
        ("d2770", "d", 0o2770, 0o750),
        ("d1777", "d", 0o1777, 0o755),
        ("fifo666", "p", 0o666, 0o644),
    ]

    def isolated_site(self, snapshot):
        """A website of the web server's files, locked down, with or without its snapshot."""
        subprocess.run(["rm", "-rf", self.root])
        T.build(self.root, [("", "d", 0o755) + self.www, ("index.php", "f", 0o644) + self.www])
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        if not snapshot:
            os.unlink(self.snap)

    def test_private_file_stays_closed_to_other_users(self):
        other = accounts.add_user("pf_%d" % (self.sid + 1), self)
        for snapshot in (True, False):
            with self.subTest(snapshot=snapshot):
                self.isolated_site(snapshot)
                # The site's PHP keeps a dump for itself, as the site user.
                made = accounts.run_as((self.uid, self.uid), "umask 077; mkdir private; echo secret > private/dump.sql",
                                      check=False, cwd=self.root)
                self.assertEqual(made.returncode, 0)
                K.restore_perms(self.sid, self.root, self.user)
                dump = self.path("private/dump.sql")
                # Another isolated customer on the machine cannot read it; the web server can, and write it.
                self.assertNotIn("secret", accounts.run_as((other, other), ["cat", dump], check=False).stdout)
                self.assertEqual(accounts.run_as(self.www, "cat dump.sql; echo more >> dump.sql", check=False,
                                                 cwd=self.path("private")).stdout, "secret\n")
                with open(dump, "rb") as f:
                    self.assertEqual(f.read(), b"secret\nmore\n")
                self.assertEqual(T.owner_mode(self.path("private")), self.www + (0o700,))
                self.assertEqual(T.owner_mode(dump), self.www + (0o600,))

    def test_modes(self):
        site = (self.uid, self.uid)
        for snapshot in (True, False):
            with self.subTest(snapshot=snapshot):
                self.isolated_site(snapshot)
                T.build(self.root, [(rel, kind, mode) + site for rel, kind, mode, _ in self.CASES])
                K.restore_perms(self.sid, self.root, self.user)
                for rel, kind, mode, want in self.CASES:
                    with self.subTest(path=rel, mode=oct(mode)):
                        self.assertEqual(T.owner_mode(self.path(rel)), self.www + (want,))


class Attacks(RestoreBase):
    """What the site user changed while isolated never turns a snapshot line against others."""
    offset = 29

    def setUp(self):
        super().setUp()
        self.outside, self.before = self.make_outside(0o600, 0o700)
        site = (self.uid, self.www[1])
        T.build(self.root, [("", "d", 0o710) + site])

    def test_folder_above_a_deep_chain_moved_during_the_restore(self):
        other = self.outside + "-other"
        self.addCleanup(subprocess.run, ["rm", "-rf", other])
        # Files the site's PHP left in another website's world-writable folder: the site user's.
        moving = T.chain_and_mover(self.root, other, self.www, others_owner=(self.uid, self.uid))
        K.snapshot_perms(self.sid, self.root)
        before = T.state(other)
        with moving():
            for _ in range(30):
                try:
                    K.restore_perms(self.sid, self.root, self.user)
                except Exception:
                    pass
        self.assertEqual(T.state(other), before)

    def test_line_that_climbs_out_of_the_folder(self):
        # A file the site's PHP left in another website's folder is the site user's; a line
        # whose path goes up out of the site folder must not reach it.
        T.build(self.outside, [("left.php", "f", 0o600, self.uid, self.uid)])
        before = T.state(self.outside)
        climb = "../" + os.path.basename(self.outside) + "/left.php"
        self.write_snapshot([self.line(climb, "4777", *self.www), self.line("", "755", *self.www)])
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.outside), before)
        self.assertEqual(T.owner_mode(self.root), self.www + (0o755,))

    def test_replaced_entries(self):
        site = (self.uid, self.www[1])
        T.build(self.root, [
            ("data", "l", None, site[0], site[1], self.outside + "/data"),  # folder swapped for a link
            ("config.php", "h", None, None, None, self.outside + "/config.php"),  # hard link to another site
            ("su", "f", 0o700) + site,          # was a root set-user-ID file
            ("gone-dir", "f", 0o700) + site,    # was a folder
            ("was-file", "l", None, site[0], site[1], "su"),
        ])
        self.write_snapshot([
            self.line("", "755", *self.www),
            self.line("data", "2777", *self.www),
            self.line("data/db.sqlite", "666", *self.www),
            self.line("config.php", "666", *self.www),
            self.line("su", "4755", 0, 0),
            self.line("gone-dir", "2775", *self.www),
            self.line("gone-dir/x", "644", *self.www),
            self.line("was-file", "644", 0, 0),
        ])
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.outside), self.before)
        self.assertEqual(T.owner_mode(self.path("su")), (0, 0, 0o755))  # owner back, no set-user-ID
        self.assertEqual(T.owner_mode(self.path("gone-dir")), self.www + (0o700,))  # line not applied
        self.assertEqual(T.owner_mode(self.path("was-file"))[:2], self.www)  # line not applied; handed back

    def test_names_swapped_after_the_lock_down(self):
        # The site user swaps the names of root's key and a page it was handed: the page's line
        # must not give root's key to the web server for every site to read.
        T.build(self.root, [("", "d", 0o755) + self.www, ("readme.txt", "f", 0o644) + self.www,
                            ("secret.key", "f", 0o600, 0, 0), ("conf", "d", 0o700, 0, 0),
                            ("conf/db.php", "f", 0o600, 0, 0), ("pub", "d", 0o755) + self.www])
        K.snapshot_perms(self.sid, self.root)
        K.lock_down(self.root, self.user)
        key = os.lstat(self.path("secret.key")).st_ino
        for a, b in (("readme.txt", "secret.key"), ("pub", "conf")):
            os.rename(self.path(a), self.path("tmp"))
            os.rename(self.path(b), self.path(a))
            os.rename(self.path("tmp"), self.path(b))
        K.restore_perms(self.sid, self.root, self.user)
        st = os.lstat(self.path("readme.txt"))
        self.assertEqual((st.st_ino,) + T.owner_mode(self.path("readme.txt")), (key, 0, 0, 0o600))
        self.assertEqual(T.owner_mode(self.path("pub")), (0, 0, 0o700))
        self.assertEqual(T.owner_mode(self.path("pub/db.php")), (0, 0, 0o600))
        # The site user's own entries took the lines of the names they now have.
        self.assertEqual(T.owner_mode(self.path("secret.key")), (0, 0, 0o600))
        self.assertEqual(T.owner_mode(self.path("conf")), (0, 0, 0o700))
        self.assertEqual(T.state(self.outside), self.before)

    def test_folder_bind_mounted_from_the_same_file_system(self):
        # Root shares another website's folder into this one by a bind mount: same device number,
        # but neither the mount point nor anything below it is the site's.
        T.build(self.root, [("", "d", 0o755) + self.www, ("page.txt", "f", 0o644) + self.www,
                            ("uploads", "d", 0o755) + self.www])
        T.build(self.outside, [("data/root.key", "f", 0o600, 0, 0), ("data/mine.txt", "f", 0o600, self.uid, self.uid)])
        self.before = T.state(self.outside)
        subprocess.run(["mount", "--bind", self.outside + "/data", self.path("uploads")], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("uploads")])
        K.snapshot_perms(self.sid, self.root)
        with gzip.open(self.snap, "rt") as f:
            listed = [line.rstrip("\n").split("\t", 3)[3] for line in f]
        self.assertEqual(sorted(listed), sorted([self.root, self.path("page.txt")]))
        K.lock_down(self.root, self.user)
        self.assertEqual(T.state(self.outside), self.before)
        self.assertEqual(T.owner_mode(self.path("page.txt")), (self.uid, self.www[1], 0o640))
        # Lines for the mount point and below it, as a snapshot taken before the mount has.
        with gzip.open(self.snap, "ab") as f:
            for rel in ("uploads", "uploads/mine.txt"):
                f.write(os.fsencode(self.line(rel, "666", *self.www)) + b"\n")
        K.restore_perms(self.sid, self.root, self.user)
        self.assertEqual(T.state(self.outside), self.before)
        self.assertEqual(T.owner_mode(self.path("page.txt")), self.www + (0o644,))

    def test_site_user_gone(self):
        # With the site user removed, only entries whose owner has no account are put back.
        orphan = (61235, 61235)
        T.build(self.root, [("mine.txt", "f", 0o600) + orphan, ("root.txt", "f", 0o600, 0, 0),
                            ("www.txt", "f", 0o600) + self.www])
        self.write_snapshot([self.line(n, "644", *self.www) for n in ("mine.txt", "root.txt", "www.txt")])
        K.restore_perms(self.sid, self.root, "pf_no_such_user")
        self.assertEqual(T.owner_mode(self.path("mine.txt")), self.www + (0o644,))
        self.assertEqual(T.owner_mode(self.path("root.txt")), (0, 0, 0o600))
        self.assertEqual(T.owner_mode(self.path("www.txt")), self.www + (0o600,))

    def test_site_user_gone_and_the_name_service_failing(self):
        # A look-up that fails tells nothing of an owner: neither root's file nor one of an owner
        # without an account is handed to the web server, nor a later line of the same owner, and
        # the restore says it could not put them back, its snapshot kept for another try.
        orphan = (61235, 61235)
        T.build(self.root, [("root.txt", "f", 0o600, 0, 0), ("mine.txt", "f", 0o600) + orphan,
                            ("also-mine.txt", "f", 0o600) + orphan])
        self.write_snapshot([self.line(n, "644", *self.www) for n in ("root.txt", "mine.txt", "also-mine.txt")])
        before = T.state(self.root)
        # The restore's own questions answered as with the site user gone: only its walk asks the
        # failing service.
        answers = {C.WEB_USER: self.www[0]}
        with accounts.user_database_failing():
            with self.assertRaises(IsADirectoryError):
                C.uid_of("root")
            with D.patched(C, "uid_of", answers.get):
                with self.assertRaises(RuntimeError) as failed:
                    K.restore_perms(self.sid, self.root, "pf_no_such_user")
        self.assertEqual(T.state(self.root), before)
        self.assertEqual(str(failed.exception),
                         "the restore could not put back 3 entries recorded in the permission snapshot of %s;"
                         " the first: %s/root.txt (Is a directory)" % (self.root, self.root))
        self.assertTrue(os.path.exists(self.snap))


if __name__ == "__main__":
    unittest.main()
