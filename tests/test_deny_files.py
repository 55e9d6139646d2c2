"""The deny files as the administrator keeps them. While a website is isolated its user is a line of
/etc/cron.deny and /etc/at.deny; the rest of each file, its owner, group and mode, and symbolic
links the administrator made in its place stay as they were, and un-isolation or a rollback gives
each back byte for byte, but for a last line that had no line end: it gets one and keeps it. An
at.deny is never removed: an empty one lets every user use at, a missing one only root.
Un-isolation removes the site user's at jobs and no one else's."""
import errno
import grp
import os
import shutil
import stat
import subprocess
import unittest

import support  # noqa: F401
from support import doubles as D
from support import engine as E
from support import namespace
from support import site_tree as T
from support.accounts import add_user, run_as
from support.files import read_bytes
from support.watchdog import freed_after
import pf_core as K

SID = 9830
NAME = "deny-files.example"
USER = "pf_%d" % SID
CRON_DENY, AT_DENY = "/etc/cron.deny", "/etc/at.deny"
LISTS = "/etc/deny-lists"  # where the administrator's links lead
SPOOL = "/var/spool/cron"
ATJOBS = SPOOL + "/atjobs"
DAEMON = grp.getgrnam("daemon").gr_gid
CRONTAB = grp.getgrnam("crontab").gr_gid


def setUpModule():
    E.install()
    namespace.overlay(SPOOL)  # at jobs and crontabs queued here stay in this namespace


def tearDownModule():
    E.uninstall()


def regular(data, uid=0, gid=0, mode=0o644):
    return ("file", data, uid, gid, mode)


def link(text, target):
    """A symbolic link of text `text` to what `target` describes (None: a link that leads nowhere)."""
    return ("link", text, target)


def entry(path):
    """What is at `path`, in the form `regular` and `link` give; None when nothing is."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        text = os.readlink(path)
        return link(text, entry(os.path.join(os.path.dirname(path), text)))
    if stat.S_ISFIFO(st.st_mode):  # never opened: that would wait for a writer
        return ("fifo", st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return regular(read_bytes(path), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))


def put(path, what):
    if what is None:
        return
    if what[0] == "link":
        _, text, target = what
        put(os.path.join(os.path.dirname(path), text), target)
        os.symlink(text, path)
        return
    _, data, uid, gid, mode = what
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "xb") as f:
        f.write(data)
        os.fchown(f.fileno(), uid, gid)
        os.fchmod(f.fileno(), mode)


def deny_files():
    return {CRON_DENY: entry(CRON_DENY), AT_DENY: entry(AT_DENY)}


def set_deny_files(files):
    for path in (CRON_DENY, AT_DENY):
        if os.path.lexists(path):
            os.unlink(path)
    shutil.rmtree(LISTS, ignore_errors=True)
    os.makedirs(LISTS)
    for path, what in files.items():
        put(path, what)


def refused(user):
    """What refuses `user` now, of crontab and at (each queues a job otherwise)."""
    crontab = run_as(user, "crontab -", check=False, stdin="* * * * * sleep 1000\n")
    at = run_as(user, "at now + 1 hour", check=False, stdin="sleep 1000\n")
    return {"crontab": "not allowed to use this program (crontab)" in crontab.stderr and crontab.returncode == 1,
            "at": "You do not have permission to use at." in at.stderr and at.returncode == 1}


REFUSED = {"crontab": True, "at": True}
LINE = USER.encode() + b"\n"
DEBIAN_AT = regular(b"daemon\nbin\n", gid=DAEMON, mode=0o640)


class DenyFiles(unittest.TestCase):
    # (label, {file: before}, {file: while isolated}, other users crontab and at must refuse meanwhile,
    # {file: after} where un-isolation and a rollback do not give back `before`).
    CASES = [
        ("Debian's at.deny keeps root:daemon 0640; a cron.deny made is root's 0644 and goes again",
         {CRON_DENY: None, AT_DENY: DEBIAN_AT},
         {CRON_DENY: regular(LINE), AT_DENY: regular(b"daemon\nbin\n" + LINE, gid=DAEMON, mode=0o640)}, (), None),
        ("an administrator's root:crontab 0640 cron.deny; an empty at.deny stays, empty",
         {CRON_DENY: regular(b"alice\n", gid=CRONTAB, mode=0o640), AT_DENY: regular(b"", gid=DAEMON, mode=0o640)},
         {CRON_DENY: regular(b"alice\n" + LINE, gid=CRONTAB, mode=0o640),
          AT_DENY: regular(LINE, gid=DAEMON, mode=0o640)}, (), None),
        ("links to managed lists, absolute and relative: the lists written, the links kept",
         {CRON_DENY: link(LISTS + "/cron", regular(b"alice\n", gid=CRONTAB, mode=0o640)),
          AT_DENY: link("deny-lists/at", regular(b"daemon\n", gid=DAEMON, mode=0o640))},
         {CRON_DENY: link(LISTS + "/cron", regular(b"alice\n" + LINE, gid=CRONTAB, mode=0o640)),
          AT_DENY: link("deny-lists/at", regular(b"daemon\n" + LINE, gid=DAEMON, mode=0o640))}, (), None),
        ("links to links: the last files written, every link kept",
         {CRON_DENY: link(LISTS + "/cron", link("cron-list", regular(b"alice\n", gid=CRONTAB, mode=0o640))),
          AT_DENY: link("deny-lists/at", link(LISTS + "/at-list", regular(b"daemon\n", gid=DAEMON, mode=0o640)))},
         {CRON_DENY: link(LISTS + "/cron", link("cron-list", regular(b"alice\n" + LINE, gid=CRONTAB, mode=0o640))),
          AT_DENY: link("deny-lists/at", link(LISTS + "/at-list",
                                              regular(b"daemon\n" + LINE, gid=DAEMON, mode=0o640)))}, (), None),
        # A link that leads nowhere is a missing file, made where the link leads: cron reads the
        # list there, and it goes again with the last line.
        ("links that lead nowhere: cron's list made where its link leads, at's left missing",
         {CRON_DENY: link(LISTS + "/cron", None), AT_DENY: link(LISTS + "/at", None)},
         {CRON_DENY: link(LISTS + "/cron", regular(LINE)), AT_DENY: link(LISTS + "/at", None)}, (), None),
        # cron never matches a last line without a line end: once it has one, alice is denied as
        # listed, and stays so.
        ("a last line with no line end: it gets its line end and keeps it",
         {CRON_DENY: regular(b"alice"), AT_DENY: regular(b"daemon\nalice", gid=DAEMON, mode=0o640)},
         {CRON_DENY: regular(b"alice\n" + LINE),
          AT_DENY: regular(b"daemon\nalice\n" + LINE, gid=DAEMON, mode=0o640)}, ("alice",),
         {CRON_DENY: regular(b"alice\n"), AT_DENY: regular(b"daemon\nalice\n", gid=DAEMON, mode=0o640)}),
    ]

    def test_isolated_then_back_as_they_were(self):
        add_user("alice", self)
        site = E.website(self, SID, NAME)
        for label, before, isolated, others, after in self.CASES:
            with self.subTest(label):
                set_deny_files(before)
                self.assertEqual(deny_files(), before)
                rec = K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                try:
                    self.assertEqual(deny_files(), isolated)
                    for user in (USER,) + others:
                        self.assertEqual(refused(user), REFUSED, user)
                finally:
                    errors = K.unisolate(rec, lambda m: None)
                self.assertEqual(errors, [])
                self.assertEqual(deny_files(), after or before)

    def test_a_rollback_gives_them_back(self):
        site = E.website(self, SID, NAME)
        for label, before, isolated, _, after in self.CASES:
            with self.subTest(label):
                set_deny_files(before)
                seen = []

                def lock_down(*args):
                    seen.append(deny_files())
                    raise RuntimeError("lock-down broke")
                with D.patched(K, "lock_down", lock_down):
                    with self.assertRaises(RuntimeError):
                        K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                self.assertEqual(seen, [isolated])
                self.assertEqual(deny_files(), after or before)

    def test_the_deny_step_twice(self):
        """A retried deny step finds its whole line and writes no second; an administrator's last
        line naming the site user without a line end is no deny line (crontab never matches it),
        and keeps its line end once the site user's own line goes."""
        add_user(USER, self)
        cases = [
            ("a last line with no line end", b"alice", b"alice\n" + LINE, b"alice\n"),
            ("the site user's name on a last line with no line end", b"alice\n" + USER.encode(),
             b"alice\n" + LINE + LINE, b"alice\n" + LINE),
            ("the login only as the end of another line", b"x" + LINE, b"x" + LINE + LINE, b"x" + LINE),
        ]
        for label, before, denied, allowed in cases:
            with self.subTest(label):
                set_deny_files({CRON_DENY: regular(before), AT_DENY: None})
                K._deny_jobs(USER)
                K._deny_jobs(USER)
                self.assertEqual(deny_files(), {CRON_DENY: regular(denied), AT_DENY: None})
                self.assertTrue(refused(USER)["crontab"])
                K._allow_jobs(USER)
                self.assertEqual(deny_files(), {CRON_DENY: regular(allowed), AT_DENY: None})

    def test_the_administrators_edits_while_isolated(self):
        """Un-isolation takes the last line of the login, the deny step's own, whether or not an
        editor dropped its line end since, and leaves every other line as the administrator has it."""
        add_user(USER, self)
        cases = [
            # (label, cron.deny before, the administrator's edit while isolated, after)
            ("a line inserted after the deny line", b"alice\n" + USER.encode(), "sed -i '2a bob' /etc/cron.deny",
             b"alice\n" + LINE + b"bob\n"),
            ("the last line end dropped", b"alice\n", "truncate -s -1 /etc/cron.deny", b"alice\n"),
            ("the login as the end of an unfinished line added", b"alice\n", "printf x%s >> /etc/cron.deny" % USER,
             b"alice\nx" + USER.encode()),
        ]
        for label, before, edit, after in cases:
            with self.subTest(label):
                set_deny_files({CRON_DENY: regular(before), AT_DENY: None})
                K._deny_jobs(USER)
                subprocess.run(["sh", "-e", "-c", edit], check=True)
                K._allow_jobs(USER)
                self.assertEqual(deny_files(), {CRON_DENY: regular(after), AT_DENY: None})

    def test_an_editor_that_drops_the_last_line_end(self):
        """Two websites isolated; the administrator's editor writes the lists back without their last
        line end; both websites un-isolated: no line of a site user is left in either list."""
        sites = [E.website(self, SID, NAME), E.website(self, SID + 1, "b." + NAME)]
        lines = b"daemon\nbin\nwww-data\n"
        before = {CRON_DENY: regular(lines), AT_DENY: regular(lines, gid=DAEMON, mode=0o640)}
        set_deny_files(before)
        recs = [K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None) for site in sites]
        users = b"".join(site.user.encode() + b"\n" for site in sites)
        self.assertEqual(deny_files(), {CRON_DENY: regular(lines + users),
                                        AT_DENY: regular(lines + users, gid=DAEMON, mode=0o640)})
        for path in (CRON_DENY, AT_DENY):
            subprocess.run(["truncate", "-s", "-1", path], check=True)
        for rec in recs:
            self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertEqual(deny_files(), before)

    def test_a_cycle_of_links(self):
        """Root's links to at.deny that lead round in a circle: the deny step fails, and the isolation
        with it, leaving both lists and every link as they were."""
        site = E.website(self, SID, NAME)
        set_deny_files({CRON_DENY: regular(b"alice\n"), AT_DENY: None})
        os.symlink(LISTS + "/a", AT_DENY)
        os.symlink("b", LISTS + "/a")
        os.symlink("a", LISTS + "/b")
        links = {path: os.readlink(path) for path in (AT_DENY, LISTS + "/a", LISTS + "/b")}
        before = E.machine(site)
        with self.assertRaises(RuntimeError) as caught:
            K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
        self.assertEqual(str(caught.exception), "Isolation failed and was undone: [Errno %d] %s: '%s'"
                         % (errno.ELOOP, os.strerror(errno.ELOOP), AT_DENY))
        self.assertEqual(E.machine(site), before)
        self.assertEqual(entry(CRON_DENY), regular(b"alice\n"))
        self.assertEqual({path: os.readlink(path) for path in links}, links)

    def test_a_denied_login_stays_denied(self):
        """The administrator edits cron.deny while websites come and go: mallory, listed on a last
        line without a line end, is denied from the first isolation on, whatever follows."""
        add_user("mallory", self)
        sites = [E.website(self, SID, NAME), E.website(self, SID + 1, "b." + NAME)]
        users = [s.user.encode() + b"\n" for s in sites]
        set_deny_files({CRON_DENY: regular(b"mallory"), AT_DENY: None})

        def admin(command):
            subprocess.run(["sh", "-e", "-c", command], check=True)

        def isolate(site):
            return K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)

        def unisolate(rec):
            self.assertEqual(K.unisolate(rec, lambda m: None), [])
        rec = {}
        steps = [
            ("a isolated", lambda: rec.update(a=isolate(sites[0])), b"mallory\n" + users[0]),
            ("eve denied", lambda: admin("echo eve >> /etc/cron.deny"), b"mallory\n" + users[0] + b"eve\n"),
            ("a un-isolated", lambda: unisolate(rec["a"]), b"mallory\neve\n"),
            ("eve allowed", lambda: admin("sed -i '/^eve$/d' /etc/cron.deny"), b"mallory\n"),
            ("b isolated", lambda: rec.update(b=isolate(sites[1])), b"mallory\n" + users[1]),
            ("b un-isolated", lambda: unisolate(rec["b"]), b"mallory\n"),
        ]
        for label, step, text in steps:
            step()
            self.assertEqual(read_bytes(CRON_DENY), text, label)
            self.assertTrue(refused("mallory")["crontab"], label)


def let_go(fifo):
    """A reader that waits on the FIFO `fifo` is let go, with an empty read."""
    def free():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # ENXIO while nobody reads
        except OSError:
            pass
    return free


TOOLS = "/www/wwwroot/tools.test/data"  # an admin website's folder, the web server's
WWW_LIST = TOOLS + "/cron.deny"
PLANTED = WWW_LIST + ".tmp"  # the writer's temporary name
SECRETS = ("/etc/pf-secret.conf", "/www/server/pf-secret.conf")  # the second beside the list's file system


class WebServersFolder(unittest.TestCase):
    """/etc/cron.deny is the administrator's link to a list that an admin website edits, the web
    server's file in the web server's folder: any website on the shared PHP puts there what it
    likes. Root writes into no file but the list."""

    def plant_link(self):
        os.symlink(SECRETS[0], PLANTED)
        os.lchown(PLANTED, *self.www)

    def plant_fifo(self):
        os.mkfifo(PLANTED, 0o666)
        os.chown(PLANTED, *self.www)

    def plant_folder(self):
        os.mkdir(PLANTED)
        os.chown(PLANTED, *self.www)

    def plant_hard_link(self):
        os.link(SECRETS[1], PLANTED)

    def list_as_link(self):
        os.unlink(WWW_LIST)
        os.symlink(SECRETS[0], WWW_LIST)
        os.lchown(WWW_LIST, *self.www)

    def list_as_fifo(self):
        os.unlink(WWW_LIST)
        os.mkfifo(WWW_LIST, 0o666)
        os.chown(WWW_LIST, *self.www)

    # (label, what the web server does before the isolation, whether the isolation goes ahead)
    CASES = [
        ("a link at the temporary name to a root file", plant_link, True),
        ("a FIFO at the temporary name", plant_fifo, True),
        ("a folder at the temporary name", plant_folder, True),
        ("a hard link at the temporary name to a root file", plant_hard_link, True),
        ("the list replaced by a link to a root file", list_as_link, False),
        ("the list replaced by a FIFO", list_as_fifo, False),
    ]

    def test_root_writes_only_the_list(self):
        self.www = T.www()
        site = E.website(self, SID, NAME)
        for label, plant, isolates in self.CASES:
            with self.subTest(label):
                set_deny_files({CRON_DENY: link(WWW_LIST, None), AT_DENY: None})
                shutil.rmtree(os.path.dirname(TOOLS), ignore_errors=True)
                os.makedirs(TOOLS)
                for folder in (os.path.dirname(TOOLS), TOOLS):
                    os.chown(folder, *self.www)
                put(WWW_LIST, regular(b"mallory", *self.www))
                for path in SECRETS:
                    if os.path.lexists(path):
                        os.unlink(path)
                    put(path, regular(b"secret\n", mode=0o600))
                secrets = [entry(path) for path in SECRETS]
                plant(self)
                if not isolates:
                    before, listed = E.machine(site), entry(CRON_DENY)
                    with freed_after(self, 30, let_go(WWW_LIST), "it waited on the FIFO"), \
                            self.assertRaises(RuntimeError):
                        K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                    self.assertEqual(E.machine(site), before)
                    self.assertEqual([entry(path) for path in SECRETS], secrets)
                    self.assertEqual(entry(CRON_DENY), listed)
                    continue
                rec = K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                try:
                    self.assertEqual([entry(path) for path in SECRETS], secrets)
                    self.assertEqual(entry(WWW_LIST), regular(b"mallory\n" + LINE, *self.www))
                finally:
                    self.assertEqual(K.unisolate(rec, lambda m: None), [])
                self.assertEqual([entry(path) for path in SECRETS], secrets)
                self.assertEqual(entry(WWW_LIST), regular(b"mallory\n", *self.www))


def at_jobs(uid):
    """The at jobs queued for `uid`: atd runs each as the owner of its spool file."""
    return sum(1 for n in os.listdir(ATJOBS) if not n.startswith(".") and os.lstat(ATJOBS + "/" + n).st_uid == uid)


class AtJobs(unittest.TestCase):
    def test_only_the_site_users_go(self):
        """Accounts whose names hold the site user's, at the start and at the end: atq names the
        owner last on each job's line, after the date."""
        site = E.website(self, SID, NAME)
        set_deny_files({CRON_DENY: None, AT_DENY: DEBIAN_AT})
        others = []
        for name in (USER + "0", "x" + USER):
            others.append(add_user(name, self))
            run_as(name, "at now + 1 hour", stdin="sleep 1000\n")
        rec = E.isolated(self, site)
        K._allow_jobs(USER)  # as a release that denied none would have let it
        run_as(USER, "at now + 2 hours", stdin="sleep 1000\n")
        K._deny_jobs(USER)
        self.assertEqual([at_jobs(uid) for uid in [rec["uid"]] + others], [1, 1, 1])
        self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertEqual([at_jobs(uid) for uid in [rec["uid"]] + others], [0, 1, 1])


if __name__ == "__main__":
    unittest.main()
