"""Un-isolating a website isolated for real; each step failing; unit and file removal."""
import contextlib
import os
import re
import subprocess
import unittest

import support  # noqa: F401
from support import aapanel as A
from support import doubles as D
from support import engine as E
from support import pureftpd
from support import systemd as S
from support.files import read_bytes, write
import pf_common as C
import pf_core as K

SID = 9500
NAME = "unisolate.example"
START = "un-isolate unisolate.example (site 9500): start"
DONE = "un-isolate unisolate.example: done"
FTP = [("un_a", 1000, 1001), ("un_b", 1002, 1003)]


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


def wrapping(double, *args):
    """For faults: `double` of support.doubles around the function in place when the block starts."""
    return lambda real: double(real, *args)


@contextlib.contextmanager
def faults(*entries):
    """Each (module, attribute, make) puts make(current function) in place for the block."""
    with contextlib.ExitStack() as stack:
        for module, attr, make in entries:
            stack.enter_context(D.patched(module, attr, make(getattr(module, attr))))
        yield


class Unisolating(unittest.TestCase):
    def test_same_record_twice(self):
        site = E.website(self, SID, NAME, ftp=FTP)
        before = E.machine(site)
        rec = E.isolated(self, site)
        for run in (1, 2):
            with self.subTest(run=run):
                log = []
                self.assertEqual(K.unisolate(rec, log.append), [])
                self.assertEqual(log, [START, DONE])
                self.assertEqual(E.machine(site), before)
        for path in (K.snap_path(SID), K.stamp_path(SID), C.NGX_EXT + "/" + NAME):
            self.assertFalse(os.path.lexists(path), path)

    def test_each_step_failing(self):
        site = E.website(self, SID, NAME, ftp=FTP)
        hook = K.ext_path(NAME)
        snap = K.snap_path(SID)
        gone = FileNotFoundError(2, "No such file or directory", "systemctl")
        timed_out = subprocess.TimeoutExpired(["userdel", site.user], 600)
        steps = {
            1: (K, "_rm", wrapping(D.failing_for, hook, PermissionError(13, "Permission denied", hook)),
                "[Errno 13] Permission denied: '%s'" % hook),
            2: (C, "run", wrapping(D.run_raising_for, "systemctl", gone),
                "[Errno 2] No such file or directory: 'systemctl'"),
            3: (K, "ftp_set", lambda real: D.raising(RuntimeError("pure-pw broke")), "pure-pw broke"),
            4: (K, "restore_perms", lambda real: D.raising(ValueError("damaged snapshot")),
                "damaged snapshot; the permission snapshot was kept"),
            6: (C, "run", wrapping(D.run_raising_for, "userdel", timed_out), str(timed_out)),
            7: (K, "_rm", wrapping(D.failing_for, snap, PermissionError(13, "Permission denied", snap)),
                "[Errno 13] Permission denied: '%s'" % snap),
        }
        # A pool left running may start a new worker for each one killed: userdel may refuse its user.
        busy = "userdel %s failed: userdel: user %s is currently used by process <pid>" % (site.user, site.user)

        def pid_out(text):
            return re.sub(r"(currently used by process )\d+$", r"\1<pid>", text)
        # Each step alone, then all but the temp folder removal, which never fails.
        for failing in [[n] for n in sorted(steps)] + [sorted(steps)]:
            with self.subTest(steps=failing):
                rec = E.isolated(self, site)
                reloads = len(A.init_calls())
                log = []
                with faults(*[steps[n][:3] for n in failing]):
                    errors = K.unisolate(rec, log.append)
                refused = busy in [pid_out(e) for e in errors]
                if refused:
                    self.assertIn(2, failing)
                user_left = refused or 6 in failing
                # The user deletion fails as the double makes it, or userdel refuses a user whose pool
                # still runs. A kept snapshot is not removed, so its removal cannot fail; a site user
                # left keeps the snapshot and the stamp for the retry.
                texts = []
                for n in sorted(set(failing) | ({6} if refused else set())):
                    if not (n == 7 and (4 in failing or user_left)):
                        texts.append(steps[n][3] if n in failing else busy)
                self.assertEqual([pid_out(e) for e in errors], texts)
                self.assertEqual([pid_out(line) for line in log],
                                 [START] + ["  un-isolate step failed: " + t for t in texts] + [DONE + " with errors"])
                now = E.machine(site)
                if 1 in failing:  # the step ends before nginx reloads
                    self.assertEqual(len(A.init_calls()), reloads)
                    self.assertTrue(now["hook file"])
                if 2 in failing:  # nothing of the unit was removed
                    self.assertTrue(now["unit file"] and now["unit active"])
                if 3 in failing:  # the second account was not tried
                    self.assertEqual(now["ftp"]["un_b"], (rec["uid"], C.gid_of("www")))
                self.assertEqual(os.path.exists(snap), 4 in failing or 7 in failing or user_left)
                self.assertEqual(os.path.exists(K.stamp_path(SID)), (7 in failing and 4 not in failing) or user_left)
                self.assertEqual(rec.get("unisolating"), True if user_left else None)
                self.assertFalse(now["temp folder"])
                self.assertEqual(now["user"], user_left)
                # A second run takes away what the first one left.
                self.assertEqual(K.unisolate(rec, lambda m: None), [])

    def test_site_gone_puts_owners_back_while_its_folder_stays(self):
        """The site user's uid is handed out again: a folder aaPanel no longer lists gets its
        owners and modes back all the same."""
        site = E.website(self, SID, NAME)
        before = E.machine(site)["tree"]
        rec = E.isolated(self, site)
        log = []
        self.assertEqual(K.unisolate(rec, log.append, site_gone=True), [])
        self.assertEqual(log, [START, DONE])
        now = E.machine(site)
        self.assertEqual(now["tree"], before)
        self.assertFalse(now["user"] or now["unit file"] or now["hook file"])
        self.assertFalse(os.path.lexists(K.snap_path(SID)))

    def test_missing_site_folder_is_no_error(self):
        site = E.website(self, SID, NAME)
        rec = E.isolated(self, site)
        subprocess.run(["rm", "-rf", site.root], check=True)
        self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertFalse(E.machine(site)["user"])

    def test_extension_folder_and_include_line(self):
        site = E.website(self, SID, NAME)
        folder = C.NGX_EXT + "/" + NAME
        # (include line added by us, another file in the folder, line and folder stay)
        cases = [(True, None, False), (True, ".keep", True), (True, "other.conf", True), (False, None, True)]
        for added, other, stays in cases:
            with self.subTest(added=added, other=other):
                before = read_bytes(site.conf)
                rec = E.isolated(self, site)
                rec["ext_include_added"] = added
                if not added:
                    del rec["ext_include_added"]
                if other:
                    write(folder + "/" + other, "")
                reloads = len(A.init_calls())
                self.assertEqual(K.unisolate(rec, lambda m: None), [])
                self.assertFalse(os.path.lexists(K.ext_path(NAME)))
                self.assertEqual(os.path.isdir(folder), stays)
                self.assertEqual("# Pinfold" in read_bytes(site.conf).decode(), stays)
                self.assertGreater(len(A.init_calls()), reloads)
                if other:
                    os.unlink(folder + "/" + other)
                if stays:
                    C.remove_ext_include(NAME)
                    os.rmdir(folder)
                self.assertEqual(read_bytes(site.conf), before)

    def test_ftp_tool_missing(self):
        site = E.website(self, SID, NAME, ftp=FTP)
        rec = E.isolated(self, site)
        moved = pureftpd.accounts()
        with D.patched(C, "FTP_PW", "/www/server/pure-ftpd/bin/missing"):
            self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertEqual(pureftpd.accounts(), moved)

    def test_temp_folder_removed_without_following_links(self):
        """The site's PHP writes the temp folder: links in it lead nowhere when it is removed."""
        site = E.website(self, SID, NAME)
        rec = E.isolated(self, site)
        outside = "/www/outside"
        write(outside + "/keep/file", "keep")
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        tmp = K.tmp_path(SID)
        os.symlink(outside + "/keep", tmp + "/to-folder")
        os.symlink(outside + "/keep/file", tmp + "/to-file")
        os.link(outside + "/keep/file", tmp + "/hard")
        os.mkfifo(tmp + "/fifo")
        # Deeper than a path can be long.
        fd = os.open(tmp, os.O_RDONLY)
        for _ in range(1500):
            os.mkdir("ddd", dir_fd=fd)
            os.symlink(outside + "/keep", "up", dir_fd=fd)
            deeper = os.open("ddd", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        os.close(fd)
        self.assertEqual(K.unisolate(rec, lambda m: None), [])
        self.assertFalse(os.path.lexists(tmp))
        self.assertEqual(os.listdir(outside + "/keep"), ["file"])
        self.assertEqual(read_bytes(outside + "/keep/file"), b"keep")

    def test_temp_folder_removal_leaves_mounts_inside_alone(self):
        """A folder or a file bind-mounted into the temp folder (the same file system) is not the
        site's: what it shows stays."""
        site = E.website(self, SID, NAME)
        rec = E.isolated(self, site)
        outside = "/www/outside"
        write(outside + "/keep/file", "keep")
        write(outside + "/single", "single")
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        tmp = K.tmp_path(SID)
        os.mkdir(tmp + "/bound")
        write(tmp + "/bound-file", "")
        for source, point in ((outside + "/keep", tmp + "/bound"), (outside + "/single", tmp + "/bound-file")):
            subprocess.run(["mount", "--bind", source, point], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", point])
        self.assertEqual(os.stat(tmp + "/bound").st_dev, os.stat(tmp).st_dev)
        write(tmp + "/sess_1", "x")
        K.unisolate(rec, lambda m: None)
        self.assertFalse(os.path.lexists(tmp + "/sess_1"))
        self.assertEqual(os.listdir(outside + "/keep"), ["file"])
        self.assertEqual(read_bytes(outside + "/keep/file"), b"keep")
        self.assertEqual(read_bytes(outside + "/single"), b"single")

    def test_default_log_is_the_one_of_load_time(self):
        lines = []
        with D.patched(C, "log", lines.append):
            K.unisolate({"id": SID + 50, "name": "gone.example", "path": "/www/wwwroot/gone.example",
                         "user": K.user_name(SID + 50)})
        self.assertEqual(lines, [])
        self.assertEqual([l.split(" ", 2)[2] for l in C.tail_log(2)],
                         ["un-isolate gone.example (site 9550): start\n", "un-isolate gone.example: done\n"])

    def test_record_lacking_a_key(self):
        for key in ("id", "name", "path", "user"):
            with self.subTest(key=key):
                rec = {"id": SID, "name": NAME, "path": "/www/wwwroot/x", "user": "pf_%d" % SID}
                del rec[key]
                log = []
                S.clear_calls()
                with self.assertRaises(KeyError):
                    K.unisolate(rec, log.append)
                self.assertEqual((log, S.calls()), ([], []))
        with self.assertRaises(ValueError):
            K.unisolate({"id": "x", "name": NAME, "path": "/x", "user": "u"}, lambda m: None)


UNIT_TEXT = "[Service]\nExecStart=/bin/sleep 1000\n"


class RemoveUnit(unittest.TestCase):
    def setUp(self):
        self.unit = K.unit_name(SID)
        self.dropin = S.CONTROL_DIR + "/" + self.unit + ".d"
        S.write_unit(self.unit, UNIT_TEXT)
        write(K.pool_path(SID), "pool")
        self.assertEqual(S.systemctl("enable", "--now", self.unit)[0], 0)
        self.assertEqual(S.systemctl("set-property", self.unit, "TasksMax=8")[0], 0)
        self.addCleanup(K.remove_unit, SID)
        S.clear_calls()

    def test_removed_and_removed_again(self):
        for run in (1, 2):
            with self.subTest(run=run):
                S.clear_calls()
                K.remove_unit(SID)
                self.assertEqual(S.calls(), [["disable", "--now", self.unit], ["daemon-reload"],
                                             ["reset-failed", self.unit]])
                for p in (K.unit_path(SID), K.pool_path(SID), self.dropin):
                    self.assertFalse(os.path.lexists(p), p)
                self.assertNotEqual(S.systemctl("is-active", self.unit)[1].strip(), "active")

    def test_systemctl_missing(self):
        gone = FileNotFoundError(2, "No such file", "systemctl")
        with faults((C, "run", wrapping(D.run_raising_for, "systemctl", gone))):
            with self.assertRaises(FileNotFoundError):
                K.remove_unit(SID)
        for p in (K.unit_path(SID), K.pool_path(SID), self.dropin):
            self.assertTrue(os.path.lexists(p), p)

    def test_pool_file_that_cannot_be_removed(self):
        os.unlink(K.pool_path(SID))
        write(K.pool_path(SID) + "/inside", "")
        self.addCleanup(subprocess.run, ["rm", "-rf", K.pool_path(SID)])
        with self.assertRaises(IsADirectoryError):
            K.remove_unit(SID)
        self.assertEqual(S.calls(), [["disable", "--now", self.unit]])
        self.assertFalse(os.path.lexists(K.unit_path(SID)) or os.path.lexists(self.dropin))


class RemoveFile(unittest.TestCase):
    def test_rm(self):
        write("/www/rm/file", "x")
        os.makedirs("/www/rm/folder", exist_ok=True)
        K._rm("/www/rm/file")
        self.assertFalse(os.path.lexists("/www/rm/file"))
        K._rm("/www/rm/file")  # missing: no error
        with self.assertRaises(IsADirectoryError):
            K._rm("/www/rm/folder")


if __name__ == "__main__":
    unittest.main()
