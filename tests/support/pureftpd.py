"""Pure-FTPd as aaPanel installs it: its user tool (Debian's pure-pw at aaPanel's path) on a real
account file and database."""
import os
import shutil
import subprocess

FTP_DIR = "/www/server/pure-ftpd"
FTP_PW = FTP_DIR + "/bin/pure-pw"
FTP_PASSWD = FTP_DIR + "/etc/pureftpd.passwd"
FTP_PDB = FTP_DIR + "/etc/pureftpd.pdb"


def install():
    """Idempotent: aaPanel's Pure-FTPd folders and its pure-pw."""
    for d in ("/bin", "/etc"):
        os.makedirs(FTP_DIR + d, exist_ok=True)
    if not os.path.lexists(FTP_PW):
        os.symlink(shutil.which("pure-pw"), FTP_PW)


def add(home, accounts):
    """FTP accounts (login, uid, gid) with the folder `home`, in the account file and the database
    that Pure-FTPd's tool builds from it. (Its useradd hashes a password for seconds; the hash
    here is made already.)"""
    with open(FTP_PASSWD, "a") as f:
        f.writelines(line(login, uid, gid, home) for login, uid, gid in accounts)
    subprocess.run([FTP_PW, "mkdb", FTP_PDB, "-f", FTP_PASSWD], check=True)


def move(login, home):
    """aaPanel gives an account another folder, through Pure-FTPd's tool; its ids stay."""
    subprocess.run([FTP_PW, "usermod", login, "-d", home, "-f", FTP_PASSWD, "-F", FTP_PDB, "-m"], check=True,
                   stdout=subprocess.DEVNULL)


def line(login, uid, gid, home):
    """An account line of the file as Pure-FTPd writes it (not in the database)."""
    return "%s:$1$pf$abcdefghijklmnopqrstuv:%d:%d::%s/./::::::::::::\n" % (login, uid, gid, home)


def accounts():
    """{login: (uid, gid)} of the account file."""
    try:
        with open(FTP_PASSWD) as f:
            rows = [l.split(":") for l in f.read().splitlines() if l.count(":") > 5]
    except FileNotFoundError:
        return {}
    return {r[0]: (int(r[2]), int(r[3])) for r in rows}


def ids(login):
    """(uid, gid) of an account, as the account file gives them; the database must agree."""
    with open(FTP_PASSWD) as f:
        fields = next(l.split(":") for l in f.read().splitlines() if l.startswith(login + ":"))
    with open(FTP_PDB, "rb") as f:
        if ("%s:%s:%s:" % tuple(fields[1:4])).encode() not in f.read():
            raise AssertionError("the FTP database does not hold %s with %s:%s" % (login, fields[2], fields[3]))
    return int(fields[2]), int(fields[3])


def remove(logins):
    """Take these accounts out of the account file again."""
    if os.path.exists(FTP_PASSWD):
        with open(FTP_PASSWD) as f:
            keep = [l for l in f if l.split(":")[0] not in logins]
        with open(FTP_PASSWD, "w") as f:
            f.writelines(keep)
