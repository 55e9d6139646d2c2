"""An aaPanel-shaped server for end-to-end tests.

Inside the test's private namespaces (run_test.sh) this builds what a Debian server running aaPanel
with nginx holds, at aaPanel's own paths: the panel's folders and its website database (site.db),
each website's folder, nginx configuration and rewrite file as aaPanel writes them, Debian's nginx
as aaPanel's nginx on 127.0.0.1:80 with its init script, Debian's PHP-FPM as aaPanel's PHP builds
with one shared pool each, Pure-FTPd's user tool with a real account file and database, cgroup
counter files, and the systemctl stand-in, which starts the site units' PHP-FPM for real.
"""
import hashlib
import http.client
import os
import pwd
import shutil
import sqlite3
import stat
import subprocess

from . import aapanel, namespace
from . import systemd
from .files import write

PANEL_DATA = aapanel.PANEL + "/data"
SITE_DB = PANEL_DATA + "/db/site.db"
FTP_DIR = "/www/server/pure-ftpd"
FTP_PW = FTP_DIR + "/bin/pure-pw"
FTP_PASSWD = FTP_DIR + "/etc/pureftpd.passwd"
FTP_PDB = FTP_DIR + "/etc/pureftpd.pdb"
CGROUP = "/sys/fs/cgroup"

# aaPanel's PHP builds that work, each with its shared pool on /tmp/php-cgi-<ver>.sock, and one whose
# program cannot run at all.
PHP_VERSIONS = ("83", "74")
BROKEN_PHP = "80"

# Every build is Debian's PHP-FPM; the memory_limit it is started with tells in a page which
# build runs the page.
PHP_BUILD = """\
#!/bin/sh
exec /usr/sbin/php-fpm8.2 -d memory_limit={ver}M "$@"
"""

# aaPanel's own table, the columns a website row fills.
SITES_TABLE = """\
CREATE TABLE IF NOT EXISTS "sites" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT,
    "path" TEXT,
    "status" TEXT,
    "index" TEXT,
    "ps" TEXT,
    "addtime" TEXT,
    "type_id" INTEGER,
    "edate" TEXT,
    "project_type" TEXT
)"""

INIT_SCRIPT = """\
#!/bin/sh
# aaPanel's nginx init script, reduced to what tests use. A reload returns once the old workers are
# gone, so that the next request meets the new configuration.
echo "$*" >> /www/server/nginx/logs/init.calls
case "$1" in
    reload)
        old=$(pgrep -P "$(cat /www/server/nginx/logs/nginx.pid)")
        /www/server/nginx/sbin/nginx -s reload || exit 1
        for i in $(seq 200); do
            left=
            for p in $old; do
                case "$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)" in ""|Z|X) ;; *) left=1 ;; esac
            done
            [ -z "$left" ] && exit 0
            sleep 0.05
        done
        exit 1 ;;
    *) echo "Usage: $0 {reload}"; exit 1 ;;
esac
"""

_shared_pools = []


def memory_limit(ver):
    """What ini_get('memory_limit') answers in a page run by that PHP build."""
    return "%sM" % ver


def start(stand_in=True):
    """Build the server and start the shared PHP pools; nginx starts with the first website.
    Undo with stop(). With stand_in false the site units go to the systemd that runs as PID 1 (a
    test container's) and the kernel keeps their cgroup counters."""
    if stand_in:
        systemd.install()
    aapanel.install_nginx(php_versions=PHP_VERSIONS + (BROKEN_PHP,))
    install_init_script()
    os.makedirs(PANEL_DATA + "/db", exist_ok=True)
    os.makedirs("/www/backup", exist_ok=True)
    site_db(SITES_TABLE)
    for ver in PHP_VERSIONS:
        write(php_fpm(ver), PHP_BUILD.format(ver=ver), mode=0o755)
        _shared_pools.append(aapanel.start_shared_php(ver))
    # Not a program at all: exec fails with "Exec format error".
    write(php_fpm(BROKEN_PHP), b"\x7fELF\x02\x01\x01 truncated build\n", mode=0o755)
    install_ftp()
    if stand_in:
        install_cgroup()


def stop():
    aapanel.stop_nginx()
    while _shared_pools:
        aapanel.stop_process(_shared_pools.pop())
    if systemd.STATE:
        systemd.reset()


def install_init_script():
    """aaPanel's /etc/init.d/nginx, on a tmpfs of the test's own over /etc/init.d."""
    namespace.tmpfs("/etc/init.d")
    write("/etc/init.d/nginx", INIT_SCRIPT, mode=0o755)


def php_fpm(ver):
    return "%s/php/%s/sbin/php-fpm" % (aapanel.SERVER, ver)


# ---- websites ------------------------------------------------------------------------------------

def add_site(sid, name, php="83", tree=()):
    """A PHP website as aaPanel creates it: its row in site.db, its folder owned by www, its
    rewrite file and nginx configuration. `tree` holds (relative path, kind, mode[, content or
    link target[, owner]]) entries with kind "d", "f" or "l"; owner defaults to www.
    Returns the site folder."""
    root = aapanel.WWWROOT + "/" + name
    www = pwd.getpwnam("www")
    make_tree(root, [("", "d", 0o755)] + list(tree), (www.pw_uid, www.pw_gid))
    aapanel.add_site(name, root, php)
    site_db('INSERT INTO sites (id, name, path, status, "index", ps, addtime, type_id, edate, project_type) '
            'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
            (sid, name, root, "1", "index.php,index.html", name.replace(".", "_"), "2026-12-14 09:00:00", 0,
             "0000-00-00", "PHP"))
    if nginx_running():
        reload_nginx()
    else:
        aapanel.start_nginx()
    return root


def site_db(sql, args=()):
    """Run one statement on aaPanel's website database, as the panel does; the rows it gives."""
    db = sqlite3.connect(SITE_DB)
    try:
        rows = db.execute(sql, args).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


def remove_site(name):
    """aaPanel deletes a website: its row, folder, rewrite file and nginx configuration."""
    site_db("DELETE FROM sites WHERE name = ?", (name,))
    shutil.rmtree(aapanel.WWWROOT + "/" + name, ignore_errors=True)
    for path in (conf_path(name), aapanel.PANEL + "/vhost/rewrite/%s.conf" % name):
        if os.path.exists(path):
            os.unlink(path)
    reload_nginx()


def make_tree(root, entries, owner):
    """Create `entries` below `root` in order (see add_site), each with its owner and mode."""
    for e in entries:
        rel, kind, mode = e[0], e[1], e[2]
        data = e[3] if len(e) > 3 else ""
        uid, gid = e[4] if len(e) > 4 else owner
        path = os.path.join(root, rel) if rel else root
        if kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind == "f":
            write(path, data)
        elif kind == "l":
            os.symlink(data, path)
        os.lchown(path, uid, gid)
        if kind != "l":
            os.chmod(path, mode)


def conf_path(name):
    return aapanel.VHOST + "/%s.conf" % name


def set_php(name, php):
    """aaPanel's PHP switch ("00" is static): the configuration written again from its template
    with the other include, then nginx reloaded. Returns the new text."""
    (root,), = site_db("SELECT path FROM sites WHERE name = ?", (name,))
    text = aapanel.site_conf_text(name, root, php)
    write(conf_path(name), text)
    reload_nginx()
    return text


def rename_site(old, new, php):
    """aaPanel gives a website another name: its row, rewrite file and nginx configuration follow.
    Returns the new configuration text."""
    (root,), = site_db("SELECT path FROM sites WHERE name = ?", (old,))
    site_db("UPDATE sites SET name = ? WHERE name = ?", (new, old))
    os.unlink(conf_path(old))
    os.unlink(aapanel.PANEL + "/vhost/rewrite/%s.conf" % old)
    aapanel.add_site(new, root, php)
    reload_nginx()
    with open(conf_path(new)) as f:
        return f.read()


def nginx_running():
    try:
        with open(aapanel.NGX_DIR + "/logs/nginx.pid") as f:
            return aapanel.process_alive(int(f.read()))
    except (OSError, ValueError):
        return False


def reload_nginx():
    subprocess.check_call(["/etc/init.d/nginx", "reload"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def get(name, path="/"):
    """(status, body) of http://name<path> through nginx on 127.0.0.1:80."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=20)
    try:
        conn.request("GET", path, headers={"Host": name})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class Request:
    """The request arguments aaPanel hands to a plugin method: attributes and get()."""

    def __init__(self, **args):
        self.__dict__.update(args)

    def get(self, name, default=""):
        return self.__dict__.get(name, default)


# ---- Pure-FTPd -----------------------------------------------------------------------------------

def install_ftp():
    os.makedirs(FTP_DIR + "/bin", exist_ok=True)
    os.makedirs(FTP_DIR + "/etc", exist_ok=True)
    if not os.path.lexists(FTP_PW):
        os.symlink(shutil.which("pure-pw"), FTP_PW)


def ftp_add(login, home, uid, gid):
    """An FTP account as aaPanel makes one, through Pure-FTPd's tool (the database rebuilt)."""
    subprocess.run([FTP_PW, "useradd", login, "-u", str(uid), "-g", str(gid), "-d", home, "-f", FTP_PASSWD,
                    "-F", FTP_PDB, "-m"], input=b"secret\nsecret\n", check=True, stdout=subprocess.DEVNULL)


def ftp_ids(login):
    """(uid, gid) of an account, as the account file gives them; the database must agree."""
    with open(FTP_PASSWD) as f:
        fields = next(l.split(":") for l in f.read().splitlines() if l.startswith(login + ":"))
    with open(FTP_PDB, "rb") as f:
        if ("%s:%s:%s:" % tuple(fields[1:4])).encode() not in f.read():
            raise AssertionError("the FTP database does not hold %s with %s:%s" % (login, fields[2], fields[3]))
    return int(fields[2]), int(fields[3])


# ---- cgroup counters -----------------------------------------------------------------------------

def install_cgroup():
    """A tmpfs over /sys/fs/cgroup with the controllers list; units' counters come from
    set_counters."""
    namespace.tmpfs(CGROUP)
    write(CGROUP + "/cgroup.controllers", "cpuset cpu io memory pids\n")


def set_counters(unit, cpu_usec=0, mem=0, peak=0, pids=0):
    """Counter files of a running unit's control group, where the stand-in says it lives."""
    folder = CGROUP + "/pinfold.slice/" + unit
    write(folder + "/cpu.stat", "usage_usec %d\nuser_usec 0\nsystem_usec 0\nnr_periods 0\nnr_throttled 0\n"
                                "throttled_usec 0\n" % cpu_usec)
    write(folder + "/memory.current", "%d\n" % mem)
    write(folder + "/memory.peak", "%d\n" % peak)
    write(folder + "/memory.events", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n")
    write(folder + "/pids.current", "%d\n" % pids)
    write(folder + "/io.stat", "")


# ---- what the server holds -----------------------------------------------------------------------

def picture(paths, skip=()):
    """{path: (kind, uid, gid, mode, content digest or link target)} of every entry at and below
    each of `paths`, links not followed, leaving out `skip` and what lies below it."""
    out = {}

    def add(p):
        st = os.lstat(p)
        kind = stat.S_IFMT(st.st_mode)
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        elif stat.S_ISLNK(st.st_mode):
            what = os.readlink(p)
        else:
            what = None
        out[p] = (kind, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), what)

    for top in paths:
        if not os.path.lexists(top) or top in skip:
            continue
        add(top)
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
            for n in dirs + files:
                if os.path.join(folder, n) not in skip:
                    add(os.path.join(folder, n))
    return out


def differences(before, after):
    """Sorted paths whose entry differs between two pictures, or is in one only."""
    return sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
