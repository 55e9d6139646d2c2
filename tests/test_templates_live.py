"""The generated pool, unit and hook files, run through the real PHP-FPM, systemd and nginx."""
import concurrent.futures
import grp
import http.client
import os
import pwd
import socket
import stat
import subprocess
import time
import unittest

import support  # noqa: F401
from support import aapanel, accounts, namespace
from support import doubles as D
from support import engine as E
from support import systemd as S
from support.files import write
from support.website import Website
import pf_common as C
import pf_core as K

SITE = 7
NAME = "example.com"
ROOT = aapanel.WWWROOT + "/" + NAME
PHP_FPM = "/usr/sbin/php-fpm8.2"
EXT_LINE = "include %s/%s/*.conf; # Pinfold" % ("/www/server/panel/vhost/nginx/extension", NAME)
PROBE = ("<?php echo ini_get('open_basedir'), '|', posix_getpwuid(posix_geteuid())['name'], '|', "
         "sys_get_temp_dir(), '|', @file_get_contents('/etc/hostname') === false ? 'confined' : 'open';")


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return p.returncode, p.stdout


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def setUpModule():
    accounts.add_user(K.user_name(SITE))
    # A private /run for the site's runtime folder: nothing lands in the machine's own.
    namespace.tmpfs("/run")
    C.ensure_dirs()
    aapanel.install_nginx()
    Website(SITE, NAME, tree=[("index.php", "f", 0o644, 0, 0, PROBE)],
            text=aapanel.site_conf_text(NAME, before_php=EXT_LINE))


class GeneratedFilesRun(unittest.TestCase):
    def test_php_fpm_accepts_the_pool_file(self):
        write(K.pool_path(SITE), K.pool_conf(SITE, ROOT + "/", K.DEFAULT_LIMITS))
        code, out = run([PHP_FPM, "-t", "-y", K.pool_path(SITE)])
        self.assertEqual(code, 0, out)
        self.assertIn("test is successful", out)

    def test_systemd_accepts_the_unit_file(self):
        saved = C.UNIT_DIR
        self.addCleanup(setattr, C, "UNIT_DIR", saved)
        C.UNIT_DIR = "/www/units"
        write(K.unit_path(SITE), K.unit_conf(SITE, NAME, "83"))
        # Without aaPanel's PHP-FPM at the path the unit names, systemd refuses it...
        code, out = run(["systemd-analyze", "verify", K.unit_path(SITE)])
        self.assertNotEqual(code, 0, out)
        self.assertIn("/www/server/php/83/sbin/php-fpm is not executable", out)
        # ...and with it the unit file passes without a single remark.
        os.makedirs("/www/server/php/83/sbin", exist_ok=True)
        os.symlink(PHP_FPM, "/www/server/php/83/sbin/php-fpm")
        self.addCleanup(os.unlink, "/www/server/php/83/sbin/php-fpm")
        code, out = run(["systemd-analyze", "verify", K.unit_path(SITE)])
        self.assertEqual(code, 0, out)
        self.assertEqual([l for l in out.splitlines() if "pinfold" in l], [])

    def test_nginx_accepts_the_hook_file(self):
        write(K.ext_path(NAME), K.ext_conf(SITE, "enable-php-83.conf"))
        code, out = aapanel.nginx_test()
        self.assertEqual(code, 0, out)

    def test_site_php_runs_in_its_own_pool(self):
        """The three files together: nginx sends the site's PHP through the hook to the pool,
        which runs it as the site user, confined to the site and temp folders."""
        pool = K.pool_path(SITE)
        write(pool, K.pool_conf(SITE, ROOT, {"workers": 2}))
        write(K.ext_path(NAME), K.ext_conf(SITE, "enable-php-83.conf"))
        uid = pwd.getpwnam(K.user_name(SITE)).pw_uid
        os.makedirs(K.tmp_path(SITE), mode=0o700)
        os.chown(K.tmp_path(SITE), uid, uid)
        os.makedirs("/run/pinfold/%d" % SITE, mode=0o755)  # systemd's RuntimeDirectory

        # The unit's own command line, with Debian's PHP-FPM in place of aaPanel's.
        unit = K.unit_conf(SITE, NAME, "83")
        exec_start = next(l for l in unit.splitlines() if l.startswith("ExecStart=")).split()[1:]
        fpm = subprocess.Popen([PHP_FPM] + exec_start, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(fpm.wait, 10)
        self.addCleanup(fpm.terminate)
        sock = K.sock_path(SITE)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline and fpm.poll() is None:
            time.sleep(0.05)
        st = os.stat(sock)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (uid, grp.getgrnam("www").gr_gid, 0o660))

        nginx = subprocess.Popen([aapanel.NGX_BIN, "-g", "daemon off;"])
        self.addCleanup(nginx.wait, 10)
        self.addCleanup(nginx.terminate)
        wait_for_port(80)
        code, body = run(["curl", "-sS", "--max-time", "10", "-H", "Host: " + NAME, "http://127.0.0.1/index.php"])
        self.assertEqual(code, 0, body)
        tmp = K.tmp_path(SITE)
        self.assertEqual(body, "%s/:%s/|%s|%s|confined" % (ROOT, tmp, K.user_name(SITE), tmp))


# A visitor's slow request: it marks its start in the site temp folder, sends a first part at once
# and the rest 2 s later.
SLOW_PHP = """<?php
touch(sys_get_temp_dir() . '/started-' . $_GET['n']);
while (ob_get_level()) ob_end_flush();
echo 'begin ', $_GET['n'], "\\n", str_repeat('.', 100), "\\n";
flush();
sleep(2);
echo 'end ', $_GET['n'], "\\n";
"""
IN_FLIGHT = 4


def whole_body(n):
    return "begin %d\n%s\nend %d\n" % (n, "." * 100, n)


def fetch(name, path):
    """(status, body) through nginx; (0, the error) when the answer was cut."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
    try:
        conn.request("GET", path, headers={"Host": name})
        r = conn.getresponse()
        return r.status, r.read().decode()
    except (http.client.HTTPException, OSError) as e:
        return 0, repr(e)
    finally:
        conn.close()


class RequestsInFlight(unittest.TestCase):
    """A reload or a stop of the site pool lets the requests it is running finish."""

    @classmethod
    def setUpClass(cls):
        E.install()

    @classmethod
    def tearDownClass(cls):
        E.uninstall()

    def setUp(self):
        self.site = E.website(self, 9700, "inflight.example")
        write(self.site.root + "/slow.php", SLOW_PHP)
        os.chown(self.site.root + "/slow.php", C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER))
        self.rec = E.isolated(self, self.site)

    def through(self, change, after=0):
        """The answers to IN_FLIGHT slow requests, `change` made once all of them run in the pool,
        then to `after` more sent as soon as `change` returns."""
        tmp = K.tmp_path(self.site.sid)
        with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT + after) as pool:
            answers = [pool.submit(fetch, self.site.name, "/slow.php?n=%d" % n) for n in range(IN_FLIGHT)]
            deadline = time.monotonic() + 10
            while not all(os.path.exists("%s/started-%d" % (tmp, n)) for n in range(IN_FLIGHT)):
                self.assertLess(time.monotonic(), deadline, "the slow requests did not reach the pool")
                time.sleep(0.02)
            change()
            answers += [pool.submit(fetch, self.site.name, "/slow.php?n=%d" % n)
                        for n in range(IN_FLIGHT, IN_FLIGHT + after)]
            return [a.result() for a in answers]

    def test_limits_change_reload(self):
        S.clear_calls()
        # The later requests arrive while the pool reloads; the reloaded pool answers them.
        answers = self.through(lambda: K.set_limits(self.rec, dict(K.DEFAULT_LIMITS, workers=12), lambda m: None),
                               after=IN_FLIGHT)
        self.assertIn(["reload", self.site.unit], S.calls())
        self.assertEqual(answers, [(200, whole_body(n)) for n in range(2 * IN_FLIGHT)])

    def test_unisolate_stop(self):
        # aaPanel's init script returns once nginx has the signal; the tests' own one waits for the old
        # workers, which would hold the unit's stop back until the slow requests were done.
        def nginx_reload():
            subprocess.run([aapanel.NGX_BIN, "-s", "reload"], check=True)

        with D.patched(K, "nginx_reload", nginx_reload):
            answers = self.through(lambda: self.assertEqual(K.unisolate(self.rec, lambda m: None), []))
        self.assertEqual(S.systemctl("is-active", self.site.unit)[1].strip(), "inactive")
        self.assertEqual(answers, [(200, whole_body(n)) for n in range(IN_FLIGHT)])


if __name__ == "__main__":
    unittest.main()
