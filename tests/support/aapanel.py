"""An aaPanel-style nginx and PHP layout under /www/server, for tests only.

Tests run in a private mount namespace with a fresh tmpfs on /www (see run_test.sh), so this writes
the real aaPanel paths: the main nginx configuration, aaPanel's PHP include files, the per-site
vhost configurations and a wrapper at the nginx program's path that runs Debian's nginx on them.
"""
import os
import shutil
import subprocess
import textwrap

SERVER = "/www/server"
NGX_DIR = SERVER + "/nginx"
NGX_CONF_DIR = NGX_DIR + "/conf"
NGX_BIN = NGX_DIR + "/sbin/nginx"
PANEL = SERVER + "/panel"
VHOST = PANEL + "/vhost/nginx"
WWWROOT = "/www/wwwroot"
WWWLOGS = "/www/wwwlogs"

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
    _write(NGX_CONF_DIR + "/nginx.conf", MAIN_CONF)
    _write(NGX_CONF_DIR + "/pathinfo.conf", PATHINFO)
    _write(NGX_CONF_DIR + "/enable-php-00.conf", "")
    for ver in php_versions:
        _write(NGX_CONF_DIR + "/enable-php-%s.conf" % ver, PHP_INCLUDE.format(ver=ver))
    _write(NGX_BIN, WRAPPER, mode=0o755)


def site_conf_text(name, root, php="83", port=80):
    """A website's nginx configuration as aaPanel's template writes it."""
    return textwrap.dedent("""\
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
        """).format(name=name, root=root, php=php, port=port)


def add_site(name, root=None, php="83", text=None):
    """Write a website's root folder, rewrite file and nginx configuration; return the config path."""
    root = root or WWWROOT + "/" + name
    os.makedirs(root, exist_ok=True)
    _write(PANEL + "/vhost/rewrite/%s.conf" % name, "")
    path = VHOST + "/%s.conf" % name
    _write(path, text if text is not None else site_conf_text(name, root, php))
    return path


def nginx_test():
    """(exit code, output) of the nginx configuration test."""
    p = subprocess.run([NGX_BIN, "-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    return p.returncode, p.stdout


def _write(path, text, mode=None):
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
