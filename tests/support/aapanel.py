"""An aaPanel-style nginx and PHP layout under /www/server, for tests only.

Tests run in a private mount namespace with a fresh tmpfs on /www (see run_test.sh), so this writes
the real aaPanel paths: the main nginx configuration, aaPanel's PHP include files, the per-site
vhost configurations and a wrapper at the nginx program's path that runs Debian's nginx on them.
"""
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import textwrap
import time

from . import namespace
from .files import read_bytes, read_text, write

SERVER = "/www/server"
NGX_DIR = SERVER + "/nginx"
NGX_CONF_DIR = NGX_DIR + "/conf"
NGX_BIN = NGX_DIR + "/sbin/nginx"
PANEL = SERVER + "/panel"
VHOST = PANEL + "/vhost/nginx"
WWWROOT = "/www/wwwroot"
WWWLOGS = "/www/wwwlogs"
WPFASTCGI = "enable-php-83-wpfastcgi.conf"

MAIN_CONF = """\
user www www;
worker_processes 1;
error_log /www/wwwlogs/nginx_error.log;
pid /www/server/nginx/logs/nginx.pid;
events {
    worker_connections 64;
}
http {
    include mime.types;
    default_type application/octet-stream;
    access_log off;
    server_names_hash_bucket_size 128;
    client_body_temp_path /www/server/nginx/client_body_temp;
    fastcgi_temp_path /www/server/nginx/fastcgi_temp;
    proxy_temp_path /www/server/nginx/proxy_temp;
    scgi_temp_path /www/server/nginx/scgi_temp;
    uwsgi_temp_path /www/server/nginx/uwsgi_temp;
    include /www/server/panel/vhost/nginx/*.conf;
}
"""

PHP_INCLUDE = """\

    location ~ [^/]\\.php(/|$)
    {{
        try_files $uri =404;
        fastcgi_pass  unix:/tmp/php-cgi-{ver}.sock;
        fastcgi_index index.php;
        include fastcgi.conf;
        include pathinfo.conf;
    }}
"""

PATHINFO = """\
set $real_script_name $fastcgi_script_name;
if ($fastcgi_script_name ~ "^(.+?\\.php)(/.+)$") {
    set $real_script_name $1;
    set $path_info $2;
}
fastcgi_param SCRIPT_FILENAME $document_root$real_script_name;
fastcgi_param SCRIPT_NAME $real_script_name;
fastcgi_param PATH_INFO $path_info;
"""

WRAPPER = """\
#!/bin/sh
exec /usr/sbin/nginx -p /www/server/nginx/ -c /www/server/nginx/conf/nginx.conf "$@"
"""


def install_nginx(php_versions=("83",)):
    """Write aaPanel's nginx layout and a wrapper at its nginx program path."""
    for d in (NGX_CONF_DIR, NGX_DIR + "/sbin", NGX_DIR + "/logs", VHOST, VHOST + "/extension",
              PANEL + "/vhost/rewrite", WWWROOT, WWWLOGS):
        os.makedirs(d, exist_ok=True)
    for name in ("mime.types", "fastcgi.conf", "fastcgi_params"):
        shutil.copy("/etc/nginx/" + name, NGX_CONF_DIR + "/" + name)
    write(NGX_CONF_DIR + "/nginx.conf", MAIN_CONF)
    write(NGX_CONF_DIR + "/pathinfo.conf", PATHINFO)
    write(NGX_CONF_DIR + "/enable-php-00.conf", "")
    for ver in php_versions:
        write(NGX_CONF_DIR + "/enable-php-%s.conf" % ver, PHP_INCLUDE.format(ver=ver))
    write(NGX_BIN, WRAPPER, mode=0o755)


def site_conf_text(name, root=None, php="83", port=80, before_php="", after_php=""):
    """A website's nginx configuration as aaPanel's template writes it; `before_php` and
    `after_php` are lines that a hand (or aaPanel's extension feature) put around its PHP block."""
    text = textwrap.dedent("""\
        server
        {{
            listen {port};
            server_name {name};
            index index.php index.html index.htm default.php default.htm default.html;
            root {root};

            #ERROR-PAGE-START  Error page configuration
            #error_page 404 /404.html;
            #ERROR-PAGE-END

            #PHP-INFO-START  PHP reference configuration
            include enable-php-{php}.conf;
            #PHP-INFO-END

            #REWRITE-START URL rewrite rule reference
            include /www/server/panel/vhost/rewrite/{name}.conf;
            #REWRITE-END

            location ~ .*\\.(gif|jpg|jpeg|png|bmp|swf)$
            {{
                expires      30d;
                access_log off;
            }}
            access_log  /www/wwwlogs/{name}.log;
            error_log  /www/wwwlogs/{name}.error.log;
        }}
        """).format(name=name, root=root or WWWROOT + "/" + name, php=php, port=port)
    start, end = "    #PHP-INFO-START", "    #PHP-INFO-END\n"
    at, to = text.index(start), text.index(end) + len(end)
    return text[:at] + _indented(before_php) + text[at:to] + _indented(after_php) + text[to:]


def _indented(lines):
    return "".join("    " + l + "\n" for l in lines.splitlines())


def ext_include(name):
    """aaPanel's own (unmarked) include line of the website's extension folder."""
    return "include %s/extension/%s/*.conf;" % (VHOST, name)


def use_php_include(conf, inc):
    """aaPanel points the website configuration `conf` at another PHP include file."""
    write(conf, re.sub(r"include enable-php-[^;]+;", "include %s;" % inc, read_text(conf)))


def add_wpfastcgi_include():
    """The PHP include file of the WP FastCGI cache: 8.3's under a comment of its own. Its name."""
    write(NGX_CONF_DIR + "/" + WPFASTCGI, "# WP FastCGI cache\n" + read_text(NGX_CONF_DIR + "/enable-php-83.conf"))
    return WPFASTCGI


def php_include_once_only(ver):
    """aaPanel's PHP include file of `ver` gains a server-level directive that may stand once only:
    a website's configuration still passes, with the plugin's hook file as well it does not."""
    with open(NGX_CONF_DIR + "/enable-php-%s.conf" % ver, "a") as f:
        f.write("fastcgi_index index.php;\n")


def conf_path(name):
    return VHOST + "/%s.conf" % name


def rewrite_path(name):
    return PANEL + "/vhost/rewrite/%s.conf" % name


def write_site_conf(name, text):
    """A website's rewrite file and nginx configuration, as aaPanel writes them."""
    write(rewrite_path(name), "")
    write(conf_path(name), text)


def nginx_test():
    """(exit code, output) of the nginx configuration test."""
    p = subprocess.run([NGX_BIN, "-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    return p.returncode, p.stdout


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


def install_init_script():
    """aaPanel's /etc/init.d/nginx, on a tmpfs of the test's own over /etc/init.d."""
    namespace.tmpfs("/etc/init.d")
    write("/etc/init.d/nginx", INIT_SCRIPT, mode=0o755)


def init_calls():
    """The arguments of every run of the init script, oldest first."""
    try:
        with open(NGX_DIR + "/logs/init.calls") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def start_nginx():
    """Start aaPanel's nginx (Debian's, through the wrapper) and wait until port 80 answers and its
    master has forked its workers."""
    subprocess.check_call([NGX_BIN])
    # nginx listens before it forks the workers: a reload right after must know them to wait them
    # out, or a late first worker, of the old configuration, would pass for a new one.
    _wait(lambda: _connects(80) and _children(_master()), "nginx to listen on 127.0.0.1:80 with its workers")


def stop_nginx():
    """Stop nginx if it runs and wait until its master is gone."""
    try:
        with open(NGX_DIR + "/logs/nginx.pid") as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    subprocess.call([NGX_BIN, "-s", "stop"], stderr=subprocess.DEVNULL)
    _wait(lambda: not process_alive(pid), "nginx to stop")


def nginx_running():
    try:
        with open(NGX_DIR + "/logs/nginx.pid") as f:
            return process_alive(int(f.read()))
    except (OSError, ValueError):
        return False


def reload_nginx():
    """Reload nginx (not through the init script, whose runs tests count) and wait until its
    workers run the new configuration."""
    pid = int(read_bytes(NGX_DIR + "/logs/nginx.pid"))
    old = _children(pid)

    def reloaded():
        now = _children(pid)
        return now and not now & old

    subprocess.run([NGX_BIN, "-s", "reload"], check=True)
    # Workers of the new configuration, and none of the old one: on a loaded machine the master
    # may take seconds to read the signal, and an old worker may still hold a connection.
    _wait(reloaded, "nginx to reload", secs=60)


def serve():
    """Make nginx serve the websites' configurations as they are now: started, or reloaded."""
    if nginx_running():
        reload_nginx()
    else:
        start_nginx()


def _master():
    """nginx's master pid; 0 while its pid file does not read."""
    try:
        return int(read_bytes(NGX_DIR + "/logs/nginx.pid"))
    except (OSError, ValueError):
        return 0


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return set(f.read().split())
    except OSError:
        return set()


PHP_FPM = "/usr/sbin/php-fpm8.2"

SHARED_POOL = """\
[global]
pid = /www/server/php/{ver}/var/run/php-fpm.pid
error_log = /www/server/php/{ver}/var/log/php-fpm.log
daemonize = no

[www]
user = www
group = www
listen = /tmp/php-cgi-{ver}.sock
listen.owner = www
listen.group = www
listen.mode = 0666
pm = static
pm.max_children = 1
"""


def install_php(ver="83"):
    """aaPanel's PHP-FPM program path for a version, a link to Debian's PHP-FPM."""
    sbin = "%s/php/%s/sbin" % (SERVER, ver)
    os.makedirs(sbin, exist_ok=True)
    if not os.path.lexists(sbin + "/php-fpm"):
        os.symlink(PHP_FPM, sbin + "/php-fpm")
    return sbin + "/php-fpm"


def start_shared_php(ver="83"):
    """aaPanel's shared PHP pool of a version, on /tmp/php-cgi-<ver>.sock as the user www.

    /tmp gets a tmpfs of the test's own first. Returns the process; end it with stop_process.
    """
    namespace.tmpfs("/tmp", "1777")
    fpm = install_php(ver)
    base = "%s/php/%s" % (SERVER, ver)
    for d in ("/etc", "/var/run", "/var/log"):
        os.makedirs(base + d, exist_ok=True)
    write(base + "/etc/php-fpm.conf", SHARED_POOL.format(ver=ver))
    p = subprocess.Popen([fpm, "--nodaemonize", "--fpm-config", base + "/etc/php-fpm.conf"],
                         stdin=subprocess.DEVNULL, start_new_session=True)
    sock = "/tmp/php-cgi-%s.sock" % ver
    _wait(lambda: os.path.exists(sock) or p.poll() is not None, "PHP-FPM to listen on " + sock)
    if p.poll() is not None:
        raise RuntimeError("PHP-FPM exited with status %d" % p.returncode)
    return p


def stop_process(p):
    p.terminate()
    p.wait(10)


def process_alive(pid):
    """True while `pid` runs (a zombie waiting for its parent counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


def _wait(cond, what, secs=10):
    deadline = time.time() + secs
    while not cond():
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


# ---- aaPanel's website list ----------------------------------------------------------------------

SITE_DB = PANEL + "/data/db/site.db"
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


def site_db(sql, args=()):
    """Run one statement on aaPanel's website database, as the panel does; the rows it gives."""
    os.makedirs(os.path.dirname(SITE_DB), exist_ok=True)
    db = sqlite3.connect(SITE_DB)
    try:
        db.execute(SITES_TABLE)
        rows = db.execute(sql, args).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


def list_site(sid, name, root):
    """The website's row in aaPanel's list, as the panel adds one."""
    site_db('INSERT INTO sites (id, name, path, status, "index", ps, addtime, type_id, edate, project_type) '
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (sid, name, root, "1", "index.php,index.html", name.replace(".", "_"), "2026-12-14 09:00:00", 0,
             "0000-00-00", "PHP"))


def list_sites(rows):
    """aaPanel's website list holding exactly these (id, name, path) rows."""
    if os.path.exists(SITE_DB):
        os.unlink(SITE_DB)
    site_db("DELETE FROM sites")  # an empty list is a readable one
    for row in rows:
        list_site(*row)


def break_site_list():
    """A site.db that cannot be read: aaPanel's list counts as unreadable, not empty."""
    write(SITE_DB, b"not a database" * 100)
