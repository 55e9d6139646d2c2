"""The reconcile pass over isolated websites on real files: aaPanel's nginx layout with the real
nginx test, pools started through the systemctl stand-in, aaPanel's website list in a site.db."""
import os
import pwd
import resource
import shutil
import stat
import time
import unittest
from collections import namedtuple

import support  # noqa: F401
from support import aapanel, isolated_site, pureftpd, systemd
from support import site_tree as T
from support.accounts import run_as
from support.files import read_text, write
from support.isolated_site import IsolatedSite
from support.website import Website
import pf_common as C
import pf_core as K

SID = 9301
NAME = "a.example"
NEW_NAME = "b.example"
UNIT = "pinfold-%d.service" % SID
UNREADABLE = "reconcile: the aaPanel website list could not be read; no website counts as gone in this pass"
GONE = "reconcile: site %s (%d) is gone from aaPanel, cleaning up"
START = "un-isolate %s (site %d): start"
DONE = "un-isolate %s: done"


def setUpModule():
    isolated_site.install()


def tearDownModule():
    isolated_site.remove_users()


def rename_in_panel(site):
    """aaPanel renames the website: a new list entry and a configuration of the new name from its
    template (without the extension include line); the site folder stays."""
    aapanel.list_sites([(SID, NEW_NAME, site.root)])
    os.unlink(site.conf)
    Website(SID, NEW_NAME, tree=None, root=site.root)


def add_wpfastcgi_include(site):
    aapanel.use_php_include(site.conf, aapanel.add_wpfastcgi_include())


def include_nginx_refuses_twice(site):
    """aaPanel's include gains a server-level directive that may stand once only: the website's
    configuration still passes, with the hook file as well it does not."""
    os.unlink(K.ext_path(NAME))
    aapanel.php_include_once_only("83")


def break_hook_and_drop_include(site):
    with open(K.ext_path(NAME), "a") as f:
        f.write("no_such_directive on;\n")
    C.remove_ext_include(NAME)


def drop_include_line(site):
    C.remove_ext_include(NAME)
    site.record["ext_include_added"] = False


def stamp_then_new_files(site):
    """A web server file from before the stamp, then new ones after it."""
    www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
    for rel, mode in (("old.txt", 0o666), (None, None), ("new.txt", 0o666), ("new.php", 0o644), ("new-dir/", 0o777)):
        time.sleep(0.02)  # file times on tmpfs move in clock ticks
        if rel is None:
            os.utime(site.stamp)
            site.old_stamp = os.stat(site.stamp).st_mtime_ns
            continue
        path = os.path.join(site.root, rel)
        os.mkdir(path) if rel.endswith("/") else write(path, "x")
        os.chown(path, *www)
        os.chmod(path, mode)


def stamp_removed_then_new_file(site):
    os.unlink(site.stamp)
    write(site.root + "/new.txt", "x")
    os.chown(site.root + "/new.txt", C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER))


def new_ftp_account(site):
    pureftpd.install()
    write(C.FTP_PASSWD, pureftpd.line("other", 1000, 1001, "/www/wwwroot/other")
          + pureftpd.line("bob", 1000, 1001, site.root))


# --- what each case finds on disk afterwards ---

def hook_as_built(t, site, name=NAME, inc="enable-php-83.conf"):
    t.assertEqual(read_text(K.ext_path(name)), K.ext_conf(SID, inc))


def nothing_changed(t, site):
    hook_as_built(t, site)
    t.assertEqual(site.unit_state(), "active")
    t.assertGreater(os.stat(site.stamp).st_mtime_ns, site.old_stamp)
    t.assertFalse(os.path.exists(site.stamp + ".new"))


def renamed(t, site):
    t.assertFalse(os.path.exists(K.ext_path(NAME)))
    hook_as_built(t, site, NEW_NAME)
    t.assertTrue(C.ext_included_before_php(NEW_NAME))
    t.assertEqual(aapanel.nginx_test()[0], 0)


def php_switched(t, site):
    t.assertEqual(read_text(K.unit_path(SID)), K.unit_conf(SID, NAME, "82"))
    hook_as_built(t, site, inc="enable-php-82.conf")
    t.assertNotEqual(systemd.unit(UNIT)["MainPID"], site.pid)  # restarted on the new unit file
    pool_running(t, site)


def include_file_switched(t, site):
    t.assertEqual(read_text(K.unit_path(SID)), K.unit_conf(SID, NAME, "83"))
    hook_as_built(t, site, inc=aapanel.WPFASTCGI)
    t.assertIn("# WP FastCGI cache", read_text(K.ext_path(NAME)))


def no_hook_file(t, site):
    t.assertEqual(os.listdir(os.path.dirname(K.ext_path(NAME))), [])


def include_line_back(t, site):
    t.assertTrue(C.ext_included_before_php(NAME))
    t.assertEqual(aapanel.nginx_test()[0], 0)


def include_line_out(t, site):
    t.assertNotIn("# Pinfold", read_text(site.conf))


def pool_running(t, site):
    t.assertEqual(site.unit_state(), "active")
    t.assertTrue(K.wait_socket(SID, 10))


def new_files_locked_down(t, site):
    www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
    t.assertEqual(T.owner_mode(site.root + "/old.txt"), www + (0o666,))
    t.assertEqual(T.owner_mode(site.root + "/new.txt"), (site.uid, www[1], 0o640))
    t.assertEqual(T.owner_mode(site.root + "/new.php"), (site.uid, www[1], 0o600))
    t.assertEqual(T.owner_mode(site.root + "/new-dir"), (site.uid, www[1], 0o710))
    t.assertGreater(os.stat(site.stamp).st_mtime_ns, site.old_stamp)
    t.assertFalse(os.path.exists(site.stamp + ".new"))


def stamp_made_without_lock_down(t, site):
    t.assertEqual(T.owner_mode(site.root + "/new.txt")[0], C.uid_of(C.WEB_USER))
    t.assertTrue(os.path.isfile(site.stamp))


def ftp_account_moved(t, site):
    lines = read_text(C.FTP_PASSWD).splitlines()
    t.assertEqual(lines[0].split(":")[2:4], ["1000", "1001"])
    t.assertEqual(lines[1].split(":")[2:4], [str(site.uid), str(C.gid_of(C.WEB_USER))])


def site_files_left(t, site):
    hook_as_built(t, site)
    t.assertEqual(site.unit_state(), "active")


def nothing_done(t, site):
    still_isolated(t, site)
    t.assertTrue(os.path.isfile(site.stamp))
    hook_as_built(t, site)
    t.assertEqual(site.unit_state(), "active")


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def still_isolated(t, site):
    """Nothing of the isolation was taken away."""
    t.assertTrue(user_exists(site.user))
    for path in (K.snap_path(site.sid), K.tmp_path(site.sid), K.unit_path(site.sid), K.pool_path(site.sid)):
        t.assertTrue(os.path.lexists(path), path)


def as_aapanel_made_it(site, extra=()):
    """The site folder's owners and modes from before its isolation, as T.state gives them, with
    `extra` entries (relative path, kind, mode, uid, gid) beside them."""
    www = T.www()
    kinds = {"d": stat.S_IFDIR, "f": stat.S_IFREG}
    tree = {}
    for e in list(isolated_site.SITE_FILES) + list(extra):
        uid, gid = e[3:5] if len(e) > 3 else www
        tree[os.fsencode(os.path.join(site.root, e[0]) if e[0] else site.root)] = (uid, gid, e[2], kinds[e[1]])
    return tree


def unisolated_as_gone(t, site, tree):
    """What un-isolating a gone website leaves: nothing of the isolation, and the site folder's
    owners and modes from before the isolation (`tree`, empty when the folder is gone)."""
    t.assertFalse(user_exists(site.user))
    for path in (K.ext_path(site.name), os.path.dirname(K.ext_path(site.name)), K.unit_path(site.sid),
                 K.pool_path(site.sid), systemd.CONTROL_DIR + "/" + site.unit + ".d", K.tmp_path(site.sid),
                 K.snap_path(site.sid), site.stamp):
        t.assertFalse(os.path.lexists(path), path)
    t.assertNotIn("# Pinfold", read_text(site.conf))
    t.assertEqual(site.unit_state(), "inactive")
    t.assertFalse(systemd.unit(site.unit).get("enabled"))
    t.assertEqual(T.state(site.root), tree)


def unit_removed(unit):
    return [["disable", "--now", unit], ["daemon-reload"], ["reset-failed", unit]]


Case = namedtuple("Case", "label arrange log result record calls check")
IS_ACTIVE = ["is-active", UNIT]
FTP_ENTRY = {"user": "bob", "uid": 1000, "gid": 1001}
FOLLOWED = "php %s: %s (%s) -> %s (%s)"

CASES = [
    Case("nothing changed", None, [], False, {}, [IS_ACTIVE], nothing_changed),
    Case("renamed in aaPanel", rename_in_panel,
         ["reconcile: nginx hook for b.example restored",
          "reconcile: extension include for b.example restored in the site config"],
         True, {"name": NEW_NAME}, [IS_ACTIVE], renamed),
    Case("PHP version switched", lambda s: aapanel.use_php_include(s.conf, "enable-php-82.conf"),
         [FOLLOWED % (NAME, "83", "enable-php-83.conf", "82", "enable-php-82.conf")],
         True, {"php": "82", "php_inc": "enable-php-82.conf"},
         [IS_ACTIVE, ["daemon-reload"], ["restart", UNIT], IS_ACTIVE], php_switched),
    Case("include file switched, same version", add_wpfastcgi_include,
         [FOLLOWED % (NAME, "83", "enable-php-83.conf", "83", aapanel.WPFASTCGI)],
         True, {"php_inc": aapanel.WPFASTCGI}, [IS_ACTIVE], include_file_switched),
    Case("hook file lost", lambda s: os.unlink(K.ext_path(NAME)),
         ["reconcile: nginx hook for a.example restored"], False, {}, [IS_ACTIVE], hook_as_built),
    Case("hook file lost, nginx refuses the rebuilt one", include_nginx_refuses_twice,
         ["reconcile: nginx hook for a.example removed again (nginx -t failed)"], False, {}, [IS_ACTIVE],
         no_hook_file),
    Case("hook file lost, PHP include file missing",
         lambda s: [os.unlink(K.ext_path(NAME)), os.unlink(aapanel.NGX_CONF_DIR + "/enable-php-83.conf")],
         ["reconcile a.example: [Errno 2] No such file or directory: '/www/server/nginx/conf/enable-php-83.conf'"],
         False, {}, [IS_ACTIVE], no_hook_file),
    Case("include line lost", drop_include_line,
         ["reconcile: extension include for a.example restored in the site config"],
         True, {"ext_include_added": True}, [IS_ACTIVE], include_line_back),
    Case("include line lost, nginx refuses it", break_hook_and_drop_include,
         ["reconcile: could not restore the extension include for a.example (nginx -t failed)"],
         True, {"ext_include_added": True}, [IS_ACTIVE], include_line_out),
    Case("pool stopped", lambda s: systemd.systemctl("stop", UNIT),
         ["reconcile: restarted pool of a.example"], False, {}, [IS_ACTIVE, ["restart", UNIT]], pool_running),
    Case("new files since the stamp", stamp_then_new_files, [], False, {}, [IS_ACTIVE], new_files_locked_down),
    Case("stamp file removed", stamp_removed_then_new_file, [], False, {}, [IS_ACTIVE],
         stamp_made_without_lock_down),
    Case("new FTP account", new_ftp_account, [], True, {"ftp": [FTP_ENTRY]}, [IS_ACTIVE], ftp_account_moved),
    Case("unreadable website list", lambda s: aapanel.break_site_list(),
         [UNREADABLE], False, {}, [IS_ACTIVE], site_files_left),
    Case("unreadable website list, pool stopped",
         lambda s: [aapanel.break_site_list(), systemd.systemctl("stop", UNIT)],
         [UNREADABLE, "reconcile: restarted pool of a.example"], False, {}, [IS_ACTIVE, ["restart", UNIT]],
         pool_running),
    Case("unreadable website list, site folder gone",
         lambda s: [aapanel.break_site_list(), shutil.rmtree(s.root)],
         [UNREADABLE], False, {}, [IS_ACTIVE], nothing_done),
]


class Base(unittest.TestCase):
    def setUp(self):
        isolated_site.remove_all()
        self.addCleanup(isolated_site.remove_all)

    def isolated(self, sid=SID, name=NAME):
        site = IsolatedSite(sid, name)
        site.old_stamp = os.stat(site.stamp).st_mtime_ns
        site.pid = systemd.unit(site.unit)["MainPID"]
        return site

    def run_pass(self, st):
        """(result, log lines, systemctl calls, nginx init calls) of one pass."""
        systemd.clear_calls()
        before = len(aapanel.init_calls())
        lines = []
        result = K.reconcile(st, lines.append)
        return result, lines, systemd.calls(), aapanel.init_calls()[before:]


class Scenarios(Base):
    def test_one_website(self):
        for case in CASES:
            with self.subTest(case.label):
                isolated_site.remove_all()
                site = self.isolated()
                aapanel.list_sites([site.row()])
                if case.arrange:
                    case.arrange(site)
                want = dict(site.record, **case.record)
                st = {"sites": {str(SID): site.record}}
                result, lines, calls, _ = self.run_pass(st)
                self.assertEqual(lines, case.log)
                self.assertIs(result, case.result)
                self.assertEqual(st, {"sites": {str(SID): want}})
                self.assertEqual(calls, case.calls)
                case.check(self, site)
                still_isolated(self, site)

    def test_reloads_follow_passing_tests_only(self):
        for arrange, reloads in ((lambda s: os.unlink(K.ext_path(NAME)), ["reload"]),
                                 (include_nginx_refuses_twice, []),
                                 (drop_include_line, ["reload"]),
                                 (break_hook_and_drop_include, []),
                                 (lambda s: aapanel.use_php_include(s.conf, "enable-php-82.conf"), ["reload"])):
            with self.subTest(reloads=reloads):
                isolated_site.remove_all()
                site = self.isolated()
                aapanel.list_sites([site.row()])
                arrange(site)
                self.assertEqual(self.run_pass({"sites": {str(SID): site.record}})[3], reloads)


class GoneWebsites(Base):
    def test_gone_websites_are_unisolated_and_dropped(self):
        for label, arrange in (("deleted in aaPanel", lambda s: aapanel.list_sites([])),
                               ("deleted in aaPanel with its folder",
                                lambda s: [aapanel.list_sites([]), shutil.rmtree(s.root)])):
            with self.subTest(label):
                isolated_site.remove_all()
                site = self.isolated()
                aapanel.list_sites([site.row()])
                arrange(site)
                tree = as_aapanel_made_it(site) if os.path.isdir(site.root) else {}
                st = {"sites": {str(SID): site.record}}
                result, lines, calls, reloads = self.run_pass(st)
                self.assertIs(result, True)
                self.assertEqual(lines, [GONE % (NAME, SID), START % (NAME, SID), DONE % NAME])
                self.assertEqual(st, {"sites": {}})
                self.assertEqual(calls, [IS_ACTIVE] + unit_removed(UNIT))
                self.assertEqual(reloads, ["reload"])
                # Owners and modes are put back wherever the folder stays.
                unisolated_as_gone(self, site, tree)

    def test_two_deleted_websites_in_one_pass(self):
        sites = [self.isolated(SID + i, "s%d.example" % i) for i in range(3)]
        aapanel.list_sites([sites[1].row()])
        trees = [as_aapanel_made_it(s) for s in sites]
        # Stored under keys of their own; each is looked up by its id and deleted by its key.
        st = {"sites": {"k%d" % i: s.record for i, s in enumerate(sites)}}
        result, lines, calls, reloads = self.run_pass(st)
        self.assertIs(result, True)
        self.assertEqual(lines, [GONE % ("s0.example", SID), START % ("s0.example", SID), DONE % "s0.example",
                                 GONE % ("s2.example", SID + 2), START % ("s2.example", SID + 2),
                                 DONE % "s2.example"])
        self.assertEqual(st, {"sites": {"k1": sites[1].record}})
        # One question for every unit when the pass begins, none per website.
        self.assertEqual(calls, [["is-active"] + [s.unit for s in sites]] + unit_removed(sites[0].unit)
                         + unit_removed(sites[2].unit))
        self.assertEqual(reloads, ["reload", "reload"])
        for i in (0, 2):
            unisolated_as_gone(self, sites[i], trees[i])
        still_isolated(self, sites[1])
        self.assertEqual(sites[1].unit_state(), "active")

    def test_record_unisolate_refuses_stays(self):
        """A gone website whose record lacks its user: un-isolating raises before any step, the
        entry stays for the next pass and the other websites get their turn."""
        sites = [self.isolated(SID + i, "s%d.example" % i) for i in range(2)]
        aapanel.list_sites([sites[1].row()])
        systemd.systemctl("stop", sites[1].unit)
        del sites[0].record["user"]
        want = dict(sites[0].record)
        st = {"sites": {str(s.sid): s.record for s in sites}}
        result, lines, calls, reloads = self.run_pass(st)
        self.assertEqual(lines, [GONE % ("s0.example", SID), "reconcile s0.example: 'user'",
                                 "reconcile: restarted pool of s1.example"])
        self.assertIs(result, False)
        self.assertEqual(st["sites"][str(SID)], want)
        self.assertEqual(calls, [["is-active"] + [s.unit for s in sites], ["restart", sites[1].unit]])
        self.assertEqual(reloads, [])
        still_isolated(self, sites[0])

    def test_pools_are_asked_one_by_one_when_the_joint_answer_is_unusable(self):
        sites = [self.isolated(SID + i, "s%d.example" % i) for i in range(2)]
        aapanel.list_sites([s.row() for s in sites])
        systemd.systemctl("stop", sites[1].unit)
        real_run = C.run
        self.addCleanup(setattr, C, "run", real_run)
        C.run = lambda cmd, **kw: ((1, "Failed to connect to bus") if cmd[:2] == ["systemctl", "is-active"]
                                   and len(cmd) > 3 else real_run(cmd, **kw))
        st = {"sites": {str(s.sid): s.record for s in sites}}
        result, lines, calls, _ = self.run_pass(st)
        self.assertEqual((result, lines), (False, ["reconcile: restarted pool of s1.example"]))
        self.assertEqual(calls, [["is-active", sites[0].unit], ["is-active", sites[1].unit],
                                 ["restart", sites[1].unit]])

    def test_records_that_cannot_be_handled_are_skipped(self):
        good = [self.isolated(SID + i, "s%d.example" % i) for i in range(2)]
        aapanel.list_sites([s.row() for s in good])
        for s in good:
            systemd.systemctl("stop", s.unit)
        bad = {"no-id": {"name": "x.example", "path": "/www/wwwroot/x"}, "text-id": {"id": "x", "name": "y.example"},
               "none": None, "list": ["id"]}
        st = {"sites": dict([("0", good[0].record)] + list(bad.items()) + [("1", good[1].record)])}
        result, lines, calls, _ = self.run_pass(st)
        self.assertEqual(lines, [
            "reconcile: restarted pool of s0.example",
            "reconcile x.example: 'id'",
            "reconcile y.example: invalid literal for int() with base 10: 'x'",
            "reconcile None: 'NoneType' object is not subscriptable",
            "reconcile None: list indices must be integers or slices, not str",
            "reconcile: restarted pool of s1.example",
        ])
        self.assertIs(result, False)
        self.assertEqual(calls, [["is-active", good[0].unit, good[1].unit], ["restart", good[0].unit],
                                 ["restart", good[1].unit]])
        self.assertEqual(list(st["sites"]), ["0", "no-id", "text-id", "none", "list", "1"])
        self.assertEqual([s.unit_state() for s in good], ["active", "active"])


BAD_NAMES = ("a;b.example", "a{b.example", "#a.example", "a\nb.example", "../a.example", "a b.example")
KEEPS = "reconcile: a.example keeps its name: the new name %r given in aaPanel is not a plain host name"
WAITS = ("reconcile: site %d (%r): its name is not a plain host name, so its PHP and nginx steps wait for a "
         "rename in aaPanel")
REFUSED = '  un-isolate step failed: The website name is not a plain host name (letters, digits, "-", "_" and ".").'


def logged_lines():
    """The action log's entries without their time stamps."""
    with open(C.LOG_FILE) as f:
        return [line[20:].rstrip("\n") for line in f]


class NamesThatAreNotHostNames(Base):
    """aaPanel's name goes into paths and nginx text: one that is not a plain host name is never
    taken over, and one stored before such names were refused stops nothing else of the turn."""

    def test_rename_to_such_a_name_is_refused_and_the_rest_runs(self):
        for bad in BAD_NAMES:
            with self.subTest(name=bad):
                isolated_site.remove_all()
                site = self.isolated()
                aapanel.list_sites([(SID, bad, site.root)])
                stamp_then_new_files(site)
                systemd.systemctl("stop", UNIT)
                want = dict(site.record)
                st = {"sites": {str(SID): site.record}}
                result, lines, calls, _ = self.run_pass(st)
                self.assertEqual(lines, [KEEPS % bad, "reconcile: restarted pool of a.example"])
                self.assertIs(result, False)
                self.assertEqual(st, {"sites": {str(SID): want}})
                self.assertEqual(calls, [IS_ACTIVE, ["restart", UNIT]])
                hook_as_built(self, site)
                include_line_back(self, site)
                new_files_locked_down(self, site)
                pool_running(self, site)
                # aaPanel names it back: nothing to follow.
                aapanel.list_sites([site.row()])
                self.assertEqual(self.run_pass(st)[:2], (False, []))

    def test_stored_such_name_stops_nothing_and_a_rename_back_is_followed(self):
        """A record that took such a name before they were refused: its hook file went with the old
        name. Each pass still restarts the pool, locks down new files and moves FTP accounts; once
        aaPanel names the website back, the hook and include line come back."""
        bad = "a\nb.example"
        site = self.isolated()
        os.unlink(K.ext_path(NAME))
        drop_include_line(site)
        site.record["name"] = bad
        aapanel.list_sites([(SID, bad, site.root)])
        stamp_then_new_files(site)
        new_ftp_account(site)
        systemd.systemctl("stop", UNIT)
        st = {"sites": {str(SID): site.record}}
        result, lines, calls, _ = self.run_pass(st)
        self.assertEqual(lines, [WAITS % (SID, bad), "reconcile: restarted pool of %s" % bad])
        self.assertIs(result, True)
        self.assertEqual(site.record["ftp"], [FTP_ENTRY])
        self.assertEqual(calls, [IS_ACTIVE, ["restart", UNIT]])
        new_files_locked_down(self, site)
        ftp_account_moved(self, site)
        pool_running(self, site)

        aapanel.list_sites([site.row()])
        result, lines, _, reloads = self.run_pass(st)
        self.assertEqual(lines, ["reconcile: nginx hook for a.example restored",
                                 "reconcile: extension include for a.example restored in the site config"])
        self.assertIs(result, True)
        self.assertEqual(site.record["name"], NAME)
        self.assertEqual(reloads, ["reload", "reload"])
        hook_as_built(self, site)
        include_line_back(self, site)

    def test_action_log_keeps_each_event_on_one_line(self):
        """Through the real action log: a stored name holding a line break, a carriage return and
        a tab is written escaped, one line per event, when the website is gone from aaPanel."""
        bad = "a\r\nb\tc.example"
        site = self.isolated()
        os.unlink(K.ext_path(NAME))
        C.remove_ext_include(NAME)
        site.record["name"] = bad
        aapanel.list_sites([])
        if os.path.exists(C.LOG_FILE):
            os.unlink(C.LOG_FILE)
        st = {"sites": {str(SID): site.record}}
        self.assertIs(K.reconcile(st), True)
        shown = "a\\r\\nb\\tc.example"
        # The nginx steps of un-isolating refuse the name (no file was ever written under it).
        self.assertEqual(logged_lines(), ["reconcile: site %s (%d) is gone from aaPanel, cleaning up" % (shown, SID),
                                          START % (shown, SID), REFUSED, DONE % shown + " with errors"])
        self.assertEqual(st, {"sites": {}})

        # A refused rename, through the real log: repr's quoting, then the log's own escapes.
        site = self.isolated()
        aapanel.list_sites([(SID, "x\x1b[2J\u2028.example", site.root)])
        os.unlink(C.LOG_FILE)
        self.assertIs(K.reconcile({"sites": {str(SID): site.record}}), False)
        self.assertEqual(logged_lines(), ["reconcile: a.example keeps its name: the new name "
                                          "'x\\\\x1b[2J\\\\u2028.example' given in aaPanel is not a plain host name"])


class OpenFileLimit(Base):
    def test_a_pass_raises_the_soft_limit_to_the_hard_one(self):
        """A website's PHP may write files into many folders between two passes: the lock-down
        keeps a descriptor of each such folder, and systemd's soft limit of 1024 is not enough."""
        before = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, before)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, before[1]))
        site = self.isolated()
        aapanel.list_sites([site.row()])
        self.run_pass({"sites": {str(SID): site.record}})
        self.assertEqual(resource.getrlimit(resource.RLIMIT_NOFILE), (before[1], before[1]))


class StampTime(Base):
    def test_file_written_during_the_walk_is_handed_over_next_pass(self):
        """The stamp's new time is taken before the lock-down: a file the web server writes
        behind the walk is newer than the stamp, so the next pass hands it over."""
        site = self.isolated()
        aapanel.list_sites([site.row()])
        st = {"sites": {str(SID): site.record}}
        www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
        during = site.root + "/during.txt"
        real = K.lock_down

        def web_server_writes_behind_the_walk(*args, **kwargs):
            real(*args, **kwargs)
            time.sleep(0.02)  # file times on tmpfs move in clock ticks
            write(during, "x")
            os.chown(during, *www)
            os.chmod(during, 0o666)
            time.sleep(0.02)

        K.lock_down = web_server_writes_behind_the_walk
        try:
            self.run_pass(st)
        finally:
            K.lock_down = real
        self.assertEqual(T.owner_mode(during), www + (0o666,))
        self.run_pass(st)
        self.assertEqual(T.owner_mode(during), (site.uid, www[1], 0o640))


class StaticAndBack(Base):
    def test_static_pauses_and_php_resumes(self):
        site = self.isolated()
        aapanel.list_sites([site.row()])
        st = {"sites": {str(SID): site.record}}
        aapanel.use_php_include(site.conf, "enable-php-00.conf")
        self.assertEqual(self.run_pass(st), (
            True, ["reconcile: a.example switched to static (no PHP); pool stopped"], [IS_ACTIVE, ["stop", UNIT]],
            ["reload"]))
        self.assertEqual(site.record["paused"], "static")
        self.assertFalse(os.path.exists(K.ext_path(NAME)))
        self.assertEqual(site.unit_state(), "inactive")

        paused = dict(site.record)
        self.assertEqual(self.run_pass(st), (False, [], [IS_ACTIVE], []))
        self.assertEqual(site.record, paused)

        aapanel.use_php_include(site.conf, "enable-php-83.conf")
        result, lines, calls, reloads = self.run_pass(st)
        self.assertEqual((result, lines), (True, ["php a.example: None (enable-php-83.conf) -> 83 (enable-php-83.conf)"]))
        # The unit started and restarted in this turn is asked again.
        self.assertEqual(calls, [IS_ACTIVE, ["start", UNIT], ["daemon-reload"], ["restart", UNIT], IS_ACTIVE])
        self.assertEqual(reloads, ["reload"])
        self.assertNotIn("paused", site.record)
        self.assertEqual(site.record["php"], "83")
        hook_as_built(self, site)
        pool_running(self, site)

    def test_empty_document_reads_the_list_and_does_nothing(self):
        for readable in (True, False):
            with self.subTest(readable=readable):
                aapanel.list_sites([]) if readable else aapanel.break_site_list()
                self.assertEqual(self.run_pass({"sites": {}}), (False, [], [], []))


class DeletedWebsiteKeepsItsFolder(Base):
    """The administrator deletes an isolated website in aaPanel and keeps its files. Its site
    user's uid is handed out again once the user is gone: nothing of the folder may stay on it."""

    def test_the_next_holder_of_the_uid_gets_nothing_of_the_folder(self):
        site = self.isolated()
        aapanel.list_sites([site.row()])
        uid, gid = site.uid, pwd.getpwnam(site.user).pw_gid
        # The website's PHP, as the site user, leaves a set-user-ID copy of cat in its folder.
        run_as((uid, gid), "cp /bin/cat data/cat && chmod 4755 data/cat", cwd=site.root)
        aapanel.list_sites([])
        st = {"sites": {str(SID): site.record}}
        result, lines, _, _ = self.run_pass(st)
        self.assertEqual((result, lines), (True, [GONE % (NAME, SID), START % (NAME, SID), DONE % NAME]))
        # Whoever holds the uid next (no name needed) tries what the owner of those files could.
        attempts = [
            ("run the planted program as its owner", "[ -u data/cat ] && [ -x data/cat ]"),
            ("give the planted program its set-user-ID bit back", "chmod 4755 data/cat"),
            ("open the website's settings to all", "chmod 666 data/config.php"),
            ("write into the website's folder", "touch data/planted"),
        ]
        for label, script in attempts:
            with self.subTest(label):
                self.assertNotEqual(run_as((uid, gid), script, check=False, cwd=site.root).returncode, 0)
        self.assertNotIn(uid, [owner for owner, _, _, _ in T.state(site.root).values()])
        unisolated_as_gone(self, site, as_aapanel_made_it(site, [("data/cat", "f", 0o644)]))


if __name__ == "__main__":
    unittest.main()
