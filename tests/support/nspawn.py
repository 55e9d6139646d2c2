"""A throw-away container that boots this machine's own systemd as its PID 1.

systemd-nspawn refuses the root folder as a container, so the container's root is an overlay of /
whose upper layer is a tmpfs: the container sees the machine's programs, interpreters and this
checkout, and whatever it writes dies with it. The launcher runs in a mount namespace of its own
(the overlay and a tmpfs over /run/systemd, where nspawn keeps its locks, never reach the test's
namespace), in a cgroup of its own in every hierarchy, and the container has a private network.
Without D-Bus nspawn neither registers the machine nor asks for a scope (--register=no
--keep-unit). The services the image would start (web, PHP, FTP and database servers) are masked.

Commands reach the container through nsenter into its PID 1. On a machine whose cgroup controllers
are v1 hierarchies (hybrid mode), nspawn mounts them read-only inside; they are made writable in the
container's mount namespace only and systemd is re-executed, so that it enforces the limits.
"""
import os
import signal
import shutil
import subprocess
import tempfile
import time

SYSTEMD = "/lib/systemd/systemd"
CGROUP = "/sys/fs/cgroup"
BOOT_TIMEOUT = 60
STOP_TIMEOUT = 20
LIMIT_CONTROLLERS = ("cpu", "memory", "pids")

MASKED = ["nginx.service", "php8.2-fpm.service", "pure-ftpd.service", "pure-ftpd-ldap.service",
          "pure-ftpd-mysql.service", "pure-ftpd-postgresql.service", "postgresql.service", "mariadb.service",
          "mysql.service", "redis-server.service", "memcached.service", "inetd.service", "cron.service",
          "ssh.service", "apache2.service", "getty@tty1.service", "console-getty.service",
          "systemd-timesyncd.service", "e2scrub_reap.service", "apt-daily.timer", "apt-daily-upgrade.timer",
          "dpkg-db-backup.timer", "e2scrub_all.timer", "fstrim.timer", "man-db.timer", "phpsessionclean.timer"]

# Runs as the launcher: joins its cgroups, builds the root in its own mount namespace, then becomes
# nspawn. Arguments: the cgroup.procs files to join, "--", then nspawn's arguments.
LAUNCHER = r"""
set -e
while [ "$1" != -- ]; do echo $$ > "$1"; shift; done
shift
top=/run/systemd
mount -t tmpfs -o mode=0755 pf-container "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay pf-container -o lowerdir=/,upperdir="$top/upper",workdir="$top/work" "$top/root"
mkdir -p "$top/root/etc/systemd/system"
for unit in $PF_MASKED; do ln -sf /dev/null "$top/root/etc/systemd/system/$unit"; done
exec systemd-nspawn --quiet -D "$top/root" "$@"
"""


def unavailable():
    """Why no container can boot on this machine, or None."""
    if not shutil.which("systemd-nspawn"):
        return "systemd-nspawn is not installed (Debian's systemd-container)"
    if not os.access(SYSTEMD, os.X_OK):
        return "no systemd at " + SYSTEMD
    if not shutil.which("nsenter") or not shutil.which("unshare"):
        return "nsenter and unshare (util-linux) are needed"
    mounts = hierarchies()
    if not mounts:
        return "no cgroup file system is mounted at " + CGROUP
    probe = "pf-probe-%d" % os.getpid()
    try:
        for top, own in mounts.items():
            os.mkdir(os.path.join(top + own, probe))
            os.rmdir(os.path.join(top + own, probe))
    except OSError as e:
        return "no cgroup of our own can be made (%s)" % e
    return None


def cgroup_mounts():
    """(mount point, file system type, mount options, this process's cgroup there) of every cgroup
    hierarchy below /sys/fs/cgroup."""
    own = {}
    with open("/proc/self/cgroup") as f:
        for line in f.read().splitlines():
            num, controllers, path = line.split(":", 2)
            own[controllers] = path
    out, seen = [], set()
    with open("/proc/self/mountinfo") as f:
        for line in f.read().splitlines():
            fields = line.split()
            sep = fields.index("-")
            point, fstype, options = fields[4], fields[sep + 1], set(fields[sep + 3].split(","))
            if not (point == CGROUP or point.startswith(CGROUP + "/")) or point in seen:
                continue
            if fstype == "cgroup2" and "" in own:
                path = own[""]
            elif fstype == "cgroup":
                path = next((p for c, p in own.items() if c and set(c.split(",")) <= options), None)
            else:
                continue
            if path is not None:
                seen.add(point)
                out.append((point, fstype, options, path))
    return out


def hierarchies():
    """{mount point: this process's cgroup in it} for every cgroup hierarchy below /sys/fs/cgroup."""
    return {point: path for point, fstype, options, path in cgroup_mounts()}


def missing_controllers():
    """The controllers that enforce the site limits (cpu, memory, pids) which a child of this
    process's cgroup would not have: not a v1 hierarchy of their own and not handed down by the
    unified hierarchy to our cgroup's children."""
    have = set()
    for point, fstype, options, path in cgroup_mounts():
        if fstype == "cgroup":
            have |= options
        else:
            try:
                with open(os.path.join(point + path, "cgroup.subtree_control")) as f:
                    have |= set(f.read().split())
            except OSError:
                pass
    return [c for c in LIMIT_CONTROLLERS if c not in have]


def procs(folder):
    """Every process in a cgroup folder and below it."""
    out = set()
    for where, dirs, files in os.walk(folder):
        try:
            with open(os.path.join(where, "cgroup.procs")) as f:
                out.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return out


def remove_tree(folder):
    """Remove a cgroup folder with everything below it, deepest first. Missing is fine."""
    for where, dirs, files in os.walk(folder, topdown=False):
        try:
            os.rmdir(where)
        except FileNotFoundError:
            pass


class Container:
    """Boot with start(); run(argv) inside; stop() powers off and leaves nothing behind, whatever
    state the container is in. Use as a context manager."""

    def __init__(self, name, binds=()):
        self.name = name
        # Folders seen at the same path inside: nspawn mounts a tmpfs over /tmp, which would hide a
        # checkout that lies there.
        self.binds = list(binds)
        self.cgroups = []
        self.nspawn = None
        self.leader = None
        # The console, kept in a file without a name: a pipe nobody reads would stop systemd.
        self.console = tempfile.TemporaryFile()

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def console_text(self):
        self.console.seek(0)
        return self.console.read().decode("utf-8", "replace")

    def start(self):
        for top, own in hierarchies().items():
            folder = os.path.join(top + own.rstrip("/"), self.name)
            os.mkdir(folder)
            self.cgroups.append(folder)
            # A new v1 cpuset has no processors or memory nodes until it is given its parent's.
            for key in ("cpuset.cpus", "cpuset.mems"):
                if os.path.exists(os.path.join(folder, key)):
                    with open(os.path.join(os.path.dirname(folder), key)) as f:
                        value = f.read()
                    with open(os.path.join(folder, key), "w") as f:
                        f.write(value)
        env = dict(os.environ, PF_MASKED=" ".join(MASKED))
        argv = (["unshare", "--mount", "--propagation", "private", "sh", "-c", LAUNCHER, "launcher"] +
                [os.path.join(c, "cgroup.procs") for c in self.cgroups] + ["--"] +
                ["--boot", "--register=no", "--keep-unit", "--private-network", "--link-journal=no",
                 "--console=pipe", "--resolv-conf=off", "--timezone=off", "--machine=" + self.name] +
                ["--bind=" + folder for folder in self.binds])
        with open(os.devnull, "rb") as null:
            self.nspawn = subprocess.Popen(argv, stdin=null, stdout=self.console, stderr=subprocess.STDOUT, env=env)
        self.leader = self._find_leader()
        self._wait_running()
        self._writable_controllers()

    def _find_leader(self):
        """The container's PID 1 as this namespace numbers it."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError("systemd-nspawn ended with %d:\n%s" % (self.nspawn.returncode, self.console_text()))
            for pid in procs(self.cgroups[0]):
                try:
                    with open("/proc/%d/status" % pid) as f:
                        ns_pids = next(l for l in f if l.startswith("NSpid:")).split()[1:]
                except (OSError, StopIteration):
                    continue
                if len(ns_pids) >= 2 and ns_pids[-1] == "1":
                    return pid
            time.sleep(0.05)
        raise RuntimeError("the container's systemd did not start within %d s:\n%s" % (BOOT_TIMEOUT, self.console_text()))

    def _wait_running(self):
        # systemctl says "offline" until systemd listens on its private socket.
        deadline = time.monotonic() + BOOT_TIMEOUT
        while not os.path.exists("/proc/%d/root/run/systemd/private" % self.leader):
            if time.monotonic() > deadline or self.nspawn.poll() is not None:
                break
            time.sleep(0.05)
        try:
            state = self.run(["systemctl", "is-system-running", "--wait"], timeout=BOOT_TIMEOUT).stdout.strip()
        except subprocess.TimeoutExpired:
            state = "not booted within %d s" % BOOT_TIMEOUT
        if state not in ("running", "degraded"):
            try:
                failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], timeout=10).stdout
            except subprocess.TimeoutExpired:
                failed = "(systemctl did not answer)"
            raise RuntimeError("the container's systemd is %s; failed units:\n%s\n%s" % (state, failed,
                                                                                       self.console_text()))

    def _writable_controllers(self):
        """nspawn mounts v1 controller hierarchies read-only: made writable in the container's own
        mount namespace, and systemd re-executed so that it finds the controllers usable."""
        mounts = self.run(["findmnt", "-rn", "-t", "cgroup", "-o", "TARGET"], timeout=10).stdout.split()
        controllers = [m for m in mounts if not m.endswith("/systemd")]
        if not controllers:
            return
        for m in controllers:
            self.run(["mount", "-o", "remount,bind,rw", m], timeout=10, check=True)
        self.run(["systemctl", "daemon-reexec"], timeout=BOOT_TIMEOUT, check=True)
        self._wait_running()

    def enter(self):
        """The command prefix that runs a program in the container's namespaces and root."""
        return ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w"]

    def run(self, argv, timeout, check=False):
        """Run a program in the container (not in a unit of its systemd); a CompletedProcess with
        its output and errors as text in stdout. On a time-out only nsenter is killed: what it
        started inside ends with the container, so its output goes to a file, not a pipe that
        would stay open."""
        with tempfile.TemporaryFile() as out:
            def written():
                out.seek(0)
                return out.read().decode("utf-8", "replace")
            try:
                p = subprocess.run(self.enter() + list(argv), stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, timeout=timeout)
            except subprocess.TimeoutExpired as e:
                e.output = written()
                raise
            text = written()
        if check and p.returncode:
            raise subprocess.CalledProcessError(p.returncode, argv, text)
        return subprocess.CompletedProcess(argv, p.returncode, text)

    def stop(self):
        """Power off, then end whatever is left in the container's cgroups and remove them."""
        try:
            if self.nspawn and self.nspawn.poll() is None and self.leader:
                # SIGRTMIN+4 asks systemd for a clean power-off.
                try:
                    os.kill(self.leader, signal.SIGRTMIN + 4)
                except ProcessLookupError:
                    pass
                try:
                    self.nspawn.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
            deadline = time.monotonic() + STOP_TIMEOUT
            while True:
                left = set().union(*(procs(c) for c in self.cgroups)) if self.cgroups else set()
                if self.nspawn and self.nspawn.poll() is None:
                    left.add(self.nspawn.pid)
                if not left or time.monotonic() > deadline:
                    break
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                if self.nspawn:
                    self.nspawn.poll()
                time.sleep(0.05)
            if self.nspawn:
                self.nspawn.wait(STOP_TIMEOUT)
        finally:
            for folder in self.cgroups:
                remove_tree(folder)
            self.console.close()
