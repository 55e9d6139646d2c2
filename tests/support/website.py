"""One aaPanel website for a test, built the one way aaPanel builds it: its folder of the web
server's files, its rewrite file and nginx configuration (aaPanel's template or a given text), its
row in aaPanel's website list and its Pure-FTPd accounts, each part when the test asks for it.
Isolated websites (support.isolated_site) and the engine's and the server's websites start here.
"""
import os
import shutil
import subprocess
import unittest

import pf_core as K
from . import aapanel, accounts, pureftpd, site_tree, systemd


class Website:
    """aaPanel's website `name` with id `sid`.

    `tree` holds site_tree.build entries below the folder, owned by the web server unless an entry
    names its owner; None leaves the folder to the test. `text` replaces the configuration that
    aaPanel's template writes for `php`; `conf` false writes none. `listed` adds the website's row
    to aaPanel's list. `ftp` holds (login, uid, gid) accounts whose home is the folder. With
    `test`, `remove` runs when the test ends.
    """

    def __init__(self, sid, name, php="83", tree=(), text=None, conf=True, listed=False, ftp=(), root=None,
                 test=None):
        self.sid, self.name, self.php = sid, name, php
        self.root = root or aapanel.WWWROOT + "/" + name
        self.conf = aapanel.conf_path(name)
        self.ftp = [login for login, _, _ in ftp]
        if tree is not None:
            www = site_tree.www()
            site_tree.build(self.root, [("", "d", 0o755) + www] + list(tree), www)
        if conf:
            aapanel.write_site_conf(name, aapanel.site_conf_text(name, self.root, php) if text is None else text)
        if listed:
            aapanel.list_site(sid, name, self.root)
        if ftp:
            pureftpd.install()
            pureftpd.add(self.root, ftp)
        if test is not None:
            test.addCleanup(self.remove)

    @property
    def user(self):
        return K.user_name(self.sid)

    @property
    def unit(self):
        return K.unit_name(self.sid)

    def row(self):
        """The website in aaPanel's list: (id, name, path)."""
        return self.sid, self.name, self.root

    def panel_site(self, path=None):
        """The website as aaPanel's list gives it to the engine."""
        return {"id": self.sid, "name": self.name, "path": path or self.root, "status": "1", "type": "PHP"}

    def remove(self):
        """Take away whatever an isolation left (on the systemctl stand-in), then the website."""
        subprocess.run(["systemctl", "disable", "--now", self.unit], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["userdel", "--force", self.user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in (K.unit_path(self.sid), K.pool_path(self.sid), K.snap_path(self.sid), K.stamp_path(self.sid),
                  self.conf, aapanel.rewrite_path(self.name)):
            if os.path.lexists(p):
                os.unlink(p)
        for p in (self.root, K.tmp_path(self.sid), os.path.dirname(K.ext_path(self.name)),
                  systemd.CONTROL_DIR + "/" + self.unit + ".d"):
            shutil.rmtree(p, ignore_errors=True)
        pureftpd.remove(self.ftp)
        if aapanel.nginx_running():
            aapanel.reload_nginx()


class SiteTestCase(unittest.TestCase):
    """The folder of a website of a real site user, for the ownership tests, which build the tree
    themselves: self.sid, self.user, self.uid, self.www, self.root."""
    offset = 0  # this test class's site id within the test file's block
    label = "site"

    def setUp(self):
        self.sid = site_tree.site_id(self.offset)
        site = Website(self.sid, "%s%d.example" % (self.label, self.sid), tree=None, conf=False)
        self.user, self.root = site.user, site.root
        self.uid = accounts.add_user(self.user, self)
        self.www = site_tree.www()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])

    def path(self, rel):
        return os.path.join(self.root, rel) if rel else self.root

    def make_outside(self, file_mode, folder_mode):
        """Another website's folder of web server files; returns it with its state."""
        outside = "%s/victim%d.example" % (aapanel.WWWROOT, self.sid)
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        site_tree.build(outside, [("", "d", 0o755), ("config.php", "f", file_mode), ("data", "d", folder_mode),
                                  ("data/db.sqlite", "f", file_mode)], self.www)
        return outside, site_tree.state(outside)
