"""Nothing of a site user outlives un-isolation. While a website is isolated its user can queue no
cron or at job, which would run in cron's or at's control group, outside the site unit; once the
pool is stopped every process of its uid ends, wherever it runs, whatever it does to the processes
it may signal, and nothing goes back while one may still run; a root service that takes the uid for
a moment is never left stopped; and a site user that userdel still refuses leaves the website not
back, its record kept for an un-isolation that finishes."""
import contextlib
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import support  # noqa: F401
from support import aapanel
from support import doubles as D
from support import engine as E
from support import namespace
from support.accounts import add_user, as_user, ids_of, run_as
from support.files import read_bytes, write
from support.pinfold_data import log_mark, log_since
from support.watchdog import freed_after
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
# As the site user, with the file `argv[1]` open for writing: 1,000 children that sleep; then, once
# a line comes in (the test moves the pid counter meanwhile), 8 chains. Each process of a chain
# wakes every process its uid may signal, writes through the descriptor once the file is no longer
# its uid's, forks its successor and ends. All of it ends by itself after `argv[2]` seconds.
FARM = """import os, signal, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
until = time.monotonic() + float(sys.argv[2])
for n in range(1000):
    os.posix_spawn("/bin/sleep", ["sleep", sys.argv[2]], {})
print("sleeping", flush=True)
sys.stdin.readline()
def chain():
    while time.monotonic() < until:
        try:
            os.kill(-1, signal.SIGCONT)
        except OSError:
            pass
        if os.fstat(fd).st_uid != os.getuid():
            os.write(fd, b"<?php // tenant %d\\n" % os.getpid())
        if os.fork():
            break
    os._exit(0)
for n in range(8):
    if os.fork() == 0:
        chain()
print("chains", flush=True)
"""
FARM_SECONDS = 30
# A root service acting for the site user on its file `argv[1]`, as a file server does: the uid as
# its effective id for a look at the file, then root again for as long, over and over.
TOGGLER = """import os, sys
def look():
    try:
        os.stat(sys.argv[1])
    except OSError:
        pass
print("ready", flush=True)
while True:
    os.setresuid(-1, %d, -1)
    look()
    os.setresuid(-1, 0, -1)
    look()
"""
# A program of root's whose second thread alone takes the uid `argv[1]` and starts, one a
# millisecond, children that share its memory (no page table to copy, unlike fork) and wait in
# pause(): they hold the uid, the program itself only root's ids. Its high priority keeps a busy
# machine from holding it back for as long as the ending's pause between passes.
SPAWNER = """import ctypes, os, signal, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.nice(-20)
uid = int(sys.argv[1])
SETRESUID = {"x86_64": 117, "aarch64": 147}[os.uname().machine]
CLONE_VM, SLOTS, SLOT = 0x100, 4096, 16384
stacks = ctypes.create_string_buffer(SLOTS * SLOT)
pause = ctypes.cast(libc.pause, ctypes.c_void_p)
def spawn():
    libc.syscall(SETRESUID, uid, uid, uid)  # this thread alone
    for n in range(10 ** 9):
        top = ctypes.addressof(stacks) + (n % SLOTS + 1) * SLOT - 64
        libc.clone(pause, ctypes.c_void_p(top), CLONE_VM | signal.SIGCHLD, None)  # refused: the next try
        time.sleep(0.001)
threading.Thread(target=spawn, daemon=True).start()
print("ready", flush=True)
time.sleep(1000)
"""
ENDING_FAILED = (r"Un-isolation did not finish: \d+ process(es)? of %s still runs? after 3 s; nothing was handed "
                 r"back\. Un-isolate again to finish\." % USER)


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


def state_of(pid):
    """The state letter of a process ("S", "T" ...), None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next(line.split()[1] for line in f if line.startswith("State:"))
    except OSError:
        return None


def end_all(uid, until):
    """Every process of `uid` killed, over and over, until none is left or `until` (monotonic)."""
    while time.monotonic() < until:
        found = processes_of(uid)
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)


def start_root_program(test, code, *args):
    """`code` run by root's interpreter, once it says "ready"; killed when `test` ends."""
    program = subprocess.Popen([sys.executable, "-c", code] + list(args), stdout=subprocess.PIPE,
                               universal_newlines=True)
    test.addCleanup(program.stdout.close)
    test.addCleanup(program.wait)
    test.addCleanup(program.kill)
    test.assertEqual(program.stdout.readline(), "ready\n")
    return program


@contextlib.contextmanager
def stuck_writer(test, user):
    """Inside the block a process of `user` that SIGKILL cannot end: it creates a file on a small
    ext4 file system that is frozen, and waits, uninterruptibly (state D), for it to thaw. Yields
    it and `thaw`, which lets it go on. On the way out the file system thaws first, whatever happened, so
    that nothing is left waiting; then the process is reaped and the file system unmounted."""
    namespace.require_private()
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        image, mnt = os.path.join(folder, "fs.img"), os.path.join(folder, "mnt")
        subprocess.check_call(["truncate", "-s", "16M", image])
        subprocess.check_call(["mkfs.ext4", "-q", image])
        os.mkdir(mnt)
        subprocess.check_call(["mount", "-o", "loop", image, mnt])
        try:
            os.chown(mnt, *ids_of(user))
            subprocess.check_call(["fsfreeze", "-f", mnt])
            frozen = True

            def thaw():
                nonlocal frozen
                if frozen:
                    subprocess.check_call(["fsfreeze", "-u", mnt])
                    frozen = False
            writer = None
            try:
                writer = subprocess.Popen(as_user(user) + ["touch", os.path.join(mnt, "file")])
                while state_of(writer.pid) != "D":
                    test.assertIsNone(writer.poll(), "the writer ended before the file system held it")
                    time.sleep(0.01)
                yield writer, thaw
            finally:
                thaw()
                if writer is not None:
                    writer.kill()
                    writer.wait()
        finally:
            namespace.unmount(mnt)


@contextlib.contextmanager
def pid_counter_near_its_end():
    """Inside the block the pid counter of the test's namespace goes back near pid_max every 50 ms,
    as on a server whose counter wraps: a process forked near the end often has a child at the
    start, below the pids of processes started earlier."""
    with open("/proc/sys/kernel/pid_max") as f:
        near_the_end = str(int(f.read()) - 20)
    done = threading.Event()

    def reset():
        while not done.wait(0.05):
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(near_the_end)
    resetter = threading.Thread(target=reset)
    resetter.start()
    try:
        yield
    finally:
        done.set()
        resetter.join()


def unisolate(sid=SID):
    return A.Api().unisolate({"id": str(sid)})


def unisolate_within(test, uid, seconds):
    """The panel's un-isolation of the website, failing `test` when it has not returned within
    `seconds`; from then on every process of `uid` gets SIGKILL from here, over and over, which
    frees an un-isolation that waits on one of them."""
    def kill_all():
        for pid in processes_of(uid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    with freed_after(test, seconds, kill_all, "the un-isolation did not return within %s s" % seconds):
        return unisolate()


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

    def test_a_tenant_that_wakes_and_forks_cannot_outrun_the_ending(self):
        """The pid counter wraps while the chains fork: a successor takes a pid below the sleepers',
        behind a pass that lists them. The un-isolation either ends every process of the uid or
        hands nothing back, and one that finishes leaves the site's file as it was."""
        site = E.website(self, SID, NAME)
        index = os.path.join(site.root, "index.php")
        before, page = E.machine(site), read_bytes(index)
        rec = E.isolated(self, site)
        saved(rec)
        farm = subprocess.Popen(as_user(USER) + ["/usr/bin/python3", "-c", FARM, index, str(FARM_SECONDS)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(end_all, rec["uid"], time.monotonic() + FARM_SECONDS + 5)
        restored = []
        real = K.restore_perms

        def restore_perms(*args):
            restored.append(processes_of(rec["uid"]))
            return real(*args)
        with farm.stdin, farm.stdout, D.patched(K, "restore_perms", restore_perms):
            self.assertEqual(farm.stdout.readline(), "sleeping\n")
            with pid_counter_near_its_end():
                farm.stdin.write("\n")
                farm.stdin.flush()
                self.assertEqual(farm.stdout.readline(), "chains\n")
                self.assertEqual(farm.wait(10), 0)
                self.assertGreater(len(processes_of(rec["uid"])), 1000)
                reply = unisolate_within(self, rec["uid"], 40)
                if reply != BACK:
                    self.assertRegex(reply["msg"], "^" + ENDING_FAILED + "$")
                    self.assertEqual((restored, os.stat(index).st_uid), ([], rec["uid"]))
                    reply = unisolate_within(self, rec["uid"], 40)
        self.assertEqual(reply, BACK)
        self.assertEqual(restored, [[]])
        self.assertEqual(processes_of(rec["uid"]), [])
        self.assertEqual(read_bytes(index), page)
        self.assertEqual(E.machine(site), before)

    def test_a_root_service_acting_for_the_user_is_never_left_stopped(self):
        """Root's processes that take the uid for a moment run on, or end when seen holding it; the
        processes of another user, of the web server and of root are left alone."""
        site = E.website(self, SID, NAME)
        index = os.path.join(site.root, "index.php")
        before = E.machine(site)
        rec = E.isolated(self, site)
        saved(rec)
        add_user("pfother", self)
        togglers = [start_root_program(self, TOGGLER % rec["uid"], index) for _ in range(4)]
        others = {}
        for owner, prefix in (("another user", as_user("pfother")), ("www", as_user("www")), ("root", [])):
            others[owner] = subprocess.Popen(prefix + ["sleep", "1000"])
            self.addCleanup(others[owner].wait)
            self.addCleanup(others[owner].kill)
        reply = unisolate()
        for n, toggler in enumerate(togglers):
            with self.subTest(toggler=n):
                self.assertTrue(toggler.poll() is not None or state_of(toggler.pid) not in ("T", "t"))
        for owner, process in others.items():
            with self.subTest(owner):
                self.assertIsNone(process.poll())
                self.assertNotIn(state_of(process.pid), ("T", "t"))
        if reply != BACK:  # userdel met a toggler holding the uid: the next un-isolation finishes
            self.assertRegex(reply["msg"], r"^Un-isolation did not finish: userdel %s failed: userdel: user %s is "
                                           r"currently used by process \d+\. Un-isolate again to finish\.$"
                             % (USER, USER))
            for toggler in togglers:
                toggler.kill()
            self.assertEqual(unisolate(), BACK)
        self.assertEqual(E.machine(site), before)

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


class Ending(unittest.TestCase):
    """The ending on its own, for a plain user."""

    def test_each_id_that_holds_the_uid(self):
        """Each id but the file system one makes a process the uid's, stopped or not; a root service
        that only reads and writes files as the user is left running."""
        uid, other = add_user("pfgone", self), add_user("pfother", self)
        takes = "os.setresuid(%d, %d, %d)"
        cases = [
            # (label, what a program of root's does to its ids, whether it then stops itself, ended)
            ("the uid as real id only", takes % (uid, 0, 0), False, True),
            ("the uid as effective id only", takes % (0, uid, 0), False, True),
            ("the uid as saved id only", takes % (0, 0, uid), False, True),
            ("the uid as all three", takes % (uid, uid, uid), False, True),
            ("stopped itself with the uid as all three", takes % (uid, uid, uid), True, True),
            ("root alone", "", False, False),
            ("root with the uid as file system id only", "ctypes.CDLL(None).setfsuid(%d)" % uid, False, False),
            ("another user", takes % (other, other, other), False, False),
        ]
        code = "import ctypes, os, signal, time\n%s\nprint('ready', flush=True)\n%s\ntime.sleep(1000)\n"
        stop = "os.kill(os.getpid(), signal.SIGSTOP)"
        programs = [start_root_program(self, code % (ids, stop if stops else ""))
                    for label, ids, stops, ended in cases]
        for (label, ids, stops, ended), program in zip(cases, programs):
            while stops and state_of(program.pid) != "T":  # the ending meets it stopped
                time.sleep(0.01)
        K._end_processes("pfgone")
        for (label, ids, stops, ended), program in zip(cases, programs):
            with self.subTest(label):
                if ended:
                    self.assertEqual(program.wait(10), -signal.SIGKILL)
                else:
                    self.assertIsNone(program.poll())
                    self.assertNotIn(state_of(program.pid), ("T", "t"))

    def test_one_that_cannot_finish_exiting(self):
        """A process of the user outlives its SIGKILL while it waits on a frozen file system: the
        ending stops at its bound and names the one left, which ends once the file system thaws; the
        next ending finds none."""
        uid = add_user("pfgone", self)
        with stuck_writer(self, "pfgone") as (writer, thaw):
            began = time.monotonic()
            # An ending that ignored its bound would wait for ever: the thaw frees it, late.
            with freed_after(self, 3 + 3, thaw, "the ending did not return within its bound"), \
                    self.assertRaises(RuntimeError) as raised:
                K._end_processes("pfgone")
            self.assertLess(time.monotonic() - began, 3 + 3)
            self.assertEqual(str(raised.exception), "1 process of pfgone still runs after 3 s")
            thaw()
            self.assertEqual(writer.wait(10), -signal.SIGKILL)  # its SIGKILL was pending all along
        self.assertIsNone(K._end_processes("pfgone"))
        self.assertEqual(processes_of(uid), [])

    def test_children_that_take_the_uid_faster_than_they_end(self):
        """A program of root's, which holds no id of the user, starts children that take the uid
        faster than a pass ends them: the ending stops at its bound and says how many are left."""
        uid = add_user("pfgone", self)
        self.addCleanup(end_all, uid, time.monotonic() + 60)
        start_root_program(self, SPAWNER, str(uid))
        while not processes_of(uid):
            time.sleep(0.01)
        # A machine busy enough to hold the program back for a whole pause between passes lets a
        # pass find none, and the ending then rightly succeeds: it is tried again, a few times.
        for attempt in range(3):
            began = time.monotonic()
            try:
                K._end_processes("pfgone")
            except RuntimeError as e:
                self.assertRegex(str(e), r"^[1-9]\d* process(es)? of pfgone still runs? after 3 s$")
                self.assertLess(time.monotonic() - began, 3 + 3)
                return
            while not processes_of(uid):
                time.sleep(0.01)
        self.fail("the ending never reached its bound")


class EndingFailed(unittest.TestCase):
    def test_nothing_goes_back(self):
        """While a process of the site user may run, it could write into a file handed back through
        what it holds open: un-isolation stops before anything goes back, and a later one finishes."""
        site = E.website(self, SID, NAME, ftp=[("gone_a", 1000, 1001)])
        for fault in (RuntimeError("7 processes of %s still run after 3 s" % USER),
                      PermissionError(1, "Operation not permitted")):
            with self.subTest(fault=str(fault)):
                set_deny_files({CRON_DENY: None, AT_DENY: b"daemon\n"})
                before = E.machine(site)
                rec = E.isolated(self, site)
                saved(rec)
                isolated = E.machine(site)
                restored = []
                mark = log_mark()
                with D.patched(K, "_end_processes", D.raising(fault)), \
                        D.patched(K, "restore_perms", lambda *args: restored.append(args)):
                    reply = unisolate()
                error = str(fault) + "; nothing was handed back"
                self.assertEqual(reply, {"status": False, "msg": "Un-isolation did not finish: " + error +
                                         ". Un-isolate again to finish."})
                self.assertIn("  un-isolate step failed: " + error + "\n", log_since(mark))
                self.assertEqual(restored, [])
                kept = ("tree", "ftp", "user", "group", "temp folder")
                self.assertEqual({k: E.machine(site)[k] for k in kept}, {k: isolated[k] for k in kept})
                self.assertEqual(C.load_state()["sites"], {str(SID): dict(rec, unisolating=True)})
                for path in (K.snap_path(SID), K.stamp_path(SID)):
                    self.assertTrue(os.path.exists(path), path)
                self.assertIn(USER.encode() + b"\n", deny_files()[CRON_DENY])
                self.assertEqual(unisolate(), BACK)
                self.assertEqual(E.machine(site), before)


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
