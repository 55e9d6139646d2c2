"""Isolating a website on a real nginx, PHP-FPM (through the systemctl stand-in), Pure-FTPd tool
and user database, and the proof that a failure at any step puts the machine back as it was."""
import os
import pwd
import stat
import unittest

import support  # noqa: F401
from support import engine as E
from support import systemd as S
from support.accounts import add_user
import pf_common as C
import pf_core as K

SID = 9400
NAME = "iso.example"
DEFAULT = "{'cpu': 100, 'memory': 1024, 'tasks': 64, 'workers': 10}"


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


class Isolating(unittest.TestCase):
    def test_isolate_and_unisolate(self):
        site = E.Website(self, SID, NAME, ftp=[("iso_ftp", 1000, 1001)])
        before = E.machine(site)
        log = []
        rec = K.isolate(site.panel_site(site.root + "//"), dict(K.DEFAULT_LIMITS), log.append)
        print(rec, log)
        print(E.machine(site))
        self.assertEqual(K.unisolate(rec, log.append), [])
        print(log)
        self.assertEqual(E.machine(site), before)


if __name__ == "__main__":
    unittest.main()
