import errno
import gzip
import os
import stat
import subprocess
import sys
import unittest
import zlib

import support
from support import site_tree as T
from support.accounts import as_user, can_read
import pf_common as C
import pf_core as K

FIND_FORMAT = r"%m\t%U\t%G\t%p\n"


def find_snapshot(path):
    """The lines find itself prints for the snapshot, as bytes."""
    out = subprocess.run(["find", path, "-xdev", "!", "-path", "*[\n\r]*", "-printf", FIND_FORMAT],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return out.splitlines(keepends=True)


def read_snapshot(site_id):
    with gzip.open(K.snap_path(site_id)) as f:
        return f.read().splitlines(keepends=True)


def build_large_tree(root, folders=40, files=500):
    """About 20,000 entries: a snapshot of several megabytes, compressed in many pieces."""
    os.mkdir(root)
    for d in range(folders):
        sub = "%s/package-%03d/src/Component" % (root, d)
        os.makedirs(sub)
        for f in range(files):
            path = "%s/GeneratedClassNumber%05d.php" % (sub, f)
            open(path, "w").close()
            os.chmod(path, 0o600 + (f % 8) * 0o10)


class Snapshot(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        self.root = T.WWWROOT + "/snap.example"
        self.sid = T.site_id(0)

    def tearDown(self):
        subprocess.run(["umount", "-l", self.root + "/mnt"], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.root])

    def build_varied_tree(self):
        www = C.uid_of("www"), C.gid_of("www")
        T.build(self.root, [
            ("", "d", 0o755) + www,
            ("index.php", "f", 0o644) + www,
            ("empty", "f", 0o000, 0, 0),
            ("setid", "d", 0o2775) + www,
            ("setid/tool", "f", 0o4755) + www,
            ("tmp", "d", 0o1777, 0, 0),
            ("link", "l", None, www[0], www[1], "/etc/passwd"),
            ("fifo", "p", 0o620) + www,
            ("tab\tname", "f", 0o640) + www,
            (b"bytes\xff\xfe", "f", 0o600) + www,
            ("line\nfeed", "d", 0o755) + www,
            ("line\nfeed/inner", "f", 0o644) + www,
            ("carriage\rreturn", "f", 0o644) + www,
            ("mnt", "d", 0o755) + www,
        ])
        deep = self.root + "/deep"
        os.mkdir(deep)
        for _ in range(300):  # deeper than the walk keeps descriptors open for
            deep += "/d"
            os.mkdir(deep)
        open(deep + "/bottom", "w").close()
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.root + "/mnt"], check=True)
        open(self.root + "/mnt/on-other-fs", "w").close()

    def test_lines_are_what_find_prints(self):
        self.build_varied_tree()
        for given in (self.root, self.root + "/"):
            with self.subTest(path=given):
                K.snapshot_perms(self.sid, given)
                mine = read_snapshot(self.sid)
                # find -xdev still lists a mount point; the snapshot leaves it out.
                mnt = os.path.join(given, "mnt").encode() + b"\n"
                self.assertEqual(sorted(mine), sorted(l for l in find_snapshot(given) if not l.endswith(b"\t" + mnt)))
                self.assertEqual(mine[0], b"755\t%d\t%d\t%s\n" % (C.uid_of("www"), C.gid_of("www"), given.encode()))
                self.assertEqual(stat.S_IMODE(os.stat(K.snap_path(self.sid)).st_mode), 0o600)
        text = b"".join(mine)
        for line in (b"0\t0\t0\t", b"2775\t", b"4755\t", b"1777\t0\t0\t", b"777\t", b"tab\tname\n"):
            self.assertIn(line, text)
        self.assertNotIn(b"feed", text)
        self.assertNotIn(b"on-other-fs", text)
        self.assertNotIn(b"/mnt\n", text)
        self.assertIn(b"/bottom\n", text)

    def test_site_folder_on_an_overlay(self):
        # Each file of an overlay reports the device of the layer it comes from; all are listed.
        www = C.uid_of("www"), C.gid_of("www")
        T.overlay(self.root, [("", "d", 0o755), ("index.php", "f", 0o644), ("img", "d", 0o775),
                              ("img/a.jpg", "f", 0o664)], www, self)
        T.build(self.root, [("new.html", "f", 0o600)], www)
        K.snapshot_perms(self.sid, self.root)
        self.assertEqual(sorted(read_snapshot(self.sid)), sorted(find_snapshot(self.root)))
        self.assertEqual(len(read_snapshot(self.sid)), 5)

    def test_folders_come_before_what_they_hold(self):
        self.build_varied_tree()
        K.snapshot_perms(self.sid, self.root)
        seen = set()
        for line in read_snapshot(self.sid):
            path = line.rstrip(b"\n").split(b"\t", 3)[3]
            if path != self.root.encode():
                self.assertIn(os.path.dirname(path), seen)
            seen.add(path)

    def test_missing_folder_gives_an_empty_snapshot(self):
        with open(K.snap_path(self.sid), "wb") as f:
            f.write(b"old content")
        K.snapshot_perms(str(self.sid), self.root + "/missing")
        self.assertEqual(read_snapshot(self.sid), [])
        self.assertEqual(stat.S_IMODE(os.stat(K.snap_path(self.sid)).st_mode), 0o600)

    def test_a_folder_that_cannot_be_read_fails_without_a_partial_record(self):
        T.build(self.root, [("", "d", 0o755), ("a", "f", 0o644), ("locked", "d", 0o000, 1, 1),
                            ("locked/x", "f", 0o644)])
        # Without the capability to read any folder, root meets what a file system may refuse.
        code = ("import support, pf_core as K\n"
                "try:\n    K.snapshot_perms(%d, %r)\n"
                "except RuntimeError as e:\n    print(e)\n" % (self.sid, self.root))
        out = subprocess.run(["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                              sys.executable, "-c", code], stdout=subprocess.PIPE, universal_newlines=True,
                             cwd=support.TESTS, check=True).stdout
        self.assertEqual(out.strip(), "Could not read %s/locked for the permission snapshot: Permission denied"
                         % self.root)
        self.assertFalse(os.path.exists(K.snap_path(self.sid)))

    def test_full_disk_leaves_no_partial_file(self):
        snaps = "/www/small-snapshots"
        os.makedirs(snaps, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", snaps], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", snaps])
        C.SNAP, saved = snaps, C.SNAP
        self.addCleanup(setattr, C, "SNAP", saved)
        # Names that do not compress: far more than 64 KiB of snapshot.
        T.build(self.root, [("", "d", 0o755)] + [(os.urandom(20).hex(), "f", 0o644) for _ in range(6000)])
        with self.assertRaises(OSError) as cm:
            K.snapshot_perms(self.sid, self.root)
        self.assertEqual(cm.exception.errno, errno.ENOSPC)
        self.assertEqual(os.listdir(snaps), [])

    def test_large_snapshot_is_one_gzip_member_every_reader_takes(self):
        build_large_tree(self.root)
        K.snapshot_perms(self.sid, self.root)
        with open(K.snap_path(self.sid), "rb") as f:
            raw = f.read()
        self.assertEqual(raw[:4], b"\x1f\x8b\x08\x00")
        self.assertEqual(raw[8:10], b"\x02\x03")  # the extra flags of level 9, Unix
        member = zlib.decompressobj(16 + 15)
        text = member.decompress(raw)
        self.assertTrue(member.eof)
        self.assertEqual(member.unused_data, b"")
        lines = text.splitlines(keepends=True)
        self.assertGreater(len(text), 1 << 20)
        self.assertEqual(sorted(lines), sorted(find_snapshot(self.root)))
        self.assertEqual(read_snapshot(self.sid), lines)
        self.assertEqual(subprocess.run(["gzip", "-t", K.snap_path(self.sid)]).returncode, 0)
        # The restore's own reader: every recorded mode comes back.
        before = T.state(self.root)
        # As after a lock-down whose site user is gone: owners without an account, modes opened.
        subprocess.run(["chown", "-R", "54321:54321", self.root], check=True)
        subprocess.run(["chmod", "-R", "a+rwx", self.root], check=True)
        K.restore_perms(self.sid, self.root, "pf_no_such_user")
        self.assertEqual(T.state(self.root), before)

    def test_full_disk_is_an_os_error(self):
        snap_dir = "/www/small-disk"
        os.mkdir(snap_dir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", snap_dir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", snap_dir])
        C.SNAP, saved = snap_dir, C.SNAP
        self.addCleanup(setattr, C, "SNAP", saved)
        build_large_tree(self.root, folders=10)
        with self.assertRaises(OSError) as caught:
            K.snapshot_perms(self.sid, self.root)
        self.assertEqual(caught.exception.errno, errno.ENOSPC)

    def test_unwritable_snapshot_file_is_an_os_error(self):
        C.SNAP, saved = "/www/no/such/folder", C.SNAP
        self.addCleanup(setattr, C, "SNAP", saved)
        with self.assertRaises(FileNotFoundError):
            K.snapshot_perms(self.sid, "/www")


# Another local user, reading the snapshot while it is written: one descriptor opened on the old
# file before, and every open it can make until the stop file appears.
READER = """
if [ -e "$1" ]; then exec 3<"$1"; else exec 3</dev/null; fi
echo ready
while [ ! -e "$2" ]; do cat "$1"; done 2>/dev/null
cat <&3
"""
NOBODY = 65534, 65534


class PrivateFromTheStart(unittest.TestCase):
    """No other user ever reads a snapshot, even where the folder would let it reach the file."""

    def setUp(self):
        C.ensure_dirs()
        self.root, self.sid = T.WWWROOT + "/private-snap.example", T.site_id(2)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])
        snaps = "/www/open-snapshots"
        os.makedirs(snaps, mode=0o755, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", snaps])
        C.SNAP, saved = snaps, C.SNAP
        self.addCleanup(setattr, C, "SNAP", saved)
        self.snap = K.snap_path(self.sid)
        build_large_tree(self.root)

    def test_written_over_an_old_file_or_anew(self):
        stop = "/www/open-snapshots/stop"
        for old in (b"old record\n", None):
            with self.subTest(old=old):
                for p in (self.snap, stop):
                    if os.path.exists(p):
                        os.unlink(p)
                if old is not None:
                    with open(self.snap, "wb") as f:
                        f.write(old)
                    os.chmod(self.snap, 0o644)
                reader = subprocess.Popen(as_user(NOBODY) + ["sh", "-c", READER, "sh", self.snap, stop],
                                          stdout=subprocess.PIPE)
                self.assertEqual(reader.stdout.readline(), b"ready\n")
                K.snapshot_perms(self.sid, self.root)
                open(stop, "w").close()
                seen = reader.communicate()[0]
                self.assertEqual(seen.replace(old or b"", b""), b"")
                self.assertEqual(stat.S_IMODE(os.stat(self.snap).st_mode), 0o600)
                self.assertGreater(len(read_snapshot(self.sid)), 20000)

    def test_interrupted_part_way(self):
        code = ("import support, pf_common as C, pf_core as K\nC.SNAP = %r\nK.snapshot_perms(%d, %r)\n"
                % (C.SNAP, self.sid, self.root))
        writer = subprocess.Popen([sys.executable, "-c", code], cwd=support.TESTS)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        while not os.path.exists(self.snap):
            self.assertIsNone(writer.poll(), "the snapshot process ended before its file appeared")
        writer.kill()
        writer.wait()
        self.assertEqual(stat.S_IMODE(os.stat(self.snap).st_mode), 0o600)
        self.assertFalse(can_read(NOBODY, self.snap))


class MovedDuringTheWalk(unittest.TestCase):
    def test_folder_above_a_deep_chain_moved_during_the_snapshot(self):
        """A snapshot never records what it read in another website's tree as the site's."""
        C.ensure_dirs()
        root, other, sid = T.WWWROOT + "/chain.example", T.WWWROOT + "/chain-other.example", T.site_id(1)
        for p in (root, other, K.snap_path(sid)):
            self.addCleanup(subprocess.run, ["rm", "-rf", p])
        www = C.uid_of("www"), C.gid_of("www")
        moving = T.chain_and_mover(root, other, www)
        sibling_lines = {("644\t%d\t%d\t%s/a/%s\n" % (www + (root, s))).encode() for s in T.SIBLINGS}
        with moving():
            for _ in range(30):
                try:
                    K.snapshot_perms(sid, root)
                except RuntimeError:
                    continue  # a folder it could not reach safely: no snapshot at all
                lines = [l for l in read_snapshot(sid) if b"/a/s" in l]
                self.assertLessEqual(set(lines), sibling_lines)


if __name__ == "__main__":
    unittest.main()
