"""A machine to isolate websites on, for the engine's tests.

`install()` stands up, once per test file: the systemctl stand-in, aaPanel's nginx (running, with
its init script) and shared PHP 8.3 pool, the data folders and Pure-FTPd's tool on a test account
file. `website()` is one aaPanel website on it: its folder of the web server's files, its nginx
configuration, FTP accounts inside it, and the panel site the engine is given. `machine()` reads
everything an isolation changes, so a test can compare before and after.
"""
import grp
import os
import pwd

from . import aapanel as A
from . import pureftpd
from . import site_tree as T
from . import systemd as S
from .files import read_bytes
from .website import Website
import pf_common as C
import pf_core as K

_installed = []


def install():
    """Idempotent. Call from setUpModule; `uninstall()` from tearDownModule."""
    if _installed:
        return
    S.install()
    A.install_nginx()
    A.install_init_script()
    C.ensure_dirs()
    pureftpd.install()
    _installed.append(A.start_shared_php("83"))
    # nginx listens on port 80 once a website is configured.
    Website(0, "default.test", text="server {\n    listen 80 default_server;\n    return 404;\n}\n")
    A.start_nginx()


def uninstall():
    A.stop_nginx()
    for p in _installed:
        A.stop_process(p)
    S.reset()
    del _installed[:]


INDEX_HTML = "<html>home of {name}</html>\n"


def website(test, sid, name, ftp=(), extra=()):
    """An aaPanel website `name` with id `sid`, served by nginx: a folder of the web server's files
    (and `extra` entries) and FTP accounts (login, uid, gid) inside it. Removed when the test that
    made it ends (after any un-isolation the test itself registered)."""
    www = T.www()
    site = Website(sid, name, tree=[
        ("index.html", "f", 0o644) + www + (INDEX_HTML.format(name=name),),
        ("index.php", "f", 0o644) + www,
        ("wp-config.php", "f", 0o640) + www,
        ("uploads", "d", 0o775) + www,
        ("uploads/a.jpg", "f", 0o664) + www,
        ("cache", "d", 0o777) + www,
        ("root-file", "f", 0o600, 0, 0),
        ("link-out", "l", None) + www + ("/etc/passwd",),
    ] + list(extra), ftp=ftp, test=test)
    A.reload_nginx()
    return site


def _exists(lookup, name):
    try:
        lookup(name)
        return True
    except KeyError:
        return False


def machine(site):
    """Everything an isolation of `site` changes, as one comparable mapping."""
    sid, unit = site.sid, site.unit
    rec = S.unit(unit)
    return {
        "tree": T.state(site.root),
        "nginx config": read_bytes(site.conf),
        "user": _exists(pwd.getpwnam, site.user),
        "group": _exists(grp.getgrnam, site.user),
        "temp folder": os.path.lexists(K.tmp_path(sid)),
        "unit file": os.path.lexists(K.unit_path(sid)),
        "pool file": os.path.lexists(K.pool_path(sid)),
        "limits drop-in": os.path.lexists(S.CONTROL_DIR + "/" + unit + ".d"),
        "hook file": os.path.lexists(K.ext_path(site.name)),
        "ftp": pureftpd.accounts(),
        "unit enabled": bool(rec.get("enabled")),
        "unit active": S.systemctl("is-active", unit)[1].strip() == "active",
        "socket": os.path.lexists(K.sock_path(sid)),
    }


def isolated(test, site, lim=None, log=None):
    """Isolate `site` for real; un-isolated again when `test` ends. Returns the state record."""
    lines = [] if log is None else log
    rec = K.isolate(site.panel_site(), dict(lim or K.DEFAULT_LIMITS), lines.append)
    test.addCleanup(K.unisolate, rec, lambda msg: None)
    return rec
