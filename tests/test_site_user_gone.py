"""Nothing of a site user outlives un-isolation. While a website is isolated its user can queue no
cron or at job, which would run in cron's or at's control group, outside the site unit; once the
pool is stopped every process of its uid ends, wherever it runs, whatever it does to the processes
it may signal; and a site user that userdel still refuses leaves the website not back, its record
kept for an un-isolation that finishes."""
import os
import select
import signal
import subprocess
import sys
import threading
import unittest

import support  # noqa: F401
from support import aapanel
from support import doubles as D
from support import engine as E
from support import namespace
from support.accounts import as_user, run_as
from support.files import read_bytes, write
from support.pinfold_data import log_mark, log_since
import pf_api as A
import pf_common as C
import pf_core as K

SID = 9830
NAME = "gone-user.example"
USER = "pf_%d" % SID
CRON_DENY, AT_DENY = "/etc/cron.deny", "/etc/at.deny"
SPOOL = "/var/spool/cron"
BACK = {"status": True, "msg": "Back on the shared PHP pool", "data": None}
# Each process forks its successor and ends at once: no pid stays long enough to be signalled by
# number. Debian's interpreter: the site user cannot reach the one under /root.
FORKER = ["/usr/bin/python3", "-c", "import os\nwhile True:\n    if os.fork():\n        os._exit(0)\n"]
# A tenant's process that opened a file of the site for writing while it was the site user's, and
# writes through that descriptor once the file is the web server's again; meanwhile it does
# `ACTION` over and over, in its first thread or (`LEADER` THREAD_ONLY) in a thread that outlives
# it: the process's first thread then shows as a zombie.
TENANT = """import ctypes, os, signal, sys, threading
fd = os.open(sys.argv[1], os.O_WRONLY)
print("ready", flush=True)
os.close(1)
def tenant():
    written = False
    while True:
        ACTION
        if not written and os.fstat(fd).st_uid != os.getuid():
            os.write(fd, b"<?php // tenant %d\\n" % os.getpid())
            written = True
LEADER
"""
FIRST_THREAD = "tenant()"
THREAD_ONLY = "threading.Thread(target=tenant).start()\nctypes.CDLL(None).pthread_exit(None)"
SIGNAL_ALL = "try:\n            os.kill(-1, signal.%s)\n        except OSError:\n            pass"


def setUpModule():
    E.install()
    if os.path.isdir(SPOOL):
        namespace.overlay(SPOOL)  # a crontab the site user managed to queue stays here


def tearDownModule():
    E.uninstall()


def deny_files():
    """The bytes of each deny file, None for a missing one."""
    return {p: read_bytes(p) if os.path.lexists(p) else None for p in (CRON_DENY, AT_DENY)}


def set_deny_files(files):
    for path, data in files.items():
        if data is None:
            if os.path.lexists(path):
                os.unlink(path)
        else:
            write(path, data)


def processes_of(uid):
    """The pids of the live processes that hold `uid` as their real, effective or saved id: a
    zombie's first thread is one while other threads of its process live."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except OSError:
            continue
        live = fields["State"].split()[0] not in ("Z", "X") or int(fields["Threads"]) > 1
        if live and str(uid) in fields["Uid"].split()[:3]:
            found.append(int(pid))
    return found


def unisolate(sid=SID):
    return A.Api().unisolate({"id": str(sid)})


def unisolate_within(test, uid, seconds):
    """The panel's un-isolation of the website, failing `test` when it has not returned within
    `seconds`; from then on every process of `uid` gets SIGKILL from here, over and over, which
    frees an un-isolation that waits on one of them."""
    returned, late = threading.Event(), []

    def rescue():
        if returned.wait(seconds):
            return
        late.append(True)
        while not returned.wait(0.2):
            for pid in processes_of(uid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
    watch = threading.Thread(target=rescue)
    watch.start()
    try:
        reply = unisolate()
    finally:
        returned.set()
        watch.join()
    test.assertEqual(late, [], "the un-isolation did not return within %s s" % seconds)
    return reply


def saved(rec):
    """`rec` stored in the state file, as the panel's isolate stores it."""
    C.save_state({"sites": {str(rec["id"]): rec}})


class DenyLines(unittest.TestCase):
    def test_crontab_and_at_refused_while_isolated(self):
        debian = {CRON_DENY: None, AT_DENY: b"daemon\nbin\nwww-data\n"}
        cases = [
            # (label, deny files before, a site user of the name there already)
            ("Debian's: no cron.deny, an at.deny of system accounts", debian, False),
            ("both missing: at lets only root in, and is left so", {CRON_DENY: None, AT_DENY: None}, False),
            ("both with lines of others, blank and comment lines",
             {CRON_DENY: b"alice\n\n# keep\npf_1\n", AT_DENY: b"bob\npf_98300\n"}, False),
            ("a site user reused", debian, True),
        ]
        site = E.website(self, SID, NAME)
        for label, before, reused in cases:
            with self.subTest(label):
                set_deny_files(before)
                if reused:
                    subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell",
                                    "/usr/sbin/nologin", USER], check=True)
                rec = E.isolated(self, site)
                now = deny_files()
                self.assertEqual(now[CRON_DENY], (before[CRON_DENY] or b"") + USER.encode() + b"\n")
                self.assertEqual(os.stat(CRON_DENY).st_mode & 0o7777, 0o644)
                self.assertEqual((os.stat(CRON_DENY).st_uid, os.stat(CRON_DENY).st_gid), (0, 0))
                if before[AT_DENY] is None:
                    self.assertIsNone(now[AT_DENY])
                else:
                    self.assertEqual(now[AT_DENY], before[AT_DENY] + USER.encode() + b"\n")
                crontab = run_as(USER, "crontab -", check=False, stdin="* * * * * sleep 1000\n")
                self.assertEqual(crontab.returncode, 1, crontab.stderr)
                self.assertIn("not allowed to use this program (crontab)", crontab.stderr)
                at = run_as(USER, "at now + 1 hour", check=False, stdin="sleep 1000\n")
                self.assertEqual(at.returncode, 1, at.stderr)
                self.assertIn("You do not have permission to use at.", at.stderr)
                self.assertEqual(K.unisolate(rec, lambda m: None), [])
                self.assertEqual(deny_files(), before)

    def test_rollback_leaves_the_lines_as_they_were(self):
        site = E.website(self, SID, NAME)
        for before in ({CRON_DENY: None, AT_DENY: b"daemon\n"}, {CRON_DENY: b"alice\n", AT_DENY: None}):
            with self.subTest(before=before):
                set_deny_files(before)
                seen = []

                def probe(*args):
                    seen.append(deny_files())
                    raise RuntimeError("probe broke")
                with D.patched(K, "probe", probe):
                    with self.assertRaises(RuntimeError):
                        K.isolate(site.panel_site(), dict(K.DEFAULT_LIMITS), lambda m: None)
                self.assertIn(USER.encode(), seen[0][CRON_DENY])
                self.assertEqual(deny_files(), before)


class Processes(unittest.TestCase):
    def start_outside_the_unit(self, uid):
        """As the site user, outside the unit: a sleep double-forked into a session of its own, and
        a process that never stops forking; and a program of root's that took the uid as its
        effective id only. The last is returned, for its end to be collected."""
        run_as(USER, "setsid sleep 1000 </dev/null >/dev/null 2>&1 &")
        first = subprocess.Popen(as_user(USER) + FORKER, stdin=subprocess.DEVNULL)
        self.assertEqual(first.wait(), 0)
        root_program = subprocess.Popen([sys.executable, "-c", "import os, time\nos.setresuid(0, %d, 0)\n"
                                         "print('ready', flush=True)\ntime.sleep(1000)\n" % uid],
                                        stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(root_program.stdout.close)
        self.addCleanup(root_program.kill)
        self.assertEqual(root_program.stdout.readline(), "ready\n")
        return root_program

    def test_ended_before_the_owners_go_back(self):
        site = E.website(self, SID, NAME)
        before = E.machine(site)
        rec = E.isolated(self, site)
        saved(rec)
        root_program = self.start_outside_the_unit(rec["uid"])
        self.assertGreaterEqual(len(processes_of(rec["uid"])), 3)
        restored = []
        real = K.restore_perms

        def restore_perms(*args):
            restored.append(processes_of(rec["uid"]))
            return real(*args)
        with D.patched(K, "restore_perms", restore_perms):
            self.assertEqual(unisolate(), BACK)
        self.assertEqual(restored, [[]])
        self.assertEqual(root_program.wait(10), -signal.SIGKILL)
        self.assertEqual(processes_of(rec["uid"]), [])
        self.assertEqual(E.machine(site), before)
        self.assertEqual(C.load_state()["sites"], {})

    def start_tenant(self, action, leader, path):
        """TENANT doing `action`, as the site user in a session of its own outside the unit, once it
        holds `path` open for writing."""
        script = TENANT.replace("ACTION", action).replace("LEADER", leader)
        starter = subprocess.Popen(as_user(USER) + ["setsid", "--fork", "/usr/bin/python3", "-c", script, path],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, universal_newlines=True)
        with starter.stdout:
            ready = select.select([starter.stdout], [], [], 10)[0]
            self.assertEqual(starter.stdout.readline() if ready else "", "ready\n")
        self.assertEqual(starter.wait(10), 0)

    def test_what_the_tenant_does_to_its_processes_cannot_hold_it(self):
        cases = [
            # (label, what the tenant's process does over and over, in which thread)
            ("stops every process its uid may signal", SIGNAL_ALL % "SIGSTOP", FIRST_THREAD),
            ("kills every process its uid may signal", SIGNAL_ALL % "SIGKILL", FIRST_THREAD),
            ("forks its successor and ends", "if os.fork():\n            os._exit(0)", FIRST_THREAD),
            ("kills them from a thread, its first thread ended", SIGNAL_ALL % "SIGKILL", THREAD_ONLY),
        ]
        site = E.website(self, SID, NAME)
        index = os.path.join(site.root, "index.php")
        for label, action, leader in cases:
            with self.subTest(label):
                before, page = E.machine(site), read_bytes(index)
                rec = E.isolated(self, site)
                saved(rec)
                self.start_tenant(action, leader, index)
                # A pool worker the tenant stopped holds the unit's stop for its TimeoutStopSec.
                self.assertEqual(unisolate_within(self, rec["uid"], 40), BACK)
                self.assertEqual(processes_of(rec["uid"]), [])
                self.assertEqual(E.machine(site), before)  # the user gone with the rest
                self.assertEqual(C.load_state()["sites"], {})
                self.assertEqual(read_bytes(index), page)

    def test_one_started_while_the_owners_go_back(self):
        """A process the site user gets after its processes were first ended (an FTP login, a
        process the unit had not yet let go) ends before userdel."""
        site = E.website(self, SID, NAME)
        before = E.machine(site)
        rec = E.isolated(self, site)
        saved(rec)
        real = K.restore_perms

        def restore_perms(*args):
            run_as(USER, "setsid sleep 1000 </dev/null >/dev/null 2>&1 &")
            return real(*args)
        with D.patched(K, "restore_perms", restore_perms):
            self.assertEqual(unisolate(), BACK)
        self.assertEqual(processes_of(rec["uid"]), [])
        self.assertEqual(E.machine(site), before)
        self.assertEqual(C.load_state()["sites"], {})


class UserdelRefused(unittest.TestCase):
    # Each hold: what userdel says (known once it ran), and how the cause goes.
    def hold_user_database(self, uid):
        """The password file locked by a live process, as useradd and userdel lock it."""
        holder = subprocess.Popen(["sleep", "1000"])
        write("/etc/passwd.lock", str(holder.pid))

        def release():
            os.unlink("/etc/passwd.lock")
            holder.kill()
            holder.wait()
        said = ("userdel: lock /etc/passwd.lock already used by PID %d\n"
               "userdel: cannot lock /etc/passwd; try again later." % holder.pid)
        return lambda: said, release

    def start_one_right_before_userdel(self, uid):
        """A process of the uid that starts once its processes were ended, right before userdel (a
        login at that moment): userdel sees it running. The next un-isolation ends it."""
        started = []

        def run(cmd, *args, **kwargs):
            if list(cmd)[:1] == ["userdel"]:
                started.append(int(run_as(USER, "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!").stdout))
            return real(cmd, *args, **kwargs)
        real = C.run
        C.run = run

        def release():
            C.run = real
        return lambda: "userdel: user %s is currently used by process %d" % (USER, started[-1]), release

    def test_the_website_is_not_back_until_the_user_is_gone(self):
        site = E.website(self, SID, NAME)
        for hold in (self.hold_user_database, self.start_one_right_before_userdel):
            with self.subTest(hold.__name__):
                set_deny_files({CRON_DENY: None, AT_DENY: b"daemon\n"})
                deny_before = deny_files()
                before = E.machine(site)
                rec = E.isolated(self, site)
                saved(rec)
                said, release = hold(rec["uid"])
                try:
                    mark = log_mark()
                    reply = unisolate()
                    error = "userdel %s failed: %s" % (USER, said())
                    self.assertEqual(reply, {"status": False, "msg": "Un-isolation did not finish: " + error +
                                                   ". Un-isolate again to finish."})
                    # The action log keeps one line per entry.
                    self.assertIn("  un-isolate step failed: " + error.replace("\n", "\\n") + "\n", log_since(mark))
                    self.assertEqual(C.load_state()["sites"], {str(SID): dict(rec, unisolating=True)})
                    for kept in (K.snap_path(SID), K.stamp_path(SID)):
                        self.assertTrue(os.path.exists(kept), kept)
                    self.assertIn(USER.encode() + b"\n", deny_files()[CRON_DENY])
                    now = E.machine(site)
                    self.assertTrue(now["user"])
                    self.assertEqual(now["tree"], before["tree"])  # the owners are back all the same
                finally:
                    release()
                self.assertEqual(unisolate(), BACK)
                self.assertEqual(C.load_state()["sites"], {})
                self.assertEqual(E.machine(site), before)
                self.assertEqual(deny_files(), deny_before)
                for gone in (K.snap_path(SID), K.stamp_path(SID)):
                    self.assertFalse(os.path.exists(gone), gone)

    def test_the_minute_task_finishes_it(self):
        """The minute task meets the refusal cleaning up a website deleted in aaPanel, or finds the
        record the panel's un-isolation left marked: the record stays marked, no pass hooks the
        website again meanwhile, and the first pass after the cause is gone finishes."""
        site = E.website(self, SID, NAME)
        gone = "reconcile: site %s (%d) is gone from aaPanel, cleaning up" % (NAME, SID)
        again = "reconcile: the un-isolation of %s (%d) did not finish; running it again" % (NAME, SID)
        for via_panel in (False, True):
            with self.subTest(via_panel=via_panel):
                before = E.machine(site)
                rec = E.isolated(self, site)
                saved(rec)
                aapanel.list_sites([site.row()] if via_panel else [])
                said, release = self.hold_user_database(rec["uid"])
                try:
                    if via_panel:
                        self.assertFalse(unisolate()["status"])
                    for n in range(2):
                        st, lines = C.load_state(), []
                        K.reconcile(st, lines.append)
                        C.save_state(st)
                        self.assertEqual(lines[0], gone if n == 0 and not via_panel else again)
                        self.assertIn("  un-isolate step failed: userdel %s failed: %s" % (USER, said()), lines)
                        self.assertIs(st["sites"][str(SID)].get("unisolating"), True)
                        now = E.machine(site)
                        self.assertEqual((now["user"], now["hook file"], now["unit active"]), (True, False, False))
                finally:
                    release()
                st, lines = C.load_state(), []
                K.reconcile(st, lines.append)
                self.assertEqual(lines, [again, "un-isolate %s (site %d): start" % (NAME, SID),
                                         "un-isolate %s: done" % NAME])
                self.assertEqual(st["sites"], {})
                self.assertEqual(E.machine(site), before)
                self.assertFalse(os.path.exists(K.snap_path(SID)))


if __name__ == "__main__":
    unittest.main()
