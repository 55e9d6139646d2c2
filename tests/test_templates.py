import os
import pwd
import shutil
import stat
import subprocess
import time
import unittest

import support  # noqa: F401
from support import aapanel
import pf_common as C
import pf_core as K

POOL_7 = """\
; Pinfold pool for site 7 - written by the Pinfold plugin, do not edit
[global]
pid = /run/pinfold/7/php-fpm.pid
error_log = /www/server/pinfold/logs/7.fpm.log
daemonize = no
process_control_timeout = 20s

[site7]
user = pf_7
group = pf_7
listen = /run/pinfold/7/php.sock
listen.owner = pf_7
listen.group = www
listen.mode = 0660
pm = ondemand
pm.max_children = 10
pm.process_idle_timeout = 30s
pm.max_requests = 500
request_terminate_timeout = 300
chdir = /
catch_workers_output = yes
php_admin_value[open_basedir] = /www/wwwroot/a.com/:/www/server/pinfold/tmp/7/
php_admin_value[upload_tmp_dir] = /www/server/pinfold/tmp/7
php_admin_value[session.save_path] = /www/server/pinfold/tmp/7
php_admin_value[sys_temp_dir] = /www/server/pinfold/tmp/7
php_admin_value[error_log] = /www/server/pinfold/logs/7.php.log
env[TMPDIR] = /www/server/pinfold/tmp/7
env[TMP] = /www/server/pinfold/tmp/7
env[TEMP] = /www/server/pinfold/tmp/7
"""

UNIT_7 = """\
# Written by the Pinfold plugin for aaPanel - do not edit
[Unit]
Description=Pinfold PHP-FPM 83 for a.com (site 7)
After=network.target

[Service]
Type=simple
Slice=pinfold.slice
ExecStart=/www/server/php/83/sbin/php-fpm --nodaemonize --fpm-config /www/server/pinfold/pools/7.conf
ExecReload=/bin/kill -USR2 $MAINPID
RuntimeDirectory=pinfold/7
RuntimeDirectoryMode=0755
UMask=0027
OOMPolicy=continue
Restart=on-failure
RestartSec=3
KillMode=mixed
KillSignal=SIGQUIT
TimeoutStopSec=20

[Install]
WantedBy=multi-user.target
"""

HEADER_7 = "# Pinfold: PHP of this site runs in its own pool (pinfold-7.service). Written by the plugin, do not edit.\n"
SOCK_7 = "/run/pinfold/7/php.sock"
LIM = {"cpu": 100, "memory": 1024, "tasks": 64, "workers": 10}


class PoolAndUnitTexts(unittest.TestCase):
    def test_exact_texts_for_every_form_of_the_id(self):
        for site_id in (7, "7", " 7 ", 7.5):
            with self.subTest(site_id=site_id):
                self.assertEqual(K.pool_conf(site_id, "/www/wwwroot/a.com", LIM), POOL_7)
                self.assertEqual(K.unit_conf(site_id, "a.com", "83"), UNIT_7)

    def test_by_keyword_and_loose_values(self):
        self.assertEqual(K.pool_conf(lim={"workers": 10.0}, path="/www/wwwroot/a.com//", site_id=7), POOL_7)
        self.assertEqual(K.pool_conf(7, "/www/wwwroot/a.com", {"workers": "10"}), POOL_7)
        self.assertEqual(K.unit_conf(php=83, name="a.com", site_id="7"), UNIT_7)

    def test_values_follow_the_constants(self):
        saved = {k: getattr(C, k) for k in ("WEB_USER", "LOGS", "TMP", "SLICE", "POOLS")}
        self.addCleanup(lambda: [setattr(C, k, v) for k, v in saved.items()])
        C.WEB_USER, C.LOGS, C.TMP, C.SLICE, C.POOLS = "nginx", "/l", "/t", "x.slice", "/p"
        pool = K.pool_conf(3, "/srv/s/", {"workers": 2})
        self.assertIn("listen.group = nginx\n", pool)
        self.assertIn("php_admin_value[open_basedir] = /srv/s/:/t/3/\n", pool)
        self.assertIn("error_log = /l/3.fpm.log\n", pool)
        unit = K.unit_conf(3, "b.org", "74")
        self.assertIn("Slice=x.slice\n", unit)
        self.assertIn("ExecStart=/www/server/php/74/sbin/php-fpm --nodaemonize --fpm-config /p/3.conf\n", unit)

    def test_bad_values(self):
        cases = [
            (lambda: K.pool_conf("7.0", "/www/wwwroot/a.com", LIM), ValueError),
            (lambda: K.pool_conf(7, "/www/wwwroot/a.com", {"workers": "ten"}), ValueError),
            (lambda: K.pool_conf(7, "/www/wwwroot/a.com", {"cpu": 10}), KeyError),
            (lambda: K.pool_conf(None, "/www/wwwroot/a.com", LIM), TypeError),
            (lambda: K.unit_conf("x", "a.com", "83"), ValueError),
        ]
        for call, error in cases:
            with self.subTest(error=error), self.assertRaises(error):
                call()


class SafeForm(unittest.TestCase):
    """Outside text that would change what a generated file says is refused before any text is built."""

    def test_real_folders_and_names_pass(self):
        for path in ("/www/wwwroot/example.com", "/home/alice/site", "/www/wwwroot/shop_2.example-x.com/",
                     "/srv/[a]/{b}/#c@d+e,f", "/www/wwwroot/b\u00fccher.de"):
            with self.subTest(path=path):
                self.assertIn("open_basedir] = %s/:" % path.rstrip("/"), K.pool_conf(7, path, LIM))
        for name in ("example.com", "Shop.Example.COM.", "xn--bcher-kva.de", "my_site"):
            with self.subTest(name=name):
                self.assertIn(" for %s (site 7)\n" % name, K.unit_conf(7, name, "83"))

    def test_pool_folder_refused(self):
        for path in ("/www/a.com:/etc", "/www/a.com\n[evil]\nuser = root", "/www/a;b", "/www/a\"b", "/www/a'b",
                     "/www/a${HOME}", "/www/a=b", "/www/a&b", "/www/a|b", "/www/a^b", "/www/a~b", "/www/a(b)",
                     "/www/a!b", "/www/my E_ALL site", "/www/a\tb", "/www/a\rb", "/www/a\x00b", "/www/a\x7fb",
                     "/www/a\x85b"):
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as cm:
                    K.pool_conf(7, path, LIM)
                self.assertIn("cannot go into a PHP-FPM pool file", str(cm.exception))

    def test_unit_name_and_version_refused(self):
        cases = [("a.com\nExecStartPre=/bin/sh", "83", "not a plain host name"),
                 ("a%n.com", "83", "not a plain host name"), ("a com", "83", "not a plain host name"),
                 ("a.com", "83/../../../../bin/sh -c", "is not a version number"),
                 ("a.com", "8$X", "is not a version number"), ("a.com", "", "is not a version number"),
                 ("a.com", "83\n", "is not a version number"), ("a.com", "8%i", "is not a version number")]
        for name, php, msg in cases:
            with self.subTest(name=name, php=php):
                with self.assertRaises(ValueError) as cm:
                    K.unit_conf(7, name, php)
                self.assertIn(msg, str(cm.exception))

    def test_include_name_refused_before_reading(self):
        for inc in ("../../../etc/shadow", "/etc/passwd", "enable-php-83.conf/", "enable-php-.conf",
                    "enable-php-83.conf\n", "fastcgi.conf", "enable-php-83-other.conf"):
            with self.subTest(inc=inc):
                with self.assertRaises(ValueError) as cm:
                    K.ext_conf(7, inc)
                self.assertIn("is not an aaPanel PHP include file name", str(cm.exception))
        with self.assertRaises(TypeError):
            K.ext_conf(7, 83)


class HookText(unittest.TestCase):
    def setUp(self):
        aapanel.install_nginx(php_versions=("83", "74"))

    def write_inc(self, text, name="enable-php-83.conf", mode="w"):
        with open(aapanel.NGX_CONF_DIR + "/" + name, mode) as f:
            f.write(text)

    def test_aapanel_include(self):
        want = HEADER_7 + aapanel.PHP_INCLUDE.format(ver="83").strip().replace(
            "unix:/tmp/php-cgi-83.sock", "unix:" + SOCK_7) + "\n"
        for site_id in (7, "7", " 07"):
            with self.subTest(site_id=site_id):
                self.assertEqual(K.ext_conf(site_id, "enable-php-83.conf"), want)
        self.assertEqual(K.ext_conf(inc="enable-php-83.conf", site_id=7), want)

    def test_targets_replaced(self):
        # (include file text, hook text after the header line)
        cases = [
            ("location ~ x {\n fastcgi_pass unix:/tmp/php-cgi-83.sock;\n fastcgi_pass unix:/tmp/php-cgi-83.sock;\n"
             " fastcgi_pass 127.0.0.1:9000;\n}\n",
             "location ~ x {\n fastcgi_pass unix:%s;\n fastcgi_pass unix:%s;\n fastcgi_pass 127.0.0.1:9000;\n}"
             % (SOCK_7, SOCK_7)),
            ("location ~ x {\n  fastcgi_pass   127.0.0.1:9000;\n}\nlocation ~ y { fastcgi_pass\n\tbackend ; }",
             "location ~ x {\n  fastcgi_pass unix:%s;\n}\nlocation ~ y { fastcgi_pass unix:%s; }" % (SOCK_7, SOCK_7)),
            ("location ~ x { fastcgi_pass unix:/tmp/php-cgi-.sock; }",
             "location ~ x { fastcgi_pass unix:%s; }" % SOCK_7),
            ("location ~ x { fastcgi_pass unix:/tmp/php-cgi-74.sock.bak; }",
             "location ~ x { fastcgi_pass unix:%s.bak; }" % SOCK_7),
            ("\r\n\t  # relocation\r\nfastcgi_pass unix:/tmp/php-cgi-83.sock;\r \n\n",
             "# relocation\nfastcgi_pass unix:%s;" % SOCK_7),
            ("\u00a0location { fastcgi_pass x; }\u3000\n", "location { fastcgi_pass unix:%s; }" % SOCK_7),
        ]
        for text, body in cases:
            with self.subTest(text=text):
                self.write_inc(text)
                self.assertEqual(K.ext_conf(7, "enable-php-83.conf"), HEADER_7 + body + "\n")

    def test_wpfastcgi_include(self):
        self.write_inc("location / { fastcgi_pass unix:/tmp/php-cgi-83.sock; }", name="enable-php-83-wpfastcgi.conf")
        self.assertEqual(K.ext_conf(7, "enable-php-83-wpfastcgi.conf"),
                         HEADER_7 + "location / { fastcgi_pass unix:%s; }\n" % SOCK_7)

    def test_unexpected_format(self):
        path = aapanel.NGX_CONF_DIR + "/enable-php-83.conf"
        for text in ("", "location ~ x { include fastcgi.conf; }", "fastcgi_pass unix:/tmp/php-cgi-83.sock;",
                     "Location { fastcgi_pass 127.0.0.1:9000; }", "location { fastcgi_pass ; }",
                     "location { fastcgi_pass 127.0.0.1:9000 }"):
            with self.subTest(text=text):
                self.write_inc(text)
                with self.assertRaises(RuntimeError) as cm:
                    K.ext_conf(7, "enable-php-83.conf")
                self.assertEqual(str(cm.exception), "Could not read %s (unexpected format)." % path)

    def test_read_errors_pass_unchanged(self):
        with self.assertRaises(FileNotFoundError) as cm:
            K.ext_conf(7, "enable-php-99.conf")
        self.assertEqual(cm.exception.filename, aapanel.NGX_CONF_DIR + "/enable-php-99.conf")
        self.write_inc(b"location { fastcgi_pass \xff; }", mode="wb")
        with self.assertRaises(UnicodeDecodeError):
            K.ext_conf(7, "enable-php-83.conf")

    def test_source_folder_read_at_call_time(self):
        saved = C.NGX_CONF_DIR
        self.addCleanup(setattr, C, "NGX_CONF_DIR", saved)
        os.makedirs("/www/other")
        with open("/www/other/enable-php-83.conf", "w") as f:
            f.write("location { fastcgi_pass unix:/tmp/php-cgi-83.sock; }")
        C.NGX_CONF_DIR = "/www/other"
        self.assertEqual(K.ext_conf(7, "enable-php-83.conf"), HEADER_7 + "location { fastcgi_pass unix:%s; }\n" % SOCK_7)


if __name__ == "__main__":
    unittest.main()
