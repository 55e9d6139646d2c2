"""The reconcile pass when aaPanel moves an isolated website's folder or gives it another website's
name: the pass never locks down a folder that may now be another website's, and never hooks
another website's nginx configuration to this website's pool."""
import os
import subprocess
import time
import unittest

import support  # noqa: F401
from support import aapanel, isolated_site, pureftpd, systemd
from support import site_tree as T
from support.files import read_text, write
from support.isolated_site import IsolatedSite
from support.website import Website
import pf_common as C
import pf_core as K

SID, OTHER = 9311, 9312
NAME, OTHER_NAME, FREE_NAME = "a.example", "b.example", "c.example"
UNREADABLE = "reconcile: the aaPanel website list could not be read; no website counts as gone in this pass"
MOVED = ("reconcile: the folder of %s moved in aaPanel from %s to %s; its files are no longer locked down: "
         "un-isolate and isolate it again")
HELD = "reconcile: %s keeps its name: the new name %r given in aaPanel is held by another website"


def setUpModule():
    isolated_site.install()


def tearDownModule():
    isolated_site.remove_users()


def reads_as(uid, gid, path):
    """Whether the user `uid` opens `path` for reading, tried as that user with no other group."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "cat", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def web_server_file(path, mode=0o666):
    """A file the web server writes after the last stamp (file times on tmpfs move in clock ticks)."""
    time.sleep(0.02)
    write(path, "x")
    os.chown(path, *T.www())
    os.chmod(path, mode)


class Base(unittest.TestCase):
    def setUp(self):
        isolated_site.remove_all()
        self.addCleanup(isolated_site.remove_all)

    def run_pass(self, st):
        """(result, log lines, systemctl calls) of one pass."""
        systemd.clear_calls()
        lines = []
        result = K.reconcile(st, lines.append)
        return result, lines, systemd.calls()


class FolderMovedInAaPanel(Base):
    def test_new_website_on_the_old_folder_keeps_its_files(self):
        """aaPanel gives a.example another folder, then makes b.example on the old one: no pass
        hands b's files or FTP account to a's user, who cannot read b's wp-config.php."""
        site = IsolatedSite(SID, NAME)
        old, new = site.root, aapanel.WWWROOT + "/a-moved"
        www = T.www()
        T.build(new, [("", "d", 0o755), ("index.php", "f", 0o644)], www)
        time.sleep(0.02)
        Website(OTHER, OTHER_NAME, tree=None, root=old)
        T.build(old, [("wp-config.php", "f", 0o640, www[0], www[1], "<?php define('DB_PASSWORD', 's');\n")])
        pureftpd.install()
        pureftpd.add(old, [("bftp", www[0], www[1])])
        aapanel.list_sites([(SID, NAME, new), (OTHER, OTHER_NAME, old)])
        trees = T.state(old), T.state(new)
        want = dict(site.record, moved_to=new)
        st = {"sites": {str(SID): site.record}}

        for n in range(3):
            with self.subTest(passes=n + 1):
                result, lines, calls = self.run_pass(st)
                self.assertFalse(reads_as(site.uid, T.ids(site.user)[1], old + "/wp-config.php"))
                self.assertEqual((T.state(old), T.state(new)), trees)
                self.assertEqual(pureftpd.ids("bftp"), www)
                self.assertEqual((result, lines), (True, [MOVED % (NAME, old, new)]) if n == 0 else (False, []))
                self.assertEqual(calls, [["is-active", site.unit]])
                self.assertEqual(st, {"sites": {str(SID): want}})

    def test_the_line_is_written_once_per_folder_and_a_return_resumes(self):
        """Each pass gets a new web server file in the recorded folder: it is locked down only
        while aaPanel gives the recorded folder (trailing "/" aside)."""
        site = IsolatedSite(SID, NAME)
        old = site.root
        moved, again = aapanel.WWWROOT + "/a-moved", old + "/sub"
        st = {"sites": {str(SID): site.record}}
        # (folder aaPanel gives, None for an unreadable list; lines; result; moved_to; locked down)
        steps = [
            (old + "/", [], False, None, True),
            (old + "//", [], False, None, True),
            (moved, [MOVED % (NAME, old, moved)], True, moved, False),
            (moved, [], False, moved, False),
            (moved + "/", [], False, moved, False),
            (again, [MOVED % (NAME, old, again)], True, again, False),
            (None, [UNREADABLE], False, again, False),
            (aapanel.WWWROOT, [MOVED % (NAME, old, aapanel.WWWROOT)], True, aapanel.WWWROOT, False),
            (old + "/", [], True, None, True),
        ]
        www = T.www()
        for n, (listed, lines, result, moved_to, locked) in enumerate(steps):
            with self.subTest(step=n, listed=listed):
                if listed is None:
                    aapanel.break_site_list()
                else:
                    aapanel.list_sites([(SID, NAME, listed)])
                new_file = "%s/f%d.txt" % (old, n)
                web_server_file(new_file)
                self.assertEqual(self.run_pass(st)[:2], (result, lines))
                self.assertEqual(site.record.get("moved_to"), moved_to)
                self.assertEqual("moved_to" in site.record, moved_to is not None)
                self.assertEqual(T.owner_mode(new_file), (site.uid, www[1], 0o640) if locked else www + (0o666,))
        # Back in the recorded folder, what changed while it was moved was locked down as well.
        for n in range(len(steps)):
            self.assertEqual(T.owner_mode("%s/f%d.txt" % (old, n)), (site.uid, www[1], 0o640))

    def test_the_rest_of_the_turn_runs_while_moved(self):
        """Moved and renamed in one pass, with the pool stopped: the rename and the PHP follow-up
        are done and the pool restarted; the line names the new name."""
        site = IsolatedSite(SID, NAME)
        moved = aapanel.WWWROOT + "/a-moved"
        os.unlink(site.conf)
        Website(SID, FREE_NAME, tree=None, root=site.root)
        aapanel.list_sites([(SID, FREE_NAME, moved)])
        systemd.systemctl("stop", site.unit)
        st = {"sites": {str(SID): site.record}}
        result, lines, calls = self.run_pass(st)
        self.assertIs(result, True)
        self.assertEqual(lines, [MOVED % (FREE_NAME, site.root, moved),
                                 "reconcile: nginx hook for %s restored" % FREE_NAME,
                                 "reconcile: extension include for %s restored in the site config" % FREE_NAME,
                                 "reconcile: restarted pool of %s" % FREE_NAME])
        self.assertEqual(calls, [["is-active", site.unit], ["restart", site.unit]])
        self.assertEqual((site.record["name"], site.record["moved_to"]), (FREE_NAME, moved))
        self.assertEqual(read_text(K.ext_path(FREE_NAME)), K.ext_conf(SID, site.inc))
        self.assertFalse(os.path.exists(K.ext_path(NAME)))
        self.assertTrue(C.ext_included_before_php(FREE_NAME))
        self.assertEqual(site.unit_state(), "active")


class RenameOntoAnotherName(Base):
    def test_name_another_website_holds_is_refused(self):
        """aaPanel's list gives a.example the name of b.example, isolated or not: the pass keeps
        a's name, leaves b's configuration and hook alone; a later free name is followed."""
        for other_isolated in (False, True):
            with self.subTest(other_isolated=other_isolated):
                isolated_site.remove_all()
                site = IsolatedSite(SID, NAME)
                other = IsolatedSite(OTHER, OTHER_NAME) if other_isolated else Website(OTHER, OTHER_NAME)
                other_hook = K.ext_conf(OTHER, other.inc) if other_isolated else None
                other_conf = read_text(other.conf)
                aapanel.list_sites([(SID, OTHER_NAME, site.root), other.row()])
                want = dict(site.record)
                st = {"sites": {str(SID): site.record}}
                for _ in range(2):
                    result, lines, _ = self.run_pass(st)
                    self.assertEqual((result, lines), (False, [HELD % (NAME, OTHER_NAME)]))
                    self.assertEqual(site.record, want)
                    self.assertEqual(read_text(other.conf), other_conf)
                    hook = K.ext_path(OTHER_NAME)
                    self.assertEqual(read_text(hook) if os.path.exists(hook) else None, other_hook)
                    self.assertEqual(read_text(K.ext_path(NAME)), K.ext_conf(SID, site.inc))
                    self.assertTrue(C.ext_included_before_php(NAME))

                os.unlink(site.conf)
                Website(SID, FREE_NAME, tree=None, root=site.root)
                aapanel.list_sites([(SID, FREE_NAME, site.root), other.row()])
                result, lines, _ = self.run_pass(st)
                self.assertEqual((result, lines), (True, [
                    "reconcile: nginx hook for %s restored" % FREE_NAME,
                    "reconcile: extension include for %s restored in the site config" % FREE_NAME]))
                self.assertEqual(site.record["name"], FREE_NAME)
                self.assertEqual(read_text(K.ext_path(FREE_NAME)), K.ext_conf(SID, site.inc))
                self.assertEqual(read_text(other.conf), other_conf)


if __name__ == "__main__":
    unittest.main()
