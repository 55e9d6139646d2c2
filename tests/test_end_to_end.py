"""Pinfold on an aaPanel-shaped server, driven only as aaPanel drives it: through pf_api.Api and
pf_tick.main.

support/server.py builds the server in this test's private namespaces: nginx on 127.0.0.1:80,
aaPanel's shared PHP pools, site.db, Pure-FTPd accounts, the systemctl stand-in. Website A is
isolated and followed through aaPanel-side changes, website B stays on the shared pool and tries to
read A's files, website C has a PHP build that cannot run.
"""
import json
import os
import pwd
import stat
import subprocess
import sys
import time
import unittest
import urllib.parse

import support
from support import aapanel, pureftpd, server
from support import pinfold_data as D
from support import site_tree as T
from support import systemd as S
from support.files import read_text, write
from support.server import api
from support.website import Website
import pf_common as C
import pf_core as K

try:
    import pf_api
    import pf_tick
    _absent = [n for n in ("isolate", "unisolate", "set_limits", "reconcile") if not hasattr(K, n)]
    MISSING = "the isolation engine is not built yet (no %s)" % ", ".join(_absent) if _absent else None
except ImportError as e:
    MISSING = "the panel API and the minute task are not built yet (%s)" % e

A_ID, A = 1, "a.test"
B_ID, B = 2, "b.test"
C_ID, BROKEN = 3, "broken.test"
A2 = "a2.test"  # A's name after aaPanel renames it
A_ROOT = aapanel.WWWROOT + "/" + A
B_ROOT = aapanel.WWWROOT + "/" + B
MB = 1048576
RECORD_KEYS = ["id", "name", "path", "user", "uid", "php", "php_inc", "limits", "ftp", "ext_include_added",
               "http_before", "http_after", "warning", "isolated_at", "stamp", "path_dev", "path_ino"]

# A page that tells who runs it, where its temporary files go and which PHP build runs it.
WHO = ("<?php\n"
       "$t = tempnam(sys_get_temp_dir(), 'pf');\n"
       "$owner = posix_getpwuid(fileowner($t))['name'];\n"
       "unlink($t);\n"
       "echo posix_getpwuid(posix_geteuid())['name'], '|', sys_get_temp_dir(), '|', dirname($t), '|', $owner,"
       " '|', ini_get('memory_limit');\n")
# B's page that tries to read a file of another website.
READ = "<?php echo @file_get_contents($_GET['f']) === false ? 'denied' : 'read';\n"

WWW = T.www()
A_TREE = [
    ("index.php", "f", 0o644) + WWW + (WHO,),
    ("wp-config.php", "f", 0o644) + WWW + ("<?php define('DB_PASSWORD', 'a-secret');\n",),
    ("readme.html", "f", 0o644) + WWW + ("<p>A</p>\n",),
    (".user.ini", "f", 0o644, 0, 0, "open_basedir=/www/wwwroot/a.test/:/tmp/\n"),
    ("cron.sh", "f", 0o755) + WWW + ("#!/bin/sh\n",),
    ("wp-content", "d", 0o755),
    ("wp-content/uploads", "d", 0o775),
    ("wp-content/uploads/photo.jpg", "f", 0o664) + WWW + ("jpeg",),
    ("wp-content/debug.log", "f", 0o600) + WWW + ("log\n",),
    ("latest", "l", None) + WWW + ("wp-content/uploads",),
]
# No .user.ini: aaPanel's cross-site protection is off for B, so only file modes stand between B's
# PHP and A's files.
B_TREE = [
    ("index.php", "f", 0o644) + WWW + (WHO,),
    ("read.php", "f", 0o644) + WWW + (READ,),
]
BROKEN_TREE = [("index.html", "f", 0o644) + WWW + ("<p>broken</p>\n",)]

def who(user, tmp, ver):
    """The WHO page's answer for a pool running as `user` with temp folder `tmp` on build `ver`."""
    return "%s|%s|%s|%s|%s" % (user, tmp, tmp, user, server.memory_limit(ver))


def b_reads(path):
    """What B's PHP gets when it reads `path`: "read" or "denied"."""
    code, body = server.get(B, "/read.php?f=" + urllib.parse.quote(path))
    if code != 200:
        raise AssertionError("read.php answered HTTP %d: %s" % (code, body))
    return body


def setUpModule():
    server.start()
    Website(A_ID, A, "83", A_TREE, listed=True, ftp=[("a_ftp",) + WWW])
    Website(B_ID, B, "83", B_TREE, listed=True, ftp=[("b_ftp",) + WWW])
    Website(C_ID, BROKEN, server.BROKEN_PHP, BROKEN_TREE, listed=True)
    aapanel.serve()


def tearDownModule():
    server.stop()


class AaPanelServer(unittest.TestCase):
    """The server as aaPanel leaves it, before Pinfold does anything."""

    def test_websites_run_on_the_shared_pools(self):
        self.assertEqual([(s["id"], s["name"], s["path"], s["type"]) for s in C.aa_sites()],
                         [(A_ID, A, A_ROOT, "PHP"), (B_ID, B, B_ROOT, "PHP"),
                          (C_ID, BROKEN, aapanel.WWWROOT + "/" + BROKEN, "PHP")])
        self.assertEqual(C.php_include(A), ("83", "enable-php-83.conf"))
        self.assertEqual(aapanel.nginx_test()[0], 0)
        self.assertEqual(server.get(A), (200, who("www", "/tmp", "83")))
        self.assertEqual(server.get(B), (200, who("www", "/tmp", "83")))
        # Everything runs as www, so B's PHP reads A's secrets.
        self.assertEqual(b_reads(A_ROOT + "/wp-config.php"), "read")
        self.assertEqual(server.get(BROKEN), (200, "<p>broken</p>\n"))

    def test_second_php_build_and_the_broken_one(self):
        text = server.set_php(B, "74")
        self.addCleanup(server.set_php, B, "83")
        self.assertIn("include enable-php-74.conf;", text)
        # The switch takes effect once nginx's new workers serve, which a loaded machine may delay
        # past the stand-in's own wait: the first answer that is not the old build's is judged.
        old, deadline = (200, who("www", "/tmp", "83")), time.monotonic() + 30
        answer = server.get(B)
        while answer == old and time.monotonic() < deadline:
            time.sleep(0.05)
            answer = server.get(B)
        self.assertEqual(answer, (200, who("www", "/tmp", "74")))
        with self.assertRaises(OSError):
            os.stat("/tmp/php-cgi-%s.sock" % server.BROKEN_PHP)
        with self.assertRaises(OSError):
            subprocess.run([server.php_fpm(server.BROKEN_PHP), "-v"])

    def test_ftp_accounts_and_the_web_user(self):
        www = pwd.getpwnam("www")
        self.assertEqual(pureftpd.ids("a_ftp"), (www.pw_uid, www.pw_gid))
        self.assertEqual(os.lstat(A_ROOT + "/wp-config.php").st_uid, www.pw_uid)
        self.assertEqual(os.lstat(A_ROOT + "/.user.ini").st_uid, 0)



def record(sid):
    return C.load_state()["sites"].get(str(sid))


def dropin(unit, key):
    """The value that the unit's "set-property" drop-in for `key` holds."""
    text = read_text("%s/%s.d/50-%s.conf" % (S.CONTROL_DIR, unit, key))
    return text.rsplit(key + "=", 1)[1].strip()


def is_active(unit):
    return S.systemctl("is-active", unit)[1].strip()


def info_row(sid):
    return next(r for r in api("get_info")["data"]["sites"] if r["id"] == sid)


@unittest.skipIf(MISSING, MISSING)
class Lifecycle(unittest.TestCase):
    """Website A from aaPanel's list to isolated, followed through aaPanel's changes, and back."""

    def setUp(self):
        self.www = pwd.getpwnam("www")
        self.user = K.user_name(A_ID)
        self.unit = K.unit_name(A_ID)
        self.tmp = K.tmp_path(A_ID)
        self.addCleanup(api, "unisolate", id=str(A_ID))

    def test_lifecycle(self):
        before = T.picture([A_ROOT])
        self.listed()
        self.isolated()
        self.limits_changed()
        self.usage_read()
        conf = self.aapanel_changes_followed()
        self.unisolated(before, conf)

    def listed(self):
        reply = api("get_info")
        self.assertTrue(reply["status"], reply)
        rows = {row["id"]: row for row in reply["data"]["sites"]}
        self.assertEqual(rows[A_ID], {"id": A_ID, "name": A, "path": A_ROOT, "type": "PHP", "php": "83",
                                      "isolated": False, "user": None, "limits": None, "warning": None,
                                      "paused": None, "blocked": ""})
        self.assertEqual(rows[B_ID]["blocked"], "")
        self.assertEqual(reply["data"]["defaults"], K.DEFAULT_LIMITS)
        self.assertEqual(reply["data"]["server"]["nginx"], True)
        self.assertEqual(reply["data"]["server"]["cgroup"],
                         {"v2": True, "controllers": ["cpuset", "cpu", "io", "memory", "pids"], "io": True})

    def isolated(self):
        www = self.www
        reply = api("isolate", id=str(A_ID), cpu="150", memory="512", workers="4")
        self.assertEqual((reply["status"], reply["msg"]), (True, "Isolated " + A), reply)
        rec = reply["data"]
        self.assertEqual(list(rec), RECORD_KEYS)
        uid = pwd.getpwnam(self.user).pw_uid
        self.assertEqual({k: rec[k] for k in RECORD_KEYS[:13]}, {
            "id": A_ID, "name": A, "path": A_ROOT, "user": self.user, "uid": uid, "php": "83",
            "php_inc": "enable-php-83.conf", "limits": {"cpu": 150, "memory": 512, "tasks": 64, "workers": 4},
            "ftp": [{"user": "a_ftp", "uid": www.pw_uid, "gid": www.pw_gid}], "ext_include_added": True,
            "http_before": 200, "http_after": 200, "warning": ""})
        self.assertEqual(record(A_ID), rec)

        # A's PHP runs in its own pool, as its own user, with its own temp folder.
        self.assertEqual(server.get(A), (200, who(self.user, self.tmp, "83")))
        self.assertEqual(T.owner_mode(self.tmp, names=True), (self.user, self.user, 0o700))
        # Its private files are out of the web server's reach; the rest it still reads and serves.
        self.assertEqual(b_reads(A_ROOT + "/wp-config.php"), "denied")
        self.assertEqual(b_reads(A_ROOT + "/wp-content/debug.log"), "denied")
        self.assertEqual(b_reads(A_ROOT + "/readme.html"), "read")
        self.assertEqual(server.get(A, "/readme.html"), (200, "<p>A</p>\n"))
        # B stays on the shared pool.
        self.assertEqual(server.get(B), (200, who("www", "/tmp", "83")))
        for rel, want in [("", (self.user, "www", 0o710)), ("wp-config.php", (self.user, "www", 0o600)),
                          ("readme.html", (self.user, "www", 0o640)), ("cron.sh", (self.user, "www", 0o740)),
                          ("wp-content/uploads", (self.user, "www", 0o710)), (".user.ini", ("root", "root", 0o644))]:
            with self.subTest(rel=rel):
                self.assertEqual(T.owner_mode(os.path.join(A_ROOT, rel), names=True), want)
        self.assertEqual(pureftpd.ids("a_ftp"), (uid, www.pw_gid))
        self.assertEqual(pureftpd.ids("b_ftp"), (www.pw_uid, www.pw_gid))
        # The unit runs with its limits.
        self.assertEqual(is_active(self.unit), "active")
        self.assertEqual([dropin(self.unit, k) for k in ("CPUQuota", "MemoryMax", "TasksMax")], ["150%", "512M", "64"])
        self.assertIn("\npm.max_children = 4\n", read_text(K.pool_path(A_ID)))
        self.assertEqual(stat.S_IMODE(os.stat(K.pool_path(A_ID)).st_mode), 0o600)

        row = info_row(A_ID)
        self.assertEqual((row["isolated"], row["user"], row["limits"], row["blocked"]),
                         (True, self.user, rec["limits"], ""))

    def limits_changed(self):
        pid = S.unit(self.unit)["MainPID"]
        fpm_log = "%s/%d.fpm.log" % (C.LOGS, A_ID)
        reloads = read_text(fpm_log).count("Reloading in progress")
        reply = api("set_limits", id=str(A_ID), cpu="200", workers="6")
        want = {"cpu": 200, "memory": 512, "tasks": 64, "workers": 6}
        self.assertEqual(reply, {"status": True, "msg": "Limits saved (active now)", "data": want})
        self.assertEqual(record(A_ID)["limits"], want)
        self.assertEqual([dropin(self.unit, k) for k in ("CPUQuota", "MemoryMax")], ["200%", "512M"])
        self.assertIn("\npm.max_children = 6\n", read_text(K.pool_path(A_ID)))
        # The running PHP-FPM master read its pool file again.
        aapanel._wait(lambda: read_text(fpm_log).count("Reloading in progress") > reloads, "PHP-FPM to reload")
        self.assertEqual(S.unit(self.unit)["MainPID"], pid)
        self.assertEqual(server.get(A), (200, who(self.user, self.tmp, "83")))

    def usage_read(self):
        server.set_counters(self.unit, mem=64 * MB, peak=80 * MB, pids=3)
        reply = api("usage")
        self.assertTrue(reply["status"], reply)
        (row,) = reply["data"]
        self.assertEqual({k: row[k] for k in ("id", "name", "active", "limits", "cpu", "mem_mb", "mem_peak_mb", "pids")},
                         {"id": A_ID, "name": A, "active": "active", "limits": record(A_ID)["limits"], "cpu": 0.0,
                          "mem_mb": 64.0, "mem_peak_mb": 80.0, "pids": 3})

    def aapanel_changes_followed(self):
        """Runs the minute task after each change aaPanel makes; returns A's configuration as
        aaPanel last wrote it."""
        www = self.www
        uid = pwd.getpwnam(self.user).pw_uid
        # A rename, new files from aaPanel's file manager and a new FTP account, in one minute.
        self.addCleanup(server.rename_site, A2, A, "83")
        server.rename_site(A, A2, "83")
        T.build(A_ROOT, [("uploaded.php", "f", 0o644) + WWW + ("<?php\n",), ("new-dir", "d", 0o755),
                         ("new-dir/notes.txt", "f", 0o664) + WWW + ("notes\n",)], WWW)
        pureftpd.add(A_ROOT + "/wp-content", [("a_ftp2",) + WWW])
        pf_tick.main()
        rec = record(A_ID)
        self.assertEqual(rec["name"], A2)
        self.assertFalse(os.path.lexists(K.ext_path(A)))
        self.assertEqual(read_text(K.ext_path(A2)), K.ext_conf(A_ID, "enable-php-83.conf"))
        self.assertTrue(C.ext_included_before_php(A2))
        self.assertEqual(server.get(A2), (200, who(self.user, self.tmp, "83")))
        for rel, want in [("uploaded.php", 0o600), ("new-dir", 0o710), ("new-dir/notes.txt", 0o640)]:
            with self.subTest(rel=rel):
                self.assertEqual(T.owner_mode(os.path.join(A_ROOT, rel), names=True), (self.user, "www", want))
        self.assertEqual(pureftpd.ids("a_ftp2"), (uid, www.pw_gid))
        self.assertEqual(rec["ftp"][1:], [{"user": "a_ftp2", "uid": www.pw_uid, "gid": www.pw_gid}])

        # A PHP version switch: the unit runs the other build, the hook comes from its include.
        server.set_php(A2, "74")
        pf_tick.main()
        rec = record(A_ID)
        self.assertEqual((rec["php"], rec["php_inc"]), ("74", "enable-php-74.conf"))
        self.assertIn("\nExecStart=%s " % server.php_fpm("74"), read_text(K.unit_path(A_ID)))
        self.assertEqual(read_text(K.ext_path(A2)), K.ext_conf(A_ID, "enable-php-74.conf"))
        self.assertEqual(server.get(A2), (200, who(self.user, self.tmp, "74")))

        # Static: the pool stops and the hook goes. PHP back: both return.
        server.set_php(A2, "00")
        pf_tick.main()
        self.assertEqual(record(A_ID).get("paused"), "static")
        self.assertFalse(os.path.lexists(K.ext_path(A2)))
        self.assertNotEqual(is_active(self.unit), "active")
        row = info_row(A_ID)
        self.assertEqual((row["name"], row["php"], row["paused"]), (A2, "00", "static"))
        conf = server.set_php(A2, "74")
        pf_tick.main()
        rec = record(A_ID)
        self.assertNotIn("paused", rec)
        self.assertEqual((rec["php"], rec["php_inc"]), ("74", "enable-php-74.conf"))
        self.assertEqual(is_active(self.unit), "active")
        self.assertEqual(server.get(A2), (200, who(self.user, self.tmp, "74")))
        return conf

    def unisolated(self, before, conf):
        www = self.www
        reply = api("unisolate", id=str(A_ID))
        self.assertEqual(reply, {"status": True, "msg": "Back on the shared PHP pool", "data": None})
        self.assertNotIn(str(A_ID), C.load_state()["sites"])
        self.assertIn("un-isolate %s: done\n" % A2, api("get_log")["data"])
        # Every entry has its owner and mode back; what came meanwhile belongs to the web server,
        # no more open than the lock-down left it.
        after = T.picture([A_ROOT])
        want = dict(before)
        for rel, kind, mode in [("uploaded.php", stat.S_IFREG, 0o600), ("new-dir", stat.S_IFDIR, 0o710),
                                ("new-dir/notes.txt", stat.S_IFREG, 0o640)]:
            path = os.path.join(A_ROOT, rel)
            want[path] = (kind, www.pw_uid, www.pw_gid, mode, after.get(path, (None,) * 5)[4])
        self.assertEqual(after, want)
        self.assertEqual(read_text(aapanel.conf_path(A2)), conf)
        with self.assertRaises(KeyError):
            pwd.getpwnam(self.user)
        self.assertEqual(pureftpd.ids("a_ftp"), (www.pw_uid, www.pw_gid))
        self.assertEqual(pureftpd.ids("a_ftp2"), (www.pw_uid, www.pw_gid))
        self.assertEqual(server.get(A2), (200, who("www", "/tmp", "74")))
        self.assertEqual(b_reads(A_ROOT + "/wp-config.php"), "read")
        for path in (K.unit_path(A_ID), K.pool_path(A_ID), "%s/%s.d" % (S.CONTROL_DIR, self.unit), self.tmp,
                     K.snap_path(A_ID), K.stamp_path(A_ID), K.ext_path(A2), "/run/pinfold/%d" % A_ID):
            with self.subTest(path=path):
                self.assertFalse(os.path.lexists(path))
        self.assertNotEqual(is_active(self.unit), "active")


@unittest.skipIf(MISSING, MISSING)
class PoolThatCannotStart(unittest.TestCase):
    """A website whose PHP build cannot run: the isolation fails and is undone in full."""
    ROOTS = [aapanel.WWWROOT, aapanel.PANEL, aapanel.NGX_CONF_DIR, C.BASE, pureftpd.FTP_DIR + "/etc", S.UNIT_DIR,
             S.CONTROL_DIR, "/run/pinfold", C.WORK, "/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"]

    def test_isolate_fails_and_the_server_is_as_before(self):
        skip = [C.LOG_FILE, C.LOCK_FILE]
        before = T.picture(self.ROOTS, skip)
        mark = D.log_mark()
        reply = api("isolate", id=str(C_ID))
        self.assertEqual((list(reply), reply["status"]), (["status", "msg"], False), reply)
        self.assertTrue(reply["msg"].startswith("Isolation failed and was undone: The site PHP pool did not start: "),
                        reply["msg"])
        # Only the snapshot and the highest site id handed out stay, and the parent of the unit's
        # runtime folder, which systemd keeps as well. The stamp goes with a completed rollback: a
        # retry must take a fresh snapshot.
        kept = [K.snap_path(C_ID), C.WORK + "/.site-ids"]
        if "/run/pinfold" not in before:
            kept.append("/run/pinfold")
        self.assertEqual(T.differences(before, T.picture(self.ROOTS, skip)), sorted(kept))
        self.assertNotIn(str(C_ID), C.load_state()["sites"])
        self.assertNotEqual(is_active(K.unit_name(C_ID)), "active")
        self.assertEqual(server.get(BROKEN), (200, "<p>broken</p>\n"))
        self.assertIn("isolate %s: FAILED (The site PHP pool did not start: " % BROKEN, D.log_since(mark))


# The minute task in a process of its own, its pass held up for argv[1] seconds once it holds
# the change lock.
TICK_HELD = """\
import sys, time
import support
import pf_core as K
import pf_tick
real = K.reconcile
def held(*args, **kwargs):
    print("held", flush=True)
    time.sleep(float(sys.argv[1]))
    return real(*args, **kwargs)
K.reconcile = held
pf_tick.main()
"""

# A panel limits change in a process of its own, held up under the change lock until its
# standard input closes; prints the reply.
PANEL_HELD = """\
import json, sys
import support
from support.doubles import Request
import pf_core as K
import pf_api
real = K.set_limits
def held(*args, **kwargs):
    print("held", flush=True)
    sys.stdin.read()
    return real(*args, **kwargs)
K.set_limits = held
print(json.dumps(pf_api.Api().set_limits(Request(id=sys.argv[1], workers=sys.argv[2]))), flush=True)
"""


@unittest.skipIf(MISSING, MISSING)
class ChangeLock(unittest.TestCase):
    """The panel and the minute task exclude each other through the change lock."""

    @classmethod
    def setUpClass(cls):
        reply = api("isolate", id=str(B_ID))
        if not reply["status"]:
            raise AssertionError(reply)

    @classmethod
    def tearDownClass(cls):
        api("unisolate", id=str(B_ID))

    def start(self, script, *args):
        p = subprocess.Popen([sys.executable, "-c", script] + list(args), cwd=support.TESTS,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        self.assertEqual(p.stdout.readline(), "held\n")
        return p

    def test_panel_change_waits_for_the_minute_task(self):
        hold = 1.5
        tick = self.start(TICK_HELD, str(hold))
        started = time.monotonic()
        reply = api("set_limits", id=str(B_ID), workers="5")
        waited = time.monotonic() - started
        self.assertEqual(tick.wait(30), 0)
        self.assertTrue(reply["status"], reply)
        self.assertGreaterEqual(waited, hold - 0.2)
        # The panel loaded the state after the minute task had saved it: its change stands.
        self.assertEqual(record(B_ID)["limits"]["workers"], 5)

    def test_minute_task_skips_while_the_panel_holds_the_lock(self):
        panel = self.start(PANEL_HELD, str(B_ID), "7")
        state = os.stat(C.STATE_FILE)
        mark = D.log_mark()
        # The wait the minute task asks for, cut to a second here.
        asked = []
        real_lock = C.lock
        self.addCleanup(setattr, C, "lock", real_lock)
        C.lock = lambda timeout=120: asked.append(timeout) or real_lock(timeout=1)
        passes = []
        real_reconcile = K.reconcile
        self.addCleanup(setattr, K, "reconcile", real_reconcile)
        K.reconcile = lambda *args, **kwargs: passes.append(args) or real_reconcile(*args, **kwargs)
        self.assertIsNone(pf_tick.main())
        self.assertEqual((asked, passes), ([30], []))
        self.assertEqual(os.stat(C.STATE_FILE).st_mtime_ns, state.st_mtime_ns)
        self.assertEqual(D.log_since(mark), "")
        panel.stdin.close()
        reply = json.loads(panel.stdout.readline())
        self.assertEqual(panel.wait(30), 0)
        self.assertTrue(reply["status"], reply)
        self.assertEqual(record(B_ID)["limits"]["workers"], 7)


@unittest.skipIf(MISSING, MISSING)
class Timing(unittest.TestCase):
    """How long isolating and un-isolating a big website take, and how much of it the ownership
    walks take. Printed, not asserted."""
    SID, NAME = 4, "big.test"
    FOLDERS, FILES = 200, 100

    def setUp(self):
        self.addCleanup(server.remove_site, self.NAME)
        root = Website(self.SID, self.NAME, "83", [("index.php", "f", 0o644) + WWW + (WHO,)], listed=True).root
        aapanel.serve()
        www = pwd.getpwnam("www")
        for d in range(self.FOLDERS):
            folder = "%s/d%03d" % (root, d)
            os.mkdir(folder)
            os.chown(folder, www.pw_uid, www.pw_gid)
            for f in range(self.FILES):
                path = "%s/f%03d.%s" % (folder, f, "php" if f % 4 == 0 else "html")
                write(path, "x")
                os.chown(path, www.pw_uid, www.pw_gid)
        self.spent = 0.0
        for name in ("snapshot_perms", "lock_down", "restore_perms"):
            real = getattr(K, name)
            self.addCleanup(setattr, K, name, real)
            setattr(K, name, self.timed(real))

    def timed(self, real):
        def walk(*args, **kwargs):
            started = time.monotonic()
            try:
                return real(*args, **kwargs)
            finally:
                self.spent += time.monotonic() - started
        return walk

    def measure(self, what, method):
        self.spent = 0.0
        started = time.monotonic()
        reply = api(method, id=str(self.SID))
        took = time.monotonic() - started
        self.assertTrue(reply["status"], reply)
        sys.stderr.write("\n%s of a website of %d files: %.2f s, %.2f s of it (%d %%) in the ownership walks"
                         % (what, self.FOLDERS * self.FILES + 1, took, self.spent, round(100 * self.spent / took)))

    def test_isolate_and_unisolate_a_big_website(self):
        self.measure("isolate", "isolate")
        self.measure("un-isolate", "unisolate")
        sys.stderr.write("\n")


if __name__ == "__main__":
    unittest.main()
