"""Site users take their uid, and their own group's gid, from a range of their own: upward, never
twice, never an id that /etc/subuid or /etc/subgid lets a normal user map into a namespace, never
an id another account has."""
import contextlib
import grp
import os
import pwd
import subprocess
import time
import unittest

import support  # noqa: F401
from support import doubles as D
from support import engine as E
from support.accounts import add_user, as_user, remove_user
from support.files import read_text, write
import pf_common as C
import pf_core as K

SID_A, SID_B, SID_C = 9601, 9602, 9603
KEPT = C.WORK + "/.site-ids"
SUBORDINATE = ("/etc/subuid", "/etc/subgid")


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


def ids_of(user):
    """(uid, primary gid, gid of the group of the user's name)."""
    pw = pwd.getpwnam(user)
    return pw.pw_uid, pw.pw_gid, grp.getgrnam(user).gr_gid


def isolate(site, log=None):
    return K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), (log if log is not None else []).append)


def quiet_unisolate(rec):
    return K.unisolate(rec, lambda m: None)


def forget_ids():
    """No id kept and no site account left: the range starts again from its first."""
    if os.path.isdir(KEPT) and not os.path.islink(KEPT):
        os.rmdir(KEPT)
    elif os.path.lexists(KEPT):
        os.unlink(KEPT)


class IdsTestCase(unittest.TestCase):
    first = None  # each test class's own range, so no other test's ids stand in its way

    def setUp(self):
        D.replace(self, K, "SITE_IDS", (self.first, self.first + 99))
        forget_ids()
        self.addCleanup(self.subordinate, None, None)

    def subordinate(self, subuid, subgid):
        """/etc/subuid and /etc/subgid with these texts (None: no such file)."""
        for path, text in zip(SUBORDINATE, (subuid, subgid)):
            if text is not None:
                write(path, text)
            elif os.path.exists(path):
                os.unlink(path)

    @contextlib.contextmanager
    def accounts(self, made):
        """Users (of the web server's group) and groups made by hand: (kind, name, id) each."""
        try:
            for kind, name, number in made:
                if kind == "user":
                    subprocess.run(["useradd", "-M", "-N", "-g", "www", "-u", str(number), name], check=True,
                                   stderr=subprocess.DEVNULL)  # its warning that the uid is above UID_MAX
                else:
                    subprocess.run(["groupadd", "-g", str(number), name], check=True)
            yield
        finally:
            for kind, name, number in made:
                if kind == "user":
                    remove_user(name)
                else:
                    subprocess.run(["groupdel", name], stderr=subprocess.DEVNULL)


class HandingOut(IdsTestCase):
    first = 71000

    def test_upward_and_never_again(self):
        a, b, c = (E.website(self, sid, name) for sid, name in
                   ((SID_A, "a.example"), (SID_B, "b.example"), (SID_C, "c.example")))
        recs = {}
        # (operation, website, the id its new site user gets); the last isolation runs with no site
        # user left, so only the kept highest stands between it and the ids handed out before.
        steps = [
            ("isolate", a, 71000),
            ("isolate", b, 71001),
            ("unisolate", a, None),
            ("isolate", c, 71002),
            ("unisolate", b, None),
            ("unisolate", c, None),
            ("isolate", a, 71003),
        ]
        for n, (operation, site, expected) in enumerate(steps):
            with self.subTest(step=n, operation=operation, site=site.name):
                if operation == "unisolate":
                    self.assertEqual(quiet_unisolate(recs.pop(site.name)), [])
                    self.assertFalse(E.machine(site)["user"] or E.machine(site)["group"])
                    continue
                recs[site.name] = rec = isolate(site)
                self.addCleanup(quiet_unisolate, rec)
                self.assertEqual(rec["uid"], expected)
                self.assertEqual(ids_of(site.user), (expected, expected, expected))
                self.assertEqual(read_text(KEPT), "%d\n" % expected)
                self.assertEqual(os.stat(KEPT).st_mode & 0o777, 0o600)

    def test_a_site_user_kept_from_before_keeps_its_uid(self):
        """An existing site user (a retry, or one from before the range: a system uid) is reused."""
        site = E.website(self, SID_A, "a.example")
        uid = add_user(site.user, self)
        rec = isolate(site)
        self.addCleanup(quiet_unisolate, rec)
        self.assertEqual(rec["uid"], uid)
        self.assertFalse(os.path.exists(KEPT))


class FoundAgain(IdsTestCase):
    """When the kept file is lost, the site accounts tell the highest again."""
    first = 71100

    def test_from_the_site_accounts(self):
        site = E.website(self, SID_A, "a.example")
        # (label, the kept file's text or None for none, accounts: (kind, name, id), expected id)
        cases = [
            ("file lost, a site user left", None, [("user", "pf_91", 71105)], 71106),
            ("file older than the site users", "71102\n", [("user", "pf_91", 71105)], 71106),
            ("file newer than the site users", "71110\n", [("user", "pf_91", 71105)], 71111),
            ("a site user's group left alone", None, [("group", "pf_92", 71107)], 71108),
            ("other accounts in the range are no site users'", None,
             [("user", "pf_91", 71103), ("user", "pf_x", 71120), ("group", "pfx_9", 71121)], 71104),
            ("a site user outside the range", None, [("user", "pf_91", 71300)], 71100),
            ("nothing at all", None, [], 71100),
        ]
        for label, text, accounts, expected in cases:
            with self.subTest(label):
                forget_ids()
                if text is not None:
                    write(KEPT, text)
                with self.accounts(accounts):
                    rec = isolate(site)
                    self.assertEqual(quiet_unisolate(rec), [])
                self.assertEqual(rec["uid"], expected)
                self.assertEqual(read_text(KEPT), "%d\n" % expected)


class Subordinate(IdsTestCase):
    """Ids in /etc/subuid and /etc/subgid ranges: their user can own files as them."""
    first = 72000

    def test_ranges_are_skipped(self):
        # (label, /etc/subuid, /etc/subgid, the id the next site user takes)
        cases = [
            ("none listed", "", "", 72000),
            ("a uid range at the start", "alice:72000:2\n", "", 72002),
            ("a gid range at the start", "", "bob:72000:3\n", 72003),
            ("ranges end to end, in any order", "a:72004:10\nb:72000:4\n", "c:72014:1\n", 72015),
            ("overlapping uid and gid ranges", "a:72000:5\n", "a:71990:20\n", 72010),
            ("a range before and one after", "a:71000:1000\nb:72001:5\n", "", 72000),
            ("lines of other forms", "# ranges\nalice:x:5\nbob:72000\n:72000:4\nc:72000:0\n\nd:72000:2", "",
             72002),
        ]
        for label, subuid, subgid, expected in cases:
            with self.subTest(label):
                self.subordinate(subuid, subgid)
                self.assertEqual(K._new_site_id("pf_9601"), expected)

    def test_a_user_with_subordinate_ids_cannot_reach_the_site(self):
        """alice may map 72000-72999 into a namespace of her own (root writes the maps here, as
        newuidmap and newgidmap do for what /etc/subuid and /etc/subgid grant her); there, as one
        of those ids, she owns what they own on the host, so no site user may have one."""
        D.replace(self, K, "SITE_IDS", (72000, 73999))
        alice = add_user("alice", self)
        self.subordinate("alice:72000:1000\n", "alice:72000:1000\n")
        site = E.website(self, SID_A, "a.example")
        rec = E.isolated(self, site)
        own = "/www/of-72000"
        write(own, "72000's\n", 0o600)
        os.chown(own, 72000, 72000)
        self.addCleanup(os.unlink, own)
        # (file, the id inside alice's namespace, whether she reads it)
        cases = [
            (own, 1, True),  # the mapping works: she acts as host id 72000
            (site.root + "/wp-config.php", 1, False),
            (site.root + "/wp-config.php", 1000, False),
        ]
        for path, inner, readable in cases:
            with self.subTest(path=path, inner=inner):
                code, out = self.as_mapped(alice, 72000, 1000, " ".join(as_user((inner, inner)) + ["cat", path]))
                self.assertEqual(code == 0, readable, out)
        self.assertEqual(rec["uid"], 73000)

    def as_mapped(self, uid, start, count, script):
        """`script` run by the user `uid` as root of a user namespace of its own, where ids 1 to
        `count` are the host's `start` onwards. (exit code, output)."""
        gid = pwd.getpwuid(uid).pw_gid
        p = subprocess.Popen(as_user((uid, gid)) + ["unshare", "--user", "sh", "-c", "read go; " + script],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            own = os.readlink("/proc/self/ns/user")
            deadline = time.monotonic() + 10
            while os.readlink("/proc/%d/ns/user" % p.pid) == own:
                self.assertLess(time.monotonic(), deadline, "no user namespace")
                time.sleep(0.01)
            for kind, outer in (("uid", uid), ("gid", gid)):
                with open("/proc/%d/%s_map" % (p.pid, kind), "w") as f:
                    f.write("0 %d 1\n1 %d %d\n" % (outer, start, count))
            out, _ = p.communicate(b"go\n", timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, out


class Refusals(IdsTestCase):
    """A choice that cannot be made refuses the isolation before any change."""
    first = 73100

    def test_refused_before_any_change(self):
        site = E.website(self, SID_A, "a.example")
        taken = "The id 73101 for the new site user pf_9601 is taken by the %s, so nothing was changed."
        used_up = ("No id is left for a new site user in 73100-73104 (each is handed out once; the ranges of "
                   "/etc/subuid and /etc/subgid are skipped), so nothing was changed.")
        # (label, kept text, accounts made by hand, /etc/subuid, SITE_IDS, the refusal)
        cases = [
            ("a user has the id", "73100\n", [("user", "pkg_user", 73101)], None, None, taken % "user pkg_user"),
            ("a group has the id", "73100\n", [("group", "pkg_group", 73101)], None, None,
             taken % "group pkg_group"),
            ("a group of the name, not a site id", None, [("group", "pf_9601", 1999)], None, None,
             "A group named pf_9601 exists without its user, with the gid 1999 outside the site ids 73100-73199, "
             "so nothing was changed."),
            ("the range used up", "73104\n", [], None, (73100, 73104), used_up),
            ("the rest of the range is subordinate ids", "73101\n", [], "alice:73102:3\n", (73100, 73104), used_up),
        ]
        real_run = C.run
        commands = []

        def run(cmd, *a, **kw):
            commands.append(cmd[0])
            return real_run(cmd, *a, **kw)
        for label, text, accounts, subuid, ids, why in cases:
            with self.subTest(label):
                forget_ids()
                if text is not None:
                    write(KEPT, text)
                self.subordinate(subuid, None)
                del commands[:]
                log = []
                with self.accounts(accounts), D.patched(K, "SITE_IDS", ids or K.SITE_IDS), D.patched(C, "run", run):
                    before = E.machine(site)
                    with self.assertRaises(ValueError) as cm:
                        isolate(site, log)
                    self.assertEqual(E.machine(site), before)
                self.assertEqual(str(cm.exception), why)
                self.assertEqual((commands, log), ([], []))
                self.assertEqual(read_text(KEPT) if os.path.exists(KEPT) else None, text)


class KeptFile(IdsTestCase):
    """The kept highest is what stands between a new site user and the ids of site users already
    removed: a spelling of it other than our own still counts, and a file that gives no number
    refuses rather than letting the remaining site accounts (here: none) tell a lower one."""
    first = 73500

    def test_any_spelling_of_the_number(self):
        site = E.website(self, SID_A, "a.example")
        for text in ("73501\n", "73501", " 73501", "73501\r\n", "73501\n\n", "\t73501 \n", "073501\n"):
            with self.subTest(text=text):
                forget_ids()
                write(KEPT, text)
                rec = isolate(site)
                self.assertEqual(quiet_unisolate(rec), [])
                self.assertEqual(rec["uid"], 73502)
                self.assertEqual(read_text(KEPT), "73502\n")

    def test_a_file_without_a_number_refuses(self):
        site = E.website(self, SID_A, "a.example")
        refusal = "The highest site id kept in " + KEPT + " cannot be read (%s), so nothing was changed."
        no_number = "it does not hold one number"
        # (label, what stands at the kept path: its text, or a folder or a link to itself, why)
        cases = [
            ("empty", "", no_number),
            ("a word", "abc\n", no_number),
            ("a number and a word", "73501x\n", no_number),
            ("two numbers", "73501 73502\n", no_number),
            ("two lines", "73501\n73502\n", no_number),
            ("negative", "-1\n", no_number),
            ("signed", "+73501\n", no_number),
            ("beyond any id", "9" * 30 + "\n", no_number),
            ("a folder in its place", "folder", "Is a directory"),
            ("a link to itself", "loop", "Too many levels of symbolic links"),
        ]
        real_run = C.run
        commands = []

        def run(cmd, *a, **kw):
            commands.append(cmd[0])
            return real_run(cmd, *a, **kw)
        for label, kept, why in cases:
            with self.subTest(label):
                forget_ids()
                if kept == "folder":
                    os.mkdir(KEPT, 0o700)
                elif kept == "loop":
                    os.symlink(os.path.basename(KEPT), KEPT)
                else:
                    write(KEPT, kept, 0o600)
                as_kept = self.kept_state()
                del commands[:]
                log = []
                before = E.machine(site)
                with D.patched(C, "run", run), self.assertRaises(ValueError) as cm:
                    isolate(site, log)
                self.assertEqual(str(cm.exception), refusal % why)
                self.assertEqual(E.machine(site), before)
                self.assertEqual((commands, log), ([], []))
                self.assertEqual(self.kept_state(), as_kept)
        forget_ids()

    @staticmethod
    def kept_state():
        st = os.lstat(KEPT)
        content = os.readlink(KEPT) if os.path.islink(KEPT) else None if os.path.isdir(KEPT) else read_text(KEPT)
        return st.st_ino, st.st_mode, st.st_mtime_ns, content


class Interrupted(IdsTestCase):
    """An isolation killed around the making of its user (an interrupt stands in for the kill: it
    runs no rollback) and then retried."""
    first = 73200

    def test_killed_and_retried(self):
        site = E.website(self, SID_A, "a.example")
        before = E.machine(site)
        # (the command the kill comes at, whether that command ran, the id the retry's user has)
        cases = [
            ("groupadd", False, 73201),  # the id was kept: it is not handed out again
            ("groupadd", True, 73201),   # the group left without its user makes way
            ("useradd", True, 73200),    # the user is there: reused with its uid
        ]
        real_run = C.run
        for program, ran, expected in cases:
            with self.subTest(program=program, ran=ran):
                forget_ids()

                def run(cmd, *a, **kw):
                    if cmd[0] != program:
                        return real_run(cmd, *a, **kw)
                    if ran:
                        real_run(cmd, *a, **kw)
                    raise KeyboardInterrupt("killed")
                with D.patched(C, "run", run), self.assertRaises(KeyboardInterrupt):
                    isolate(site)
                self.assertEqual(read_text(KEPT), "73200\n")
                rec = isolate(site)
                self.assertEqual(ids_of(site.user), (expected,) * 3)
                self.assertEqual(quiet_unisolate(rec), [])
                self.assertEqual(E.machine(site), before)


class GroupRemoved(IdsTestCase):
    """Where useradd does not pair users with groups (USERGROUPS_ENAB no), userdel leaves the
    group: un-isolating and a rollback remove it too, so no site group outlives its user."""
    first = 73300

    def test_group_goes_with_the_user(self):
        defs = read_text("/etc/login.defs")
        self.assertIn("\nUSERGROUPS_ENAB yes", defs)
        write("/etc/login.defs", defs.replace("\nUSERGROUPS_ENAB yes", "\nUSERGROUPS_ENAB no"))
        self.addCleanup(write, "/etc/login.defs", defs)
        site = E.website(self, SID_A, "a.example")
        before = E.machine(site)
        # (label, the probe: a failing one makes a rollback)
        cases = [("un-isolating", K.probe), ("a rollback", D.raising(RuntimeError("probe broke")))]
        for label, probe in cases:
            with self.subTest(label):
                with D.patched(K, "probe", probe):
                    if label == "a rollback":
                        self.assertRaises(RuntimeError, isolate, site)
                    else:
                        self.assertEqual(quiet_unisolate(isolate(site)), [])
                self.assertEqual(E.machine(site), before)
                self.assertNotIn(site.user, [g.gr_name for g in grp.getgrall()])


class LargeEntries(IdsTestCase):
    """An account whose entry does not fit the name service's first buffer (16 KiB) is still read
    whole, whether looked up by name, by id or listed."""
    first = 73400

    def test_read_whole(self):
        members = ",".join("member%d" % i for i in range(2500))  # about 26 KB
        gecos = "g" * 20000
        taken = "The id 73400 for the new site user pf_9601 is taken by the %s, so nothing was changed."
        # (label, file, its added line, the id it names, what the next site id is: a number or the refusal)
        cases = [
            ("a site user's group, listed", "/etc/group", "pf_92:x:73405:" + members, 73405, 73406),
            ("a site user, listed", "/etc/passwd", "pf_93:x:73407:73407:%s:/:/usr/sbin/nologin" % gecos, 73407,
             73408),
            ("a group has the next id", "/etc/group", "big:x:73400:" + members, 73400, taken % "group big"),
            ("a user has the next id", "/etc/passwd", "big:x:73400:73400:%s:/:/usr/sbin/nologin" % gecos, 73400,
             taken % "user big"),
            ("a group of the site user's name", "/etc/group", "pf_9601:x:1999:" + members, 1999,
             "A group named pf_9601 exists without its user, with the gid 1999 outside the site ids "
             "73400-73499, so nothing was changed."),
        ]
        for label, path, line, number, expected in cases:
            with self.subTest(label):
                forget_ids()
                text = read_text(path)
                write(path, text + line + "\n")
                try:
                    by_name = C.gid_of if path == "/etc/group" else C.uid_of
                    self.assertEqual(by_name(line.split(":")[0]), number)
                    if isinstance(expected, int):
                        self.assertEqual(K._new_site_id("pf_9601"), expected)
                    else:
                        with self.assertRaises(ValueError) as cm:
                            K._new_site_id("pf_9601")
                        self.assertEqual(str(cm.exception), expected)
                finally:
                    write(path, text)


if __name__ == "__main__":
    unittest.main()
