"""Linux users for tests. run_test.sh gives every test file its own overlay on /etc, so these
are real useradd/userdel accounts that exist in that namespace only."""
import pwd
import subprocess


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


def as_user(user):
    """The command prefix that runs a program as `user` alone: its uid and group, no other group."""
    pw = pwd.getpwnam(user)
    return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups"]


def run_as(user, script, check=True, stdin=None):
    """`script` run by sh as `user` alone, as that user's own processes would."""
    return subprocess.run(as_user(user) + ["sh", "-e", "-c", script], check=check, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
