"""An isolation or un-isolation killed part-way (SIGKILL: a panel restart, the OOM killer) and then
retried by the administrator must leave the server exactly as it was before the isolation once
the website is un-isolated.

Each case runs the panel's request in a child process that kills itself (SIGKILL) at one point of
the engine's work, on the aaPanel-shaped server of support/server.py; the test then retries the
request through pf_api.Api as the administrator would, un-isolates, and compares owners, modes,
nginx configuration, users, FTP ids, units and the state file with the server from before.
"""
import contextlib
import grp
import os
import pwd
import subprocess
import sys
import unittest

import support
from support import aapanel, server
from support import systemd as S
from support.files import read_text
import pf_api
import pf_common as C
import pf_core as K

SID, NAME = 7, "crash.test"
ROOT = aapanel.WWWROOT + "/" + NAME
FTP = ("crash_a", "crash_b")
TREE = [
    ("index.php", "f", 0o644, "<?php echo posix_getpwuid(posix_geteuid())['name'];\n"),
    ("wp-config.php", "f", 0o640, "<?php define('DB_PASSWORD', 'x');\n"),
    (".user.ini", "f", 0o644, "open_basedir=%s/:/tmp/\n" % ROOT, (0, 0)),
    ("cron.sh", "f", 0o755, "#!/bin/sh\n"),
    ("wp-content", "d", 0o755),
    ("wp-content/uploads", "d", 0o775),
    ("wp-content/uploads/photo.jpg", "f", 0o664, "jpeg"),
    ("wp-content/debug.log", "f", 0o600, "log\n"),
    ("wp-content/cache", "d", 0o777),
    ("latest", "l", None, "wp-content/uploads"),
]

# The child: the panel's process, which dies at the point the case's hook chooses.
CHILD = """\
import os, signal, sys
sys.path[:0] = [%(build)r, %(tests)r]
import pf_api, pf_common as C, pf_core as K
from support import server


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def kill_at(module, name, before=False, nth=1, match=lambda *a: True):
    real = getattr(module, name)
    seen = []

    def fake(*a, **kw):
        if not match(*a):
            return real(*a, **kw)
        seen.append(a)
        if len(seen) != nth:
            return real(*a, **kw)
        if not before:
            real(*a, **kw)
        die()
    setattr(module, name, fake)


def broken(*a, **kw):
    raise RuntimeError("probe broke")


%(hook)s
print(pf_api.Api().%(method)s(server.Request(id=%(sid)d)))
"""

# (kill point, hook run in the child before the request)
ISOLATE_KILLS = [
    ("site user made", "kill_at(C, 'run', match=lambda cmd, *a: cmd[0] == 'useradd')"),
    ("snapshot taken", "kill_at(K, 'snapshot_perms')"),
    ("half the lock-down", "real = K.lock_down\n"
                           "K.lock_down = lambda path, user, *a, **kw: (real(path + '/wp-content', user), die())"),
    ("lock-down done", "kill_at(K, 'lock_down')"),
    ("pool file written", "kill_at(K, 'unit_conf', before=True)"),
    ("limits set", "kill_at(K, 'apply_limits')"),
    ("unit started", "kill_at(C, 'run', match=lambda cmd, *a: cmd[:2] == ['systemctl', 'enable'])"),
    ("hook file written", "kill_at(C, 'add_ext_include', before=True)"),
    ("include line added", "kill_at(C, 'add_ext_include')"),
    ("nginx reloaded", "kill_at(K, 'nginx_reload')"),
    ("first FTP account moved", "kill_at(K, 'ftp_set')"),
    ("every FTP account moved", "kill_at(K, 'probe', before=True)"),
    ("isolated, state not saved", "kill_at(C, 'save_state', before=True)"),
    ("rollback half-way", "K.probe = broken\nkill_at(K, 'remove_unit')"),
]
UNISOLATE_KILLS = [
    ("unhooked", "kill_at(K, 'nginx_reload')"),
    ("unit removed", "kill_at(K, 'remove_unit')"),
    ("first FTP account back", "kill_at(K, 'ftp_set')"),
    ("half the owners back", "real = K.restore_perms\n"
                             "K.restore_perms = lambda sid, path, user: (real(sid, path + '/wp-content', user), die())"),
    ("owners back", "kill_at(K, 'restore_perms')"),
    ("user deleted", "kill_at(C, 'run', match=lambda cmd, *a: cmd[0] == 'userdel')"),
    ("snapshot removed", "kill_at(K, '_rm', match=lambda p: p == K.snap_path(%d))" % SID),
]


def setUpModule():
    server.start()
    C.ensure_dirs()
    server.add_site(SID, NAME, "83", TREE)
    www = pwd.getpwnam("www")
    for login in FTP:
        server.ftp_add(login, ROOT, www.pw_uid, www.pw_gid)


def tearDownModule():
    server.stop()


def api(method):
    return getattr(pf_api.Api(), method)(server.Request(id=SID))


def killed(test, method, hook):
    """The request run by a panel process that SIGKILLs itself where `hook` says."""
    script = CHILD % {"build": support.BUILD, "tests": support.TESTS, "hook": hook, "method": method, "sid": SID}
    p = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    test.assertEqual(p.returncode, -9, "the panel process was not killed: " + p.stdout)


def machine():
    """Everything an isolation changes, as one comparable mapping."""
    unit = K.unit_name(SID)
    return {
        "files": server.picture([ROOT]),
        "nginx config": read_text(server.conf_path(NAME)),
        "extension folder": server.picture([C.NGX_EXT + "/" + NAME]),
        "users": sorted(u.pw_name for u in pwd.getpwall()),
        "groups": sorted(g.gr_name for g in grp.getgrall()),
        "ftp": {login: server.ftp_ids(login) for login in FTP},
        "unit files": sorted(os.listdir(S.UNIT_DIR)),
        "limits drop-ins": sorted(os.listdir(S.CONTROL_DIR)),
        "unit enabled": bool(S.unit(unit).get("enabled")),
        "unit active": S.systemctl("is-active", unit)[1].strip() == "active",
        "pool files": sorted(f for f in os.listdir(C.POOLS) if f.startswith(str(SID) + ".")),
        "temp folder": os.path.lexists(K.tmp_path(SID)),
        "snapshot": os.path.lexists(K.snap_path(SID)),
        "stamp": os.path.lexists(K.stamp_path(SID)),
        "state": C.load_state()["sites"],
        "home page": server.get(NAME),
    }


class KilledAndRetried(unittest.TestCase):
    def setUp(self):
        self.before = machine()
        self.assertEqual(self.before["home page"], (200, "www"))
        self.assertFalse(self.before["snapshot"] or self.before["users"].count("pf_%d" % SID))

    def assertBackAsBefore(self, reply):
        self.assertEqual(reply, {"status": True, "msg": "Back on the shared PHP pool", "data": None})
        self.assertEqual(machine(), self.before)

    def test_isolation_killed(self):
        for point, hook in ISOLATE_KILLS:
            with self.subTest(point), self.tidied():
                killed(self, "isolate", hook)
                reply = api("isolate")
                self.assertTrue(reply["status"], reply["msg"])
                self.assertEqual(server.get(NAME), (200, "pf_%d" % SID))
                rec = reply["data"]
                # An account the killed run had moved already records the web server's ids too.
                self.assertEqual(sorted(rec["ftp"], key=lambda e: e["user"]),
                                 [{"user": login, "uid": pwd.getpwnam("www").pw_uid,
                                   "gid": grp.getgrnam("www").gr_gid} for login in FTP])
                self.assertIs(rec["ext_include_added"], True)
                self.assertBackAsBefore(api("unisolate"))

    def test_unisolation_killed(self):
        for point, hook in UNISOLATE_KILLS:
            with self.subTest(point), self.tidied():
                reply = api("isolate")
                self.assertTrue(reply["status"], reply["msg"])
                killed(self, "unisolate", hook)
                self.assertBackAsBefore(api("unisolate"))

    @contextlib.contextmanager
    def tidied(self):
        """A failed case may leave the website isolated: the next one starts from the server as
        before all the same."""
        try:
            yield
        finally:
            if C.load_state()["sites"]:
                api("unisolate")


if __name__ == "__main__":
    unittest.main()
