"""A panel process killed part-way through a change (SIGKILL: a panel restart, the OOM killer),
on the aaPanel-shaped server of support/server.py, and what the server holds, for the crash and
retry tests.

`killed` runs one pf_api.Api request in a child process that kills itself at the point a hook
chooses; `machine` reads everything an isolation changes, so a test can compare with the server
from before; `Retried` is the test case that starts each case from that server.
"""
import contextlib
import grp
import os
import pwd
import subprocess
import sys
import unittest

from . import BUILD, TESTS
from . import aapanel, pureftpd, server, site_tree
from . import systemd as S
from .files import read_text
from .website import Website
import pf_common as C
import pf_core as K

SID, NAME = 7, "crash.test"
ROOT = aapanel.WWWROOT + "/" + NAME
FTP = ("crash_a", "crash_b")
WWW = site_tree.www()
TREE = [
    ("index.php", "f", 0o644) + WWW + ("<?php echo posix_getpwuid(posix_geteuid())['name'];\n",),
    ("wp-config.php", "f", 0o640) + WWW + ("<?php define('DB_PASSWORD', 'x');\n",),
    (".user.ini", "f", 0o644, 0, 0, "open_basedir=%s/:/tmp/\n" % ROOT),
    ("cron.sh", "f", 0o755) + WWW + ("#!/bin/sh\n",),
    ("wp-content", "d", 0o755),
    ("wp-content/uploads", "d", 0o775),
    ("wp-content/uploads/photo.jpg", "f", 0o664) + WWW + ("jpeg",),
    ("wp-content/debug.log", "f", 0o600) + WWW + ("log\n",),
    ("wp-content/cache", "d", 0o777),
    ("latest", "l", None) + WWW + ("wp-content/uploads",),
]

# The child: the panel's process, which dies at the point the case's hook chooses.
CHILD = """\
import os, signal, sys
sys.path[:0] = [%(build)r, %(tests)r]
import pf_api, pf_common as C, pf_core as K
from support.doubles import Request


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
print(pf_api.Api().%(method)s(Request(id=%(sid)d)))
"""

def start():
    server.start()
    C.ensure_dirs()
    Website(SID, NAME, "83", TREE, listed=True, ftp=[(login,) + WWW for login in FTP])
    aapanel.serve()


def stop():
    server.stop()


def api(method):
    return server.api(method, id=SID)


def killed(test, method, hook):
    """The request run by a panel process that SIGKILLs itself where `hook` says."""
    script = CHILD % {"build": BUILD, "tests": TESTS, "hook": hook, "method": method, "sid": SID}
    p = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    test.assertEqual(p.returncode, -9, "the panel process was not killed: " + p.stdout)


def machine():
    """Everything an isolation changes, as one comparable mapping."""
    unit = K.unit_name(SID)
    return {
        "files": site_tree.picture([ROOT]),
        "nginx config": read_text(aapanel.conf_path(NAME)),
        "extension folder": site_tree.picture([C.NGX_EXT + "/" + NAME]),
        "users": sorted(u.pw_name for u in pwd.getpwall()),
        "groups": sorted(g.gr_name for g in grp.getgrall()),
        "ftp": {login: pureftpd.ids(login) for login in FTP},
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


class Retried(unittest.TestCase):
    """Each case starts from the server as it was before any isolation, and must end there."""

    def setUp(self):
        self.before = machine()
        self.assertEqual(self.before["home page"], (200, "www"))
        self.assertFalse(self.before["snapshot"] or self.before["users"].count("pf_%d" % SID))

    def assertBackAsBefore(self, reply):
        self.assertEqual(reply, {"status": True, "msg": "Back on the shared PHP pool", "data": None})
        self.assertEqual(machine(), self.before)

    @contextlib.contextmanager
    def tidied(self):
        """A failed case may leave the website isolated: the next one starts from the server as
        before all the same."""
        try:
            yield
        finally:
            if C.load_state()["sites"]:
                api("unisolate")
