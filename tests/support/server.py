"""An aaPanel-shaped server for end-to-end tests.

Inside the test's private namespaces (run_test.sh) this builds what a Debian server running aaPanel
with nginx holds, at aaPanel's own paths: the panel's folders and its website database (site.db),
each website's folder, nginx configuration and rewrite file as aaPanel writes them, Debian's nginx
as aaPanel's nginx on 127.0.0.1:80 with its init script, Debian's PHP-FPM as aaPanel's PHP builds
with one shared pool each, Pure-FTPd's user tool with a real account file and database, cgroup
counter files, and the systemctl stand-in, which starts the site units' PHP-FPM for real.
"""
import http.client
import os
import shutil

from . import aapanel, namespace, pureftpd
from . import systemd
from .doubles import Request
from .files import write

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
    aapanel.install_init_script()
    os.makedirs("/www/backup", exist_ok=True)
    aapanel.list_sites([])
    for ver in PHP_VERSIONS:
        write(php_fpm(ver), PHP_BUILD.format(ver=ver), mode=0o755)
        _shared_pools.append(aapanel.start_shared_php(ver))
    # Not a program at all: exec fails with "Exec format error".
    write(php_fpm(BROKEN_PHP), b"\x7fELF\x02\x01\x01 truncated build\n", mode=0o755)
    pureftpd.install()
    if stand_in:
        install_cgroup()


def stop():
    aapanel.stop_nginx()
    while _shared_pools:
        aapanel.stop_process(_shared_pools.pop())
    if systemd.STATE:
        systemd.reset()


def php_fpm(ver):
    return "%s/php/%s/sbin/php-fpm" % (aapanel.SERVER, ver)


# ---- aaPanel's changes to a website ----------------------------------------------------------------

def remove_site(name):
    """aaPanel deletes a website: its row, folder, rewrite file and nginx configuration."""
    aapanel.site_db("DELETE FROM sites WHERE name = ?", (name,))
    shutil.rmtree(aapanel.WWWROOT + "/" + name, ignore_errors=True)
    for path in (aapanel.conf_path(name), aapanel.rewrite_path(name)):
        if os.path.exists(path):
            os.unlink(path)
    aapanel.reload_nginx()


def set_php(name, php):
    """aaPanel's PHP switch ("00" is static): the configuration written again from its template
    with the other include, then nginx reloaded. Returns the new text."""
    (root,), = aapanel.site_db("SELECT path FROM sites WHERE name = ?", (name,))
    text = aapanel.site_conf_text(name, root, php)
    write(aapanel.conf_path(name), text)
    aapanel.reload_nginx()
    return text


def rename_site(old, new, php):
    """aaPanel gives a website another name: its row, rewrite file and nginx configuration follow.
    Returns the new configuration text."""
    (root,), = aapanel.site_db("SELECT path FROM sites WHERE name = ?", (old,))
    aapanel.site_db("UPDATE sites SET name = ? WHERE name = ?", (new, old))
    os.unlink(aapanel.conf_path(old))
    os.unlink(aapanel.rewrite_path(old))
    text = aapanel.site_conf_text(new, root, php)
    aapanel.write_site_conf(new, text)
    aapanel.reload_nginx()
    return text


def api(method, **args):
    """One panel request: a fresh Api object, as aaPanel makes one per request."""
    import pf_api
    return getattr(pf_api.Api(), method)(Request(**args))


def get(name, path="/"):
    """(status, body) of http://name<path> through nginx on 127.0.0.1:80."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=20)
    try:
        conn.request("GET", path, headers={"Host": name})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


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
