"""Pinfold against the real systemd, not the stand-in: systemd boots as PID 1 of a throw-away
container (support/nspawn.py) and the lifecycle runs inside it through pf_api.Api and pf_tick.main
on the aaPanel-shaped server, with the same interpreter and modules.

This file plays two parts. Run by CTest, RealSystemd boots the container, runs this file's
InContainer inside it as a scope of the container's systemd, powers the container off and checks
that the machine holds no cgroup, mount, process or file of it.
"""
import os
import pwd
import subprocess
import sys
import time
import unittest

import support
from support import aapanel, nspawn, server
from support import pinfold_data as D
from support import site_tree as T
from support.files import read_text
from support.server import api
from support.website import Website
import pf_common as C
import pf_core as K

try:
    import pf_api
    import pf_tick
    MISSING = None
except ImportError as e:
    MISSING = "the panel API and the minute task are not built yet (%s)" % e

INSIDE = os.environ.get("PF_IN_CONTAINER") == "1"
# Whether the container's units get the cpu, memory and pids controllers, so that the kernel holds
# their limits.
KERNEL_LIMITS = os.environ.get("PF_KERNEL_LIMITS") == "1"
SCENARIO_TIMEOUT = 90

A_ID, A = 1, "a.test"
B_ID, B = 2, "b.test"
MB = 1048576
# A page that tells who runs it.
WHO = "<?php echo posix_getpwuid(posix_geteuid())['name'];\n"


def tree():
    """Each website's files, the web server's (whose user the container may have to make first)."""
    www = T.www()
    return [("index.php", "f", 0o644) + www + (WHO,), ("wp-config.php", "f", 0o644) + www + ("<?php\n",)]


def machine(name):
    """What the container `name` could leave on the machine: its cgroups in every hierarchy, the
    mounts this process sees, the other processes of this namespace, and the folders where nspawn
    and systemd keep machines, locks and journals. (Other tests make cgroups of their own meanwhile.)"""
    cgroups = [top + own.rstrip("/") + "/" + name for top, own in nspawn.hierarchies().items()]
    cgroups = [c for c in cgroups if os.path.lexists(c)]
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(line.split()[3:]) for line in f)
    own = {os.getpid(), os.getppid()}
    processes = sorted(int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) not in own)
    files = {}
    for folder in ("/run/systemd", "/var/lib/machines", "/var/log/journal"):
        files[folder] = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
    return {"cgroups": cgroups, "mounts": mounts, "processes": processes, "files": files}


@unittest.skipIf(INSIDE, "the container's own run")
class RealSystemd(unittest.TestCase):

    def test_lifecycle_on_systemd_as_pid_1(self):
        why = MISSING or nspawn.unavailable()
        if why:
            self.skipTest(why)
        missing = nspawn.missing_controllers()
        if missing:
            sys.stderr.write("\nThe kernel's limits are not checked: no %s controller for a cgroup of ours\n"
                             % ", ".join(missing))
        name = "pf-test-" + os.urandom(4).hex()
        before = machine(name)
        self.addCleanup(self.assert_nothing_left, name, before)
        started = time.monotonic()
        checkout = os.path.dirname(support.TESTS)
        with nspawn.Container(name, binds=[checkout, os.environ["PF_BUILD"]]) as box:
            booted = time.monotonic() - started
            scenario = ["systemd-run", "--scope", "--quiet", "env", "--chdir=" + support.TESTS, "PF_IN_CONTAINER=1",
                        "PF_KERNEL_LIMITS=%d" % (not missing),
                        sys.executable, "-m", "unittest", "-v", __name__ + ".InContainer"]
            try:
                inner = box.run(scenario, timeout=SCENARIO_TIMEOUT)
                out, code = inner.stdout, inner.returncode
            except subprocess.TimeoutExpired as e:
                out, code = "%s\n(no end within %d s)\n" % (e.output, SCENARIO_TIMEOUT), None
            ran = time.monotonic() - started - booted
        stopped = time.monotonic() - started - booted - ran
        sys.stderr.write("\n---- in the container ----\n%s---- boot %.1f s, scenario %.1f s, power-off %.1f s\n"
                         % (out, booted, ran, stopped))
        self.assertEqual(code, 0, "the scenario in the container failed (its output above)")
        self.assertRegex(out, r"\nOK\n")
        self.assertNotIn("skipped", out)

    def assert_nothing_left(self, name, before):
        self.assertEqual(machine(name), before)


# ---- inside the container ------------------------------------------------------------------------

def systemctl(*args):
    return subprocess.run(["systemctl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, check=True).stdout


def show(unit, *props):
    """{property: value} as `systemctl show` gives them."""
    out = systemctl("show", unit, "-p", ",".join(props))
    return dict(line.split("=", 1) for line in out.splitlines())


def cgroup_folders(cg):
    """The folders of the cgroup `cg` in every hierarchy that holds it."""
    return [top + cg for top in nspawn.hierarchies() if os.path.isdir(top + cg)]


def kernel_limits(cg):
    """(CPU quota and period in microseconds, memory limit in bytes, task limit) that the kernel
    enforces on `cg`: from the unified hierarchy when it has the controllers, else from the v1
    controller hierarchies. None where a file is missing or says "max"."""
    def value(path):
        try:
            text = read_text(path).split()
        except FileNotFoundError:
            return None
        return [None if v in ("max", "-1") else int(v) for v in text]

    v2 = "/sys/fs/cgroup" + cg
    if os.path.exists(v2 + "/cpu.max"):
        return tuple(value(v2 + "/cpu.max")), value(v2 + "/memory.max")[0], value(v2 + "/pids.max")[0]
    quota = value("/sys/fs/cgroup/cpu%s/cpu.cfs_quota_us" % cg)
    period = value("/sys/fs/cgroup/cpu%s/cpu.cfs_period_us" % cg)
    memory = value("/sys/fs/cgroup/memory%s/memory.limit_in_bytes" % cg)
    tasks = value("/sys/fs/cgroup/pids%s/pids.max" % cg)
    return ((quota and quota[0], period and period[0]), memory and memory[0], tasks and tasks[0])


def processes_of(uid):
    out = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.stat("/proc/" + p).st_uid == uid:
                out.append(int(p))
        except FileNotFoundError:
            pass
    return out


def unit_processes(unit):
    """(pid, uid) of every process in the unit's cgroup."""
    cg = show(unit, "ControlGroup")["ControlGroup"]
    pids = nspawn.procs(cgroup_folders(cg)[0]) if cg else set()
    return sorted((p, os.stat("/proc/%d" % p).st_uid) for p in pids)


@unittest.skipUnless(INSIDE and not MISSING, "runs inside the container that RealSystemd boots")
class InContainer(unittest.TestCase):
    """Two websites isolated on systemd 252, followed by the minute task, and un-isolated."""

    @classmethod
    def setUpClass(cls):
        if read_text("/proc/1/comm").strip() != "systemd" or not os.path.exists("/run/systemd/container"):
            raise RuntimeError("PF_IN_CONTAINER is set but systemd is not PID 1 of a container here")
        # The whole file system is the container's own overlay and dies with it.
        os.environ["PF_TEST_MNT_NS"] = os.readlink("/proc/self/ns/mnt")
        try:
            pwd.getpwnam("www")
        except KeyError:
            subprocess.check_call(["useradd", "--system", "--user-group", "--no-create-home", "--shell",
                                   "/usr/sbin/nologin", "www"])
        server.start(stand_in=False)
        Website(A_ID, A, "83", tree(), listed=True)
        Website(B_ID, B, "83", tree(), listed=True)
        aapanel.serve()

    @classmethod
    def tearDownClass(cls):
        for sid in (A_ID, B_ID):
            if str(sid) in C.load_state()["sites"]:
                api("unisolate", id=str(sid))
        server.stop()

    def test_lifecycle(self):
        self.isolated()
        self.limits_changed()
        self.tick_leaves_running_pools_alone()
        self.tick_restarts_a_stopped_pool()
        self.tick_follows_a_php_switch()
        self.unisolated()

    def isolated(self):
        for sid, name, args in [(A_ID, A, dict(cpu="150", memory="512", workers="4")),
                                (B_ID, B, dict(cpu="50", memory="256", tasks="20", workers="2"))]:
            reply = api("isolate", id=str(sid), **args)
            self.assertEqual((reply["status"], reply["msg"]), (True, "Isolated " + name), reply)
        # cpu %, as systemctl shows the quota, memory MB, tasks
        for sid, name, cpu, quota, mem, tasks in [(A_ID, A, 150, "1.500000s", 512, 64), (B_ID, B, 50, "500ms", 256, 20)]:
            unit, user = K.unit_name(sid), K.user_name(sid)
            uid = pwd.getpwnam(user).pw_uid
            with self.subTest(site=name):
                self.assertEqual(server.get(name), (200, user))
                props = show(unit, "LoadState", "ActiveState", "SubState", "UnitFileState", "NeedDaemonReload",
                             "Slice", "ControlGroup", "CPUQuotaPerSecUSec", "MemoryMax", "MemoryHigh", "TasksMax",
                             "DropInPaths")
                dropins = props.pop("DropInPaths").split()
                self.assertEqual(props, {
                    "LoadState": "loaded", "ActiveState": "active", "SubState": "running", "UnitFileState": "enabled",
                    "NeedDaemonReload": "no", "Slice": "pinfold.slice", "ControlGroup": "/pinfold.slice/" + unit,
                    "CPUQuotaPerSecUSec": quota, "MemoryMax": str(mem * MB), "MemoryHigh": str(int(mem * 0.9) * MB),
                    "TasksMax": str(tasks)})
                control = "/etc/systemd/system.control/%s.d/" % unit
                for key in ("CPUQuota", "MemoryMax", "MemoryHigh", "TasksMax"):
                    self.assertIn(control + "50-%s.conf" % key, dropins)
                if KERNEL_LIMITS:
                    self.assertEqual(kernel_limits(props["ControlGroup"]), ((cpu * 1000, 100000), mem * MB, tasks))
                # The master runs as root, its workers as the site's user, all in the unit's cgroup.
                procs = unit_processes(unit)
                self.assertEqual([u for p, u in procs].count(0), 1, procs)
                self.assertEqual(sorted(set(u for p, u in procs)), [0, uid], procs)
                self.assertIn((int(show(unit, "MainPID")["MainPID"]), 0), procs)
        self.assertEqual([r["active"] for r in api("usage")["data"]], ["active", "active"])

    def limits_changed(self):
        unit = K.unit_name(A_ID)
        pid = show(unit, "MainPID")["MainPID"]
        fpm_log = "%s/%d.fpm.log" % (C.LOGS, A_ID)
        reloads = read_text(fpm_log).count("Reloading in progress")
        reply = api("set_limits", id=str(A_ID), cpu="200", memory="384", workers="6")
        self.assertTrue(reply["status"], reply)
        self.assertEqual(show(unit, "MainPID", "CPUQuotaPerSecUSec", "MemoryMax"),
                         {"MainPID": pid, "CPUQuotaPerSecUSec": "2s", "MemoryMax": str(384 * MB)})
        # The unit's reload reached the running master, which read its pool file again.
        aapanel._wait(lambda: read_text(fpm_log).count("Reloading in progress") > reloads, "PHP-FPM to reload")
        self.assertEqual(show(unit, "MainPID")["MainPID"], pid)
        if KERNEL_LIMITS:
            cg = show(unit, "ControlGroup")["ControlGroup"]
            self.assertEqual(kernel_limits(cg), ((200000, 100000), 384 * MB, 64))

    def tick(self):
        """One minute task; the systemctl commands it ran."""
        calls = []
        real = C.run

        def spy(cmd, *args, **kwargs):
            if isinstance(cmd, list) and cmd[:1] == ["systemctl"]:
                calls.append(cmd[1:])
            return real(cmd, *args, **kwargs)

        C.run = spy
        try:
            self.assertIsNone(pf_tick.main())
        finally:
            C.run = real
        return calls

    def main_pids(self):
        return [show(K.unit_name(sid), "MainPID")["MainPID"] for sid in (A_ID, B_ID)]

    def tick_leaves_running_pools_alone(self):
        pids = self.main_pids()
        mark = D.log_mark()
        # One is-active for both units answers both: real systemd prints a line per unit.
        self.assertEqual(self.tick(), [["is-active", K.unit_name(A_ID), K.unit_name(B_ID)]])
        self.assertEqual(self.main_pids(), pids)
        self.assertNotIn("restarted", D.log_since(mark))

    def tick_restarts_a_stopped_pool(self):
        a, b = K.unit_name(A_ID), K.unit_name(B_ID)
        pid_b = show(b, "MainPID")["MainPID"]
        systemctl("stop", a)
        # A line per unit, and success since one of them is active (the stand-in answers the same).
        # A stopped pool is "inactive", or "failed" when systemd counted PHP-FPM's way of ending
        # as a failure (seen on a loaded machine); the minute task restarts either.
        asked = subprocess.run(["systemctl", "is-active", a, b], stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(asked.returncode, 0)
        self.assertIn(asked.stdout, ("inactive\nactive\n", "failed\nactive\n"))
        mark = D.log_mark()
        self.assertEqual(self.tick(), [["is-active", a, b], ["restart", a]])
        self.assertIn("reconcile: restarted pool of %s\n" % A, D.log_since(mark))
        self.assertEqual(show(a, "ActiveState")["ActiveState"], "active")
        self.assertEqual(show(b, "MainPID")["MainPID"], pid_b)
        # A simple unit is active once PHP-FPM is started, a moment before it listens.
        aapanel._wait(lambda: server.get(A)[0] != 502, "the restarted pool to answer")
        self.assertEqual(server.get(A), (200, K.user_name(A_ID)))
        # The limits came back with the unit: systemd keeps them in its drop-ins.
        self.assertEqual(show(a, "CPUQuotaPerSecUSec", "MemoryMax"), {"CPUQuotaPerSecUSec": "2s", "MemoryMax": str(384 * MB)})
        if KERNEL_LIMITS:
            self.assertEqual(kernel_limits("/pinfold.slice/" + a), ((200000, 100000), 384 * MB, 64))
        self.assertEqual(self.tick(), [["is-active", a, b]])

    def tick_follows_a_php_switch(self):
        a, b = K.unit_name(A_ID), K.unit_name(B_ID)
        server.set_php(A, "74")
        # A pool restarted in the turn is asked for on its own.
        self.assertEqual(self.tick(), [["is-active", a, b], ["daemon-reload"], ["restart", a], ["is-active", a]])
        props = show(a, "ActiveState", "NeedDaemonReload", "ExecStart")
        self.assertEqual((props["ActiveState"], props["NeedDaemonReload"]), ("active", "no"))
        self.assertIn("path=%s ;" % server.php_fpm("74"), props["ExecStart"])
        aapanel._wait(lambda: server.get(A)[0] != 502, "the restarted pool to answer")
        self.assertEqual(server.get(A), (200, K.user_name(A_ID)))

    def unisolated(self):
        for sid, name in [(A_ID, A), (B_ID, B)]:
            unit, user = K.unit_name(sid), K.user_name(sid)
            uid = pwd.getpwnam(user).pw_uid
            reply = api("unisolate", id=str(sid))
            self.assertEqual(reply, {"status": True, "msg": "Back on the shared PHP pool", "data": None})
            with self.subTest(site=name):
                self.assertEqual(server.get(name), (200, "www"))
                self.assertEqual(show(unit, "LoadState", "ActiveState"),
                                 {"LoadState": "not-found", "ActiveState": "inactive"})
                self.assertEqual(systemctl("list-units", "--all", "--plain", "--no-legend", unit), "")
                for path in (K.unit_path(sid), "/etc/systemd/system.control/%s.d" % unit,
                             "/etc/systemd/system/multi-user.target.wants/" + unit, "/run/pinfold/%d" % sid):
                    self.assertFalse(os.path.lexists(path), path)
                self.assertEqual(cgroup_folders("/pinfold.slice/" + unit), [])
                self.assertEqual(processes_of(uid), [])


if __name__ == "__main__":
    unittest.main()
