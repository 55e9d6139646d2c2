"""Isolated websites built by hand, as the isolation leaves them, for the engine's tests.

Everything is real: the site user, its temp folder, the permission snapshot and stamp, the
locked-down files, the pool and unit files with the pool started through the systemctl stand-in,
the nginx hook file and include line in aaPanel's nginx layout, and aaPanel's website list as a
site.db. `record` is the state record in the isolation's own key order.
"""
import os
import shutil
import subprocess
import time

import pf_common as C
import pf_core as K
from . import aapanel, accounts, systemd
from .files import write
from .website import Website

PHP_VERSIONS = ("83", "82")
# Files as aaPanel leaves a new website: the web server's, readable by all (the folder itself root's).
SITE_FILES = [("", "d", 0o755, 0, 0), ("index.php", "f", 0o644), ("data", "d", 0o755),
              ("data/config.php", "f", 0o644), ("style.css", "f", 0o644)]
_users = set()


def install():
    """aaPanel's nginx and PHP layout, its nginx init script, the systemctl stand-in and the data
    folders; once per test file."""
    aapanel.install_nginx(PHP_VERSIONS)
    aapanel.install_init_script()
    for ver in PHP_VERSIONS:
        aapanel.install_php(ver)
    systemd.install()
    C.ensure_dirs()


class IsolatedSite(Website):
    def __init__(self, sid, name, php="83"):
        super().__init__(sid, name, php, tree=SITE_FILES)
        self.inc = "enable-php-%s.conf" % php
        # Site users outlive remove_all (making one takes a while); remove_users ends them.
        self.uid = C.uid_of(self.user)
        if self.uid is None:
            self.uid = accounts.add_user(self.user)
            _users.add(self.user)

        tmp = K.tmp_path(sid)
        os.makedirs(tmp, mode=0o700)
        os.chown(tmp, self.uid, self.uid)
        K.snapshot_perms(sid, self.root)
        write(self.stamp, "")
        K.lock_down(self.root, self.user)

        write(K.pool_path(sid), K.pool_conf(sid, self.root, K.DEFAULT_LIMITS), mode=0o600)
        write(K.unit_path(sid), K.unit_conf(sid, name, php))
        # The stand-in reads unit files afresh and keeps no limits: neither a daemon-reload nor
        # the limits are needed for the pool to run.
        code, out = systemd.systemctl("enable", "--now", self.unit)
        if code != 0 or not K.wait_socket(sid):
            raise RuntimeError("the site pool did not start: " + out)

        write(K.ext_path(name), K.ext_conf(sid, self.inc))
        added = C.add_ext_include(name)
        now = int(time.time())
        self.record = {
            "id": sid, "name": name, "path": self.root, "user": self.user, "uid": self.uid, "php": php,
            "php_inc": self.inc, "limits": dict(K.DEFAULT_LIMITS), "ftp": [], "ext_include_added": added,
            "http_before": 200, "http_after": 200, "warning": "", "isolated_at": now, "stamp": now,
            "path_dev": os.stat(self.root).st_dev, "path_ino": os.stat(self.root).st_ino,
        }

    @property
    def stamp(self):
        return K.stamp_path(self.sid)

    def unit_state(self):
        return systemd.unit(self.unit).get("ActiveState", "inactive")


def remove_users():
    """The site users every IsolatedSite made; once per test file, at its end."""
    while _users:
        accounts.remove_user(_users.pop())


def remove_all():
    """Undo every IsolatedSite and what a test did around them: units, files, lists;
    aaPanel's PHP include files are written afresh."""
    if systemd.STATE:
        systemd.reset()
    for folder in (aapanel.WWWROOT, aapanel.VHOST + "/extension", C.POOLS, C.TMP, C.SNAP):
        for entry in os.listdir(folder) if os.path.isdir(folder) else ():
            subprocess.run(["rm", "-rf", os.path.join(folder, entry)])
    for entry in os.listdir(aapanel.VHOST):
        if entry.endswith(".conf"):
            os.unlink(os.path.join(aapanel.VHOST, entry))
    for entry in os.listdir(C.WORK):
        if entry.startswith(".stamp-"):
            os.unlink(os.path.join(C.WORK, entry))
    for path in (aapanel.SITE_DB, C.FTP_PASSWD, C.FTP_PDB, aapanel.NGX_DIR + "/logs/init.calls"):
        if os.path.exists(path):
            os.unlink(path)
    shutil.rmtree(C.PANEL + "/data", ignore_errors=True)
    aapanel.install_nginx(PHP_VERSIONS)
