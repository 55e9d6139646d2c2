"""Linux users for tests. run_test.sh gives every test file its own overlay on /etc, so these
are real useradd/userdel accounts that exist in that namespace only."""
import contextlib
import os
import pwd
import subprocess

from . import namespace


def add_user(name, test=None):
    """Create the user `name` with a group of the same name; its uid. Removed when `test` ends."""
    remove_user(name)
    subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name], check=True)
    if test is not None:
        test.addCleanup(remove_user, name)
    return pwd.getpwnam(name).pw_uid


def remove_user(name):
    # --force: every test namespace numbers its users from the same base, so a process of another
    # test may run under the same uid; userdel would take it for one of this user's.
    subprocess.run(["userdel", "--force", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def user_database_failing():
    """Inside the block every user look-up of this process fails, rather than finding no user: the
    one source of users is the files one, which meets a folder where /etc/passwd was (getpwuid_r
    gives EISDIR). No other source may answer instead: systemd's would still know root."""
    namespace.require_private()
    conf, kept = "/etc/nsswitch.conf", "/etc/passwd.pf-kept"
    with open(conf) as f:
        sources = f.read()
    only_files = "".join("passwd: files\n" if line.split(":")[0].strip() == "passwd" else line
                         for line in sources.splitlines(True))
    os.rename("/etc/passwd", kept)
    try:
        os.mkdir("/etc/passwd")
        try:
            with open(conf, "w") as f:
                f.write(only_files)
            yield
        finally:
            with open(conf, "w") as f:
                f.write(sources)
            os.rmdir("/etc/passwd")
    finally:
        os.rename(kept, "/etc/passwd")


def ids_of(user):
    """(uid, gid) of `user`: a name, whose own group it takes, or a (uid, gid) pair already."""
    if isinstance(user, str):
        pw = pwd.getpwnam(user)
        return pw.pw_uid, pw.pw_gid
    return tuple(user)


def as_user(user):
    """The command prefix that runs a program as `user` (see ids_of) alone: its uid and group, no
    other group."""
    uid, gid = ids_of(user)
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]


def run_as(user, command, check=True, stdin=None, cwd=None):
    """`command`, a program's argv or a script for sh -e, run as `user` alone, as that user's own
    processes would; its output as text."""
    argv = command if isinstance(command, list) else ["sh", "-e", "-c", command]
    return subprocess.run(as_user(user) + argv, check=check, input=stdin, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def can_read(user, path, program="cat"):
    """Whether `user` alone reads `path` with `program` (cat, or a set-user-ID copy of it)."""
    return subprocess.run(as_user(user) + [program, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def start_as(user, act):
    """A child process that calls `act()` as `user` alone and ends with it; its pid. Its exit code
    is 0 once `act` returned, 1 if it raised."""
    uid, gid = ids_of(user)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            act()
            code = 0
        finally:
            os._exit(code)
    return pid
