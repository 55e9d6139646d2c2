"""The reconcile pass when aaPanel moves an isolated website's folder or gives it another website's
name: the pass never locks down a folder that may now be another website's, and never hooks
another website's nginx configuration to this website's pool. A folder renamed in aaPanel is
the same folder: un-isolating puts its recorded owners and modes back at its new place."""
import gzip
import os
import shutil
import time
import unittest

import support  # noqa: F401
from support import aapanel, isolated_site, pureftpd, systemd
from support import site_tree as T
from support.accounts import can_read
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


def web_server_file(path, mode=0o666):
    """A file the web server writes after the last stamp (file times on tmpfs move in clock ticks)."""
    time.sleep(0.02)
    write(path, "x")
    os.chown(path, *T.www())
    os.chmod(path, mode)


def recorded(sid, root):
    """{path relative to `root`: (uid, gid, mode)} as the permission snapshot recorded it."""
    with gzip.open(K.snap_path(sid), "rt") as f:
        rows = [line.rstrip("\n").split("\t", 3) for line in f]
    return {os.path.relpath(path, root): (int(uid), int(gid), int(mode, 8)) for mode, uid, gid, path in rows}


def owners_and_modes(root):
    """{path relative to `root`: (uid, gid, mode)} of `root` and everything below it."""
    return {os.path.relpath(os.fsdecode(p), root): v[:3] for p, v in T.state(root).items()}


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
                self.assertFalse(can_read((site.uid, T.ids(site.user)[1]), old + "/wp-config.php"))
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


class FolderRenamedInAaPanel(Base):
    def test_the_renamed_folder_is_the_websites_and_gets_its_owners_back(self):
        """The administrator renames a.example's folder in aaPanel's file manager and sets it as
        the website's folder: no pass takes the website for gone; it is a moved website (said
        once, nothing locked down); un-isolating puts the recorded owners and modes back there."""
        site = IsolatedSite(SID, NAME)
        old, new = site.root, site.root + "-v2"
        www = T.www()
        want = recorded(SID, old)
        T.build(old, [("wp-config.php", "f", 0o600, site.uid, www[1], "<?php // made while isolated\n")])
        os.rename(old, new)
        aapanel.list_sites([(SID, NAME, new)])
        st = {"sites": {str(SID): site.record}}
        for n in range(3):
            with self.subTest(passes=n + 1):
                web_server_file(new + "/upload-%d.txt" % n)
                result, lines, _ = self.run_pass(st)
                self.assertEqual((result, lines), (True, [MOVED % (NAME, old, new)]) if n == 0 else (False, []))
                self.assertIs(st["sites"][str(SID)], site.record)
                self.assertEqual(T.owner_mode(new + "/upload-%d.txt" % n), www + (0o666,))
                self.assertTrue(os.path.exists(K.snap_path(SID)))
                self.assertEqual(C.uid_of(site.user), site.uid)

        self.assertEqual(K.unisolate(site.record, lambda m: None), [])
        after = owners_and_modes(new)
        self.assertEqual({rel: after[rel] for rel in want}, want)
        # Made while isolated: the web server's, never wider than the site left it.
        self.assertEqual(after["wp-config.php"], www + (0o600,))
        self.assertFalse(os.path.exists(K.snap_path(SID)))
        self.assertIsNone(C.uid_of(site.user))

    def test_unisolate_finds_the_recorded_folder_or_keeps_the_snapshot(self):
        www = T.www()

        def renamed_and_remade(old, new):
            os.rename(old, new)
            T.build(old, [("", "d", 0o755), ("index.php", "f", 0o644)], www)
            return new

        def copied(old, new):
            shutil.copytree(old, new, symlinks=True)
            for top, dirs, files in os.walk(new):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    st = os.lstat(os.path.join(old, os.path.relpath(name, new)))
                    os.lchown(name, st.st_uid, st.st_gid)
            shutil.rmtree(old)
            return new

        def removed(old, new):
            shutil.rmtree(old)
            return new

        def renamed_seen_then_deleted(old, new):
            os.rename(old, new)
            aapanel.list_sites([(SID, NAME, new)])
            K.reconcile({"sites": {str(SID): self.site.record}}, lambda m: None)
            aapanel.list_sites([])
            return new

        # (label, arrange(old, new) -> the folder to look at, the snapshot applied there, kept)
        cases = [
            ("renamed, a new folder made at the old path", renamed_and_remade, True, False),
            ("aaPanel names a copy; the recorded folder is gone", copied, False, True),
            ("neither folder is there", removed, None, False),
            ("deleted in aaPanel after a pass saw the rename", renamed_seen_then_deleted, True, False),
        ]
        for label, arrange, applied, kept in cases:
            with self.subTest(label):
                isolated_site.remove_all()
                self.site = site = IsolatedSite(SID, NAME)
                old, new = site.root, site.root + "-v2"
                want = recorded(SID, old)
                locked = owners_and_modes(old)
                folder = arrange(old, new)
                if label != "deleted in aaPanel after a pass saw the rename":
                    aapanel.list_sites([(SID, NAME, new)])
                others = T.state(old)

                errors = K.unisolate(site.record, lambda m: None)
                self.assertEqual(os.path.exists(K.snap_path(SID)), kept)
                self.assertEqual(T.state(old), others)  # whatever stands at the old path is another's
                self.assertIsNone(C.uid_of(site.user))
                if applied is None:
                    self.assertEqual(errors, [])
                    continue
                after = owners_and_modes(folder)
                if applied:
                    self.assertEqual(errors, [])
                    self.assertEqual(after, want)
                else:
                    self.assertEqual(len(errors), 1)
                    self.assertIn(new, errors[0])
                    self.assertTrue(errors[0].endswith("; the permission snapshot was kept"), errors[0])
                    # Handed back as without a snapshot: the web server's, never wider than locked.
                    handed = {rel: ((www + (m,)) if uid == site.uid else (uid, gid, m))
                              for rel, (uid, gid, m) in locked.items()}
                    self.assertEqual(after, handed)


class DeviceRenumbered(Base):
    """A reboot numbered the site folder's device anew (same folder, same inode): the record
    still holds the number from isolation."""

    def renumbered(self):
        site = IsolatedSite(SID, NAME)
        aapanel.list_sites([site.row()])
        now = os.stat(site.root)
        site.record["path_dev"] = now.st_dev + 1
        return site, now

    def test_unisolated_before_any_pass_the_owners_go_back(self):
        site, _ = self.renumbered()
        want = recorded(SID, site.root)
        self.assertEqual(K.unisolate(site.record, lambda m: None), [])
        self.assertEqual(owners_and_modes(site.root), want)
        self.assertFalse(os.path.exists(K.snap_path(SID)))
        self.assertIsNone(C.uid_of(site.user))

    def test_a_pass_writes_the_new_number_and_locks_down_on(self):
        site, now = self.renumbered()
        want = dict(site.record, path_dev=now.st_dev)
        st = {"sites": {str(SID): site.record}}
        www = T.www()
        for n in range(2):
            with self.subTest(passes=n + 1):
                new_file = "%s/upload-%d.txt" % (site.root, n)
                web_server_file(new_file)
                self.assertEqual(self.run_pass(st)[:2], (n == 0, []))
                self.assertEqual(st, {"sites": {str(SID): want}})
                self.assertEqual(T.owner_mode(new_file), (site.uid, www[1], 0o640))


class SameFolderSpelledOtherwise(Base):
    def test_another_spelling_of_the_recorded_folder_is_no_move(self):
        """aaPanel's row names the recorded folder with a doubled "/", a "/./" or through a link:
        the minute lock-down goes on and nothing is logged."""
        site = IsolatedSite(SID, NAME)
        link = aapanel.WWWROOT + "/a.link"
        os.symlink(os.path.basename(site.root), link)
        self.addCleanup(os.unlink, link)
        st = {"sites": {str(SID): site.record}}
        www = T.www()
        spellings = [aapanel.WWWROOT + "//" + NAME, aapanel.WWWROOT + "/./" + NAME, link, link + "/"]
        for n, listed in enumerate(spellings):
            with self.subTest(listed=listed):
                aapanel.list_sites([(SID, NAME, listed)])
                new_file = "%s/upload-%d.txt" % (site.root, n)
                web_server_file(new_file, 0o644)
                self.assertEqual(self.run_pass(st)[:2], (False, []))
                self.assertNotIn("moved_to", site.record)
                self.assertEqual(T.owner_mode(new_file), (site.uid, www[1], 0o640))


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
