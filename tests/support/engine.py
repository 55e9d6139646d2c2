"""A machine to isolate websites on, for the engine's tests.

`install()` stands up, once per test file: the systemctl stand-in, aaPanel's nginx (running, with
its init script) and shared PHP 8.3 pool, the data folders and Pure-FTPd's tool on a test account
file. `Website` is one aaPanel website on it: its folder of the web server's files, its nginx
configuration, FTP accounts inside it, and the panel site the engine is given. `machine()` reads
everything an isolation changes, so a test can compare before and after.
"""
import contextlib
import grp
import os
import pwd
import shutil
import subprocess
import time

from . import aapanel as A
from . import site_tree as T
from . import systemd as S
from .files import read_bytes, write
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
    for d in ("bin", "etc"):
        os.makedirs("/www/server/pure-ftpd/" + d, exist_ok=True)
    if not os.path.lexists(C.FTP_PW):
        os.symlink(shutil.which("pure-pw"), C.FTP_PW)
    _installed.append(A.start_shared_php("83"))
    # nginx listens on port 80 once a website is configured.
    A.add_site("default.test", text="server {\n    listen 80 default_server;\n    return 404;\n}\n")
    A.start_nginx()


def uninstall():
    A.stop_nginx()
    for p in _installed:
        A.stop_process(p)
    S.reset()
    del _installed[:]


INDEX_HTML = "<html>home of {name}</html>\n"


class Website:
    """An aaPanel website `name` with id `sid`: its folder of web server files and nginx config.

    `ftp` names FTP accounts (login, uid, gid) whose homes lie inside the folder; they are written
    to the account file beside the accounts already there. Everything is removed again when the
    test that made it ends (after any un-isolation the test itself registered).
    """

    def __init__(self, test, sid, name, ftp=(), extra=()):
        self.sid, self.name = sid, name
        self.root = A.WWWROOT + "/" + name
        self.user = K.user_name(sid)
        self.unit = K.unit_name(sid)
        www = (C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER))
        T.build(self.root, [
            ("", "d", 0o755) + www,
            ("index.html", "f", 0o644) + www,
            ("index.php", "f", 0o644) + www,
            ("wp-config.php", "f", 0o640) + www,
            ("uploads", "d", 0o775) + www,
            ("uploads/a.jpg", "f", 0o664) + www,
            ("cache", "d", 0o777) + www,
            ("root-file", "f", 0o600, 0, 0),
            ("link-out", "l", None) + www + ("/etc/passwd",),
        ] + list(extra))
        write(self.root + "/index.html", INDEX_HTML.format(name=name))
        self.conf = A.add_site(name, self.root)
        self.ftp = list(ftp)
        lines = "".join("%s:$1$pf$abcdefghijklmnopqrstuv:%d:%d::%s/./::::::::::::\n" % (login, uid, gid, self.root)
                        for login, uid, gid in self.ftp)
        if lines:
            with open(C.FTP_PASSWD, "a") as f:
                f.write(lines)
            subprocess.run([C.FTP_PW, "mkdb", C.FTP_PDB, "-f", C.FTP_PASSWD], check=True)
        test.addCleanup(self.remove)
        reload_nginx()

    def panel_site(self, path=None):
        return {"id": self.sid, "name": self.name, "path": path or self.root, "status": "1", "type": "PHP"}

    def remove(self):
        """Take away whatever an isolation left, then the website itself."""
        subprocess.run(["systemctl", "disable", "--now", self.unit], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["userdel", "--force", self.user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in (K.unit_path(self.sid), K.pool_path(self.sid), K.snap_path(self.sid), K.stamp_path(self.sid),
                  self.conf, A.PANEL + "/vhost/rewrite/%s.conf" % self.name):
            if os.path.lexists(p):
                os.unlink(p)
        for p in (self.root, K.tmp_path(self.sid), C.NGX_EXT + "/" + self.name,
                  S.CONTROL_DIR + "/" + self.unit + ".d"):
            shutil.rmtree(p, ignore_errors=True)
        if os.path.exists(C.FTP_PASSWD):
            logins = {f[0] + ":" for f in self.ftp}
            with open(C.FTP_PASSWD) as f:
                keep = [l for l in f if not any(l.startswith(x) for x in logins)]
            write(C.FTP_PASSWD, "".join(keep))
        reload_nginx()


def reload_nginx():
    """Reload nginx and wait until its workers run the new configuration."""
    pid = int(read_bytes(A.NGX_DIR + "/logs/nginx.pid"))
    old = _children(pid)
    subprocess.run([A.NGX_BIN, "-s", "reload"], check=True)
    deadline = time.time() + 10
    while _children(pid) & old and time.time() < deadline:
        time.sleep(0.02)


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return set(f.read().split())
    except OSError:
        return set()


def ftp_ids():
    """{login: (uid, gid)} of the FTP account file."""
    try:
        with open(C.FTP_PASSWD) as f:
            return {l.split(":")[0]: (int(l.split(":")[2]), int(l.split(":")[3])) for l in f if l.count(":") > 5}
    except FileNotFoundError:
        return {}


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
        "ftp": ftp_ids(),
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


@contextlib.contextmanager
def patched(module, name, fake):
    """module.name is `fake` inside the block, and the original again after it."""
    real = getattr(module, name)
    setattr(module, name, fake)
    try:
        yield real
    finally:
        setattr(module, name, real)
