"""The lock-down never opens the site user's own entries to the web server's user, not even for
the moment between narrowing an entry and giving it the web server's group.

The kernel reads a file's mode and, a few instructions later, its group, without a lock: an open
by www that read the site's 0640 before the narrowing and the group after the change that follows
it is let in, although the file never had group www and group read at once."""
import json
import os
import resource
import select
import time
import traceback
import unittest

import support  # noqa: F401
from support import accounts
from support import site_tree as T
from support import walk_pause as P
from support.website import SiteTestCase
import pf_core as K

HOLD = 0.1  # the least time between narrowing such an entry and giving it the group


def status(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_ctime_ns


def in_child(act):
    """What act() returned (through JSON), run in a child of its own: for a lower descriptor limit
    that must not outlast it. None when it failed."""
    report_r, report_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_r)
            os.write(report_w, json.dumps(act()).encode())
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(report_w)
    os.waitpid(pid, 0)
    with os.fdopen(report_r) as f:
        text = f.read()
    return json.loads(text) if text else None


class GroupHeld(SiteTestCase):
    offset = 60
    label = "hold"

    def setUp(self):
        super().setUp()
        self.own = (self.uid, self.uid)
        T.build(self.root, [("", "d", 0o710, self.uid, self.www[1])])

    def test_group_follows_the_narrowing_after_the_hold(self):
        # (name, kind, mode the site's PHP left, narrowed mode): each narrowing takes bits from the
        # site user's own group.
        # "" is the top of the walk itself, which no folder of the walk holds.
        cases = [
            ("c000.php", "f", 0o640, 0o600),
            ("notes.txt", "f", 0o660, 0o640),
            ("cache", "d", 0o750, 0o710),
            ("", "d", 0o750, 0o710),
        ]
        for name, kind, mode, narrowed in cases:
            with self.subTest(name=name):
                path = self.path(name) if name else self.root
                T.build(self.root, [(name, kind, mode) + self.own])
                held = P.paused(lambda: K.lock_down(self.root, self.user), os.path.basename(path), P.HELD,
                                lambda: status(path))
                self.assertEqual(held[:3], self.own + (narrowed,))
                after = status(path)
                self.assertEqual(after[:3], (self.uid, self.www[1], narrowed))
                # Nothing changes the entry after the group but the walk's own looks: its status
                # change time is the group's.
                self.assertGreaterEqual((after[3] - held[3]) / 1e9, HOLD - 0.01)

    def test_changed_while_held_keeps_its_own_group(self):
        # What the site user does to its own held file meanwhile, as its PHP may: the group the
        # hold was for never goes to what the name leads to now.
        cases = [  # (name, the site user's script meanwhile, the mode left at the name)
            # Its group's read bit back: its own choice, which the group must not turn into a
            # read by www.
            ("c001.php", "chmod 0640 c001.php", 0o640),
            # A new file of its own renamed over the name: found again by name, another inode.
            ("c003.php", "umask 077; echo new > .c003.part; mv .c003.part c003.php", 0o600),
            # Linked: no longer alone, it may be reached where the group was never meant to be.
            ("c004.php", "ln c004.php c004.link", 0o600),
        ]
        for name, script, mode in cases:
            with self.subTest(name=name):
                path = self.path(name)
                T.build(self.root, [(name, "f", 0o640) + self.own])
                P.paused(lambda: K.lock_down(self.root, self.user), name, P.HELD,
                         lambda: accounts.run_as(self.user, script, cwd=self.root))
                self.assertEqual(status(path)[:3], self.own + (mode,))
                self.assertFalse(accounts.can_read("www", path))

    def test_one_hold_for_all_entries_of_a_folder(self):
        # More held files in one folder than a worker ever kept a descriptor each for: none gets
        # the group before the last is narrowed, and each gets it once its hold has passed.
        names = ["c%03d.php" % i for i in range(300)]
        T.build(self.root, [(name, "f", 0o640) + self.own for name in names])
        first, last = os.listdir(self.root)[0], os.listdir(self.root)[-1]  # as the walk meets them

        def lock_down_held_at(name, meanwhile):
            for n in names:
                os.chmod(self.path(n), 0o640)
                os.lchown(self.path(n), *self.own)
            seen = P.paused(lambda: K.lock_down(self.root, self.user), name, P.HELD, meanwhile)
            after = {n: status(self.path(n)) for n in names}
            self.assertEqual([n for n in names if after[n][:3] != (self.uid, self.www[1], 0o600)], [])
            return seen, after

        held, after = lock_down_held_at(first, lambda: status(self.path(first)))
        self.assertEqual(held[:3], self.own + (0o600,))
        self.assertGreaterEqual((after[first][3] - held[3]) / 1e9, HOLD - 0.01)
        grouped, _ = lock_down_held_at(last, lambda: [n for n in names if os.lstat(self.path(n)).st_gid != self.uid])
        self.assertEqual(grouped, [])

    def test_linked_once_it_has_the_group(self):
        # A hard link made right after the held file got the web server's group: the later look
        # puts the file back as the walk found it, as for any entry handed over.
        path = self.path("c002.php")
        T.build(self.root, [("c002.php", "f", 0o640) + self.own])
        P.paused(lambda: K.lock_down(self.root, self.user), "c002.php", P.OWNER_SET,
                 lambda: os.link(path, self.path("c002.link")))
        self.assertEqual(status(path)[:3], self.own + (0o640,))

    def test_more_held_entries_than_the_walk_keeps_at_once(self):
        # Folders and files of the site's own, held folders holding held files: each gets its
        # narrowed mode and then the group.
        entries = []
        for d in range(6):
            entries.append(("d%d" % d, "d", 0o750) + self.own)
            entries += [("d%d/c%03d.php" % (d, i), "f", 0o640) + self.own for i in range(80)]
        T.build(self.root, entries)
        self.assertIsNone(K.lock_down(self.root, self.user))
        for rel, kind, _, _, _ in entries:
            with self.subTest(rel=rel):
                want = 0o710 if kind == "d" else 0o600
                self.assertEqual(status(self.path(rel))[:3], (self.uid, self.www[1], want))

    def test_more_folders_of_held_entries_than_spare_descriptors(self):
        # A worker keeps one descriptor for each folder of held files: with few to spare, hard
        # limit too (a pass raises the soft one to it), it waits out the holds and gives the
        # group to those it holds once that many folders are held, rather than run out and leave
        # entries unreached. The first entry met gets its group so, its hold passed all the same.
        entries = []
        for d in range(200):
            entries.append(("d%03d" % d, "d", 0o710, self.uid, self.www[1]))
            entries += [("d%03d/c%d.php" % (d, i), "f", 0o640) + self.own for i in range(2)]
        T.build(self.root, entries)
        folder = os.listdir(self.root)[0]
        name = os.listdir(self.path(folder))[0]  # one worker: the first held entry it meets
        first = self.path(folder + "/" + name)

        def lock_down_with_few():
            few = len(os.listdir("/proc/self/fd")) + 64 + 90
            resource.setrlimit(resource.RLIMIT_NOFILE, (few, few))  # for good: a child of its own
            failed = []
            held = P.paused(lambda: failed.append(K.lock_down(self.root, self.user)), name, P.HELD,
                            lambda: status(first))
            return [failed, (status(first)[3] - held[3]) / 1e9]

        failed, waited = in_child(lock_down_with_few) or [[], 0]
        self.assertEqual(failed, [None])
        self.assertGreaterEqual(waited, HOLD - 0.01)
        files = [rel for rel, kind, *_ in entries if kind == "f"]
        self.assertEqual([rel for rel in files if status(self.path(rel))[:3] != (self.uid, self.www[1], 0o600)], [])

    def test_released_at_the_folder_cap_after_its_own_hold(self):
        # With no descriptor to spare, one worker keeps the fewest folders of held files, four:
        # the fifth folder's held file makes it give the group to all it holds. The walk stops
        # past the first one's hold, so only a wait for the newest one's hold keeps the last file
        # of the fourth folder, narrowed just before, from getting the group at once.
        T.build(self.root, [("d%d" % d, "d", 0o710, self.uid, self.www[1]) for d in range(5)]
                + [("d%d/c%d%d.php" % (d, d, i), "f", 0o640) + self.own for d in range(5) for i in range(2)])
        # One worker meets the folders and their files in the order they are listed.
        folders = [[f + "/" + n for n in os.listdir(self.path(f))] for f in os.listdir(self.root)]
        second, last = folders[0][1], folders[3][-1]

        def lock_down_with_none_to_spare():
            few = len(os.listdir("/proc/self/fd")) + 64
            resource.setrlimit(resource.RLIMIT_NOFILE, (few, few))
            failed = []
            _, held = P.paused_in_turn(lambda: failed.append(K.lock_down(self.root, self.user)),
                                     [(os.path.basename(second), P.HELD, lambda: time.sleep(2 * HOLD)),
                                      (os.path.basename(last), P.HELD, lambda: status(self.path(last)))])
            return [failed, held[:3], (status(self.path(last))[3] - held[3]) / 1e9]

        failed, held, waited = in_child(lock_down_with_none_to_spare) or [[], [], 0]
        self.assertEqual(failed, [None])
        self.assertEqual(tuple(held), self.own + (0o600,))
        self.assertGreaterEqual(waited, HOLD - 0.01)
        files = [rel for folder in folders for rel in folder]
        self.assertEqual([rel for rel in files if status(self.path(rel))[:3] != (self.uid, self.www[1], 0o600)], [])


def read_loop(site, names, report):
    """As www: open and read each name, round after round; the first one opened is reported."""
    while True:
        for name in names:
            try:
                fd = os.open(os.path.join(site, name), os.O_RDONLY)
            except OSError:
                continue
            st = os.fstat(fd)
            data = os.read(fd, 64)
            os.write(report, ("%s %d:%d %o %r\n" % (name, st.st_uid, st.st_gid, st.st_mode & 0o7777, data)).encode())
            return


class ReadersDuringLockDowns(SiteTestCase):
    offset = 61
    label = "readers"
    ROUNDS = 25

    def test_no_private_file_read_by_www(self):
        # Each round the site user writes 64 PHP files at 0640, each under a temporary name of
        # the same kind and then renamed; a minute lock-down follows while four processes of www
        # open and read the 64 names.
        names = ["c%03d.php" % i for i in range(64)]
        T.build(self.root, [("", "d", 0o710, self.uid, self.www[1])])
        stamp = self.root + ".stamp"
        open(stamp, "w").close()
        self.addCleanup(os.unlink, stamp)
        report_r, report_w = os.pipe()
        readers = [accounts.start_as("www", lambda: read_loop(self.root, names, report_w)) for _ in range(4)]
        os.close(report_w)
        self.addCleanup(os.close, report_r)
        self.addCleanup(self.end, readers)

        def write_round(n):
            os.umask(0o027)
            for name in names:
                part = self.path("." + name + ".part.php")
                with open(part, "w") as f:
                    f.write("secret %d of %s" % (n, name))
                os.rename(part, self.path(name))

        for n in range(self.ROUNDS):
            past = time.time() - 5
            os.utime(stamp, (past, past))
            self.assertEqual(os.waitpid(accounts.start_as(self.user, lambda: write_round(n)), 0)[1], 0)
            self.assertIsNone(K.lock_down(self.root, self.user, None, stamp))
            if select.select([report_r], [], [], 0)[0]:
                self.fail("www read a private file in round %d: %s" % (n, os.read(report_r, 4096).decode()))
        for name in names:
            self.assertEqual(status(self.path(name))[:3], (self.uid, self.www[1], 0o600))

    @staticmethod
    def end(pids):
        for pid in pids:
            try:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


if __name__ == "__main__":
    unittest.main()
