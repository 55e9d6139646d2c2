"""Fetch, probe, socket wait, nginx test and reload against Debian's nginx and a real PHP-FPM.

One nginx serves aaPanel-style websites on 127.0.0.1; aaPanel's shared PHP pool runs on
/tmp/php-cgi-83.sock as www, and the website probe.test has a pool of its own, started through the
systemctl stand-in, whose socket its extension folder's hook routes PHP to.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

import support
from support import aapanel as A
from support import accounts
from support import doubles as D
from support.files import write
from support import systemd as S
from support.website import Website
import pf_common as C
import pf_core as K

ID = 9201
USER = "pf_%d" % ID
UNIT = "pinfold-%d.service" % ID
OWN = "probe.test"  # PHP routed to its own pool
SHARED = "shared.test"  # PHP in aaPanel's shared pool
FETCH = "fetch.test"  # static pages, redirects and https
ALL_SITES = (OWN, SHARED, FETCH)

POOL = """\
[global]
pid = /run/pinfold/{id}/php-fpm.pid
error_log = /www/server/pinfold/logs/{id}.fpm.log
daemonize = no

[site{id}]
user = {user}
group = {user}
listen = /run/pinfold/{id}/php.sock
listen.owner = {user}
listen.group = www
listen.mode = 0660
pm = static
pm.max_children = 1
php_admin_value[open_basedir] = {path}/:/www/server/pinfold/tmp/{id}/
"""

UNIT_TEXT = """\
[Service]
Type=simple
Slice=pinfold.slice
ExecStart=/www/server/php/83/sbin/php-fpm --nodaemonize --fpm-config /www/server/pinfold/pools/{id}.conf
RuntimeDirectory=pinfold/{id}
RuntimeDirectoryMode=0755
"""

HOOK = """\
location ~ [^/]\\.php(/|$)
{{
    try_files $uri =404;
    fastcgi_pass unix:/run/pinfold/{id}/php.sock;
    include fastcgi.conf;
}}
"""

FETCH_SITE = """\
server
{{
    listen 80;
    server_name {name};
    root /www/wwwroot/{name};
    location = /r1 {{ return 301 /r2; }}
    location = /r2 {{ return 301 /r3; }}
    location = /r3 {{ return 301 /r4; }}
    location = /r4 {{ return 301 /r5; }}
    location = /r5 {{ return 200 "five"; }}
    location = /to-https {{ return 301 https://{name}/secure; }}
    location = /mute {{ return 444; }}
    location = /version {{ return 200 "{version}"; }}
}}
server
{{
    listen 443 ssl;
    server_name {name};
    ssl_certificate /www/server/nginx/conf/test.crt;
    ssl_certificate_key /www/server/nginx/conf/test.key;
    location = /secure {{ return 200 "over https"; }}
}}
"""

PAGES = {
    "ok.html": b"ok\n",
    "blanks.html": b"  \n  hi there  \n\n",
    "empty.html": b"",
    "marker.html": b"__PF_CODE__123 in the text\n",
    "gbk.html": "\u4e2d\u6587\u9875\u9762".encode("gbk"),
    "latin1.html": "caf\u00e9\n".encode("latin-1"),
    "binary.bin": bytes([0, 1, 0xff, 0xfe, 0x41]),
    "crlf.html": b"a\r\nb\r\n",
}


def write_fetch_site(version):
    Website(ID + 2, FETCH, text=FETCH_SITE.format(name=FETCH, version=version))


def setUpModule():
    S.install()
    A.install_nginx()
    A.install_init_script()
    C.ensure_dirs()
    accounts.add_user(USER)
    subprocess.check_call(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=" + FETCH, "-keyout", A.NGX_CONF_DIR + "/test.key",
                           "-out", A.NGX_CONF_DIR + "/test.crt"], stderr=subprocess.DEVNULL)
    for sid, name in ((ID, OWN), (ID + 1, SHARED)):
        Website(sid, name, text=A.site_conf_text(name, before_php=A.ext_include(name)))
    write(C.NGX_EXT + "/%s/00-pinfold.conf" % OWN, HOOK.format(id=ID))
    write_fetch_site("one")
    for page, body in PAGES.items():
        write(A.WWWROOT + "/%s/%s" % (FETCH, page), body)
    write(C.POOLS + "/%d.conf" % ID, POOL.format(id=ID, user=USER, path=A.WWWROOT + "/" + OWN))
    S.write_unit(UNIT, UNIT_TEXT.format(id=ID))
    global SHARED_PHP
    SHARED_PHP = A.start_shared_php("83")
    A.start_nginx()
    code, out = S.systemctl("start", UNIT)
    assert code == 0, out


def tearDownModule():
    A.stop_nginx()
    A.stop_process(SHARED_PHP)
    S.reset()
    accounts.remove_user(USER)


class Recorder:
    """Stands in for C.run: records each call, then runs the command for real."""

    def __init__(self, case):
        self.calls = []
        real = C.run
        case.addCleanup(setattr, C, "run", real)

        def run(cmd, *a, **kw):
            self.calls.append((list(cmd), kw))
            return real(cmd, *a, **kw)
        C.run = run


class HttpGet(unittest.TestCase):
    def test_pages(self):
        cases = [
            ("/ok.html", (200, "ok\n")),
            ("/blanks.html", (200, "hi there  \n\n")),  # blanks in front are lost, those at the end stay
            ("/empty.html", (200, "")),
            ("/marker.html", (200, "__PF_CODE__123 in the text\n")),
            ("/gbk.html", (200, PAGES["gbk.html"].decode("utf-8", "replace"))),
            ("/latin1.html", (200, "caf\ufffd\n")),
            ("/binary.bin", (200, "\x00\x01\ufffd\ufffdA")),
            ("/crlf.html", (200, "a\nb\n")),
            ("/missing.html", (404, None)),
            ("/mute", (0, "")),  # the connection closes without an answer
            ("/r2", (200, "five")),  # three redirects are followed
            ("/r1", (301, "")),  # a fourth is not
            ("/to-https", (200, "over https")),
        ]
        for path, (code, body) in cases:
            with self.subTest(path=path):
                got = K.http_get(FETCH, path)
                self.assertEqual(got[0], code)
                if body is not None:
                    self.assertEqual(got[1], body)
        self.assertEqual([f for f in os.listdir("/tmp") if f.startswith("pinfold-http-")], [])

    def test_command_and_time_limits(self):
        rec = Recorder(self)
        K.http_get(FETCH, "/ok.html")
        K.http_get(name=FETCH, url_path="/ok.html", timeout=2.5)
        (first, kw1), (second, kw2) = rec.calls
        for argv in (first, second):
            self.assertEqual(len(argv), 17)
            self.assertEqual(argv[:7], ["curl", "-s", "-k", "-L", "--max-redirs", "3", "--max-time"])
            self.assertEqual(argv[8:13], ["--resolve", FETCH + ":80:127.0.0.1", "--resolve",
                                          FETCH + ":443:127.0.0.1", "-o"])
            self.assertEqual(argv[14:], ["-w", "\n__PF_CODE__%{http_code}", "http://%s/ok.html" % FETCH])
        self.assertEqual((first[7], kw1), ("20", {"check": False, "timeout": 25}))
        self.assertEqual((second[7], kw2), ("2.5", {"check": False, "timeout": 7.5}))

    def test_answers_of_a_gigabyte(self):
        # A static file and a PHP page that streams (a chunked answer): only the first MiB is
        # kept, memory stays flat, and nothing grows on disk (/tmp is a 4 MiB file system here).
        big = A.WWWROOT + "/%s/big.bin" % FETCH
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        self.addCleanup(os.unlink, big)
        stream = A.WWWROOT + "/%s/stream.php" % SHARED
        write(stream, '<?php $s = str_repeat("x", 1 << 20); for ($i = 0; $i < 1024; $i++) { echo $s; flush(); }')
        self.addCleanup(os.unlink, stream)
        # The small /tmp is mounted once the modules are loaded: a checkout below /tmp stays reachable.
        code = ("import subprocess, support, pf_core as K\n"
                "subprocess.check_call(['mount', '-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', '/tmp'])\n"
                "code, body = K.http_get(%r, %r)\n"
                "hwm = [int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
                "print(code, len(body), body[:1] == %r, hwm // 1024)\n")
        for name, path, first in ((FETCH, "/big.bin", "\0"), (SHARED, "/stream.php", "x")):
            with self.subTest(path=path):
                out = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", sys.executable, "-c",
                     code % (name, path, first)],
                    stdout=subprocess.PIPE, universal_newlines=True, cwd=support.TESTS, check=True).stdout.split()
                self.assertEqual(out[:3], ["200", str(1 << 20), "True"])
                self.assertLess(int(out[3]), 100)  # MB at the peak

    def test_output_without_the_marker(self):
        self.addCleanup(setattr, C, "run", C.run)
        for out, want in [("no marker here", (0, "no marker here")),
                          ("body\n__PF_CODE__204", (204, "body")),
                          ("__PF_CODE__000", (0, "")),
                          ("__PF_CODE__200 trailing", (0, "__PF_CODE__200 trailing"))]:
            with self.subTest(out=out):
                C.run = lambda cmd, **kw: (0, out)
                self.assertEqual(K.http_get(FETCH), want)

    def test_missing_curl_passes_through(self):
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = "/nonexistent"
        with self.assertRaises(FileNotFoundError):
            K.http_get(FETCH)


PROBE_NAME = re.compile(r"^\.pinfold-probe-[0-9a-f]{12}\.php$")


def probe_files(root):
    return [f for f in os.listdir(root) if f.startswith(".pinfold-probe-")]


class Probe(unittest.TestCase):
    def test_through_real_pools(self):
        rec = Recorder(self)
        cases = [
            (OWN, USER, (True, "")),
            (SHARED, USER, (False, "probe answered HTTP 403")),  # the shared pool may not read the file
            (SHARED, "www", (False, "probe answered HTTP 200")),  # it may, but has no site temp folder
        ]
        for name, user, want in cases:
            with self.subTest(site=name, user=user):
                root = A.WWWROOT + "/" + name
                self.assertEqual(K.probe(ID, name, root, user), want)
                self.assertEqual(probe_files(root), [])
        self.assertEqual(len(rec.calls), len(cases))

    def test_document_root_missing(self):
        rec = Recorder(self)
        conf = C.site_conf("nodir.test")
        self.addCleanup(os.unlink, conf)
        a_file = "/www/wwwroot/probe.test/a.file"
        write(a_file, "")
        self.addCleanup(os.unlink, a_file)
        for root in ("/www/wwwroot/gone", a_file):
            with self.subTest(root=root):
                write(conf, "server {\n    root %s;\n    include enable-php-83.conf;\n}\n" % root)
                self.assertEqual(K.probe(ID, "nodir.test", "/www/wwwroot/nodir.test", USER),
                                 (False, "document root %s not found" % root))
        self.assertEqual(rec.calls, [])

    def spy(self, action=None, answer=(200, "PFOK:/x")):
        """Replace K.http_get: note the probe file as the fetch sees it, then run `action`."""
        seen = {}
        self.addCleanup(setattr, K, "http_get", K.http_get)

        def http_get(name, url_path):
            root = seen["root"]
            fname = url_path[1:]
            st = os.lstat(os.path.join(root, fname))
            with open(os.path.join(root, fname)) as f:
                seen.update(name=name, file=fname, uid=st.st_uid, gid=st.st_gid,
                            mode=stat.S_IMODE(st.st_mode), regular=stat.S_ISREG(st.st_mode), text=f.read())
            if action:
                action(os.path.join(root, fname))
            return answer
        K.http_get = http_get
        return seen

    def test_file_owner_mode_and_text(self):
        www_gid = C.gid_of("www")
        cases = [(USER, C.uid_of(USER)), ("nobody_such_user", 0)]
        for user, uid in cases:
            with self.subTest(user=user):
                seen = self.spy()
                seen["root"] = A.WWWROOT + "/" + SHARED
                K.probe(ID, SHARED, seen["root"], user)
                self.assertRegex(seen["file"], PROBE_NAME)
                self.assertEqual((seen["uid"], seen["gid"], seen["mode"], seen["regular"]), (uid, www_gid, 0o600, True))
                self.assertEqual(seen["text"], "<?php echo 'PFOK:' . ini_get('open_basedir');")
                self.assertEqual(probe_files(seen["root"]), [])

    def test_answer_must_name_the_temp_folder(self):
        tmp = K.tmp_path(ID)
        cases = [
            ((200, "PFOK:/www/wwwroot/shared.test/:" + tmp + "/"), (True, "")),
            ((200, "PFOK:"), (False, "probe answered HTTP 200")),
            ((200, " PFOK:" + tmp), (False, "probe answered HTTP 200")),
            ((500, "PFOK:" + tmp), (False, "probe answered HTTP 500")),
            ((0, ""), (False, "probe answered HTTP 0")),
        ]
        for answer, want in cases:
            with self.subTest(answer=answer):
                seen = self.spy(answer=answer)
                seen["root"] = A.WWWROOT + "/" + SHARED
                self.assertEqual(K.probe(ID, SHARED, seen["root"], USER), want)

    def test_file_removed_on_every_path(self):
        root = A.WWWROOT + "/" + SHARED

        def fail(path):
            raise RuntimeError("fetch failed")

        victim = "/www/victim"
        write(victim, "keep")
        os.chmod(victim, 0o644)

        def swap_for_link(path):
            os.unlink(path)
            os.symlink(victim, path)

        cases = [("fetch raises", fail, RuntimeError), ("file already gone", os.unlink, None),
                 ("file swapped for a link", swap_for_link, None)]
        for label, action, error in cases:
            with self.subTest(label):
                seen = self.spy(action)
                seen["root"] = root
                if error:
                    with self.assertRaises(error):
                        K.probe(ID, SHARED, root, USER)
                else:
                    K.probe(ID, SHARED, root, USER)
                self.assertEqual(probe_files(root), [])
        st = os.stat(victim)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o644))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")

    def test_no_link_followed_below_the_site_folder(self):
        site = "/www/wwwroot/linked.test"
        elsewhere = "/www/elsewhere"
        os.makedirs(site + "/real", exist_ok=True)
        os.makedirs(elsewhere + "/public", exist_ok=True)
        if not os.path.lexists(site + "/public"):
            os.symlink(elsewhere + "/public", site + "/public")
            os.symlink("real", site + "/rel")
        cases = [  # document root, whether the probe file may be made
            (site + "/real", True),
            (site + "/real/", True),
            (site, True),
            (site + "/public", False),  # a link the site user could have planted
            (site + "/rel", False),
            (elsewhere + "/public", True),  # outside the site folder: no link on the way
            (site + "/public/", False),
        ]
        conf = C.site_conf("linked.test")
        self.addCleanup(os.unlink, conf)
        for root, allowed in cases:
            with self.subTest(root=root):
                write(conf, "server {\n    root %s;\n}\n" % root)
                seen = self.spy()
                seen["root"] = root
                if allowed:
                    K.probe(ID, "linked.test", site, USER)
                    self.assertIn("file", seen)
                else:
                    with self.assertRaises(OSError):
                        K.probe(ID, "linked.test", site, USER)
                for folder in (site, site + "/real", elsewhere + "/public"):
                    self.assertEqual(probe_files(folder), [])


    def test_site_folder_that_is_a_link(self):
        # "site/" would follow a link named site into another website's folder.
        target = "/www/wwwroot/target.test"
        link = "/www/wwwroot/linked-site.test"
        os.makedirs(target, exist_ok=True)
        if not os.path.lexists(link):
            os.symlink(target, link)
        conf = C.site_conf("linked-site.test")
        self.addCleanup(os.unlink, conf)
        for given in (link + "/", link + "//", link + "/."):
            with self.subTest(path=given):
                write(conf, "server {\n    root %s;\n}\n" % given)
                self.spy()
                with self.assertRaises(OSError):
                    K.probe(ID, "linked-site.test", given, USER)
                self.assertEqual(probe_files(target), [])


class WaitSocket(unittest.TestCase):
    def test_socket_of_a_started_pool(self):
        sock = K.sock_path(ID)
        code, out = S.systemctl("restart", UNIT)
        self.assertEqual(code, 0, out)
        self.assertTrue(K.wait_socket(ID, 10))
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        t = time.time()
        self.assertTrue(K.wait_socket(str(ID)))  # already there: no sleep
        self.assertLess(time.time() - t, 0.2)
        for secs in (0, -1):
            with self.subTest(secs=secs):
                self.assertFalse(K.wait_socket(ID, secs))  # no look at all

    def test_socket_that_never_comes(self):
        other = ID + 1
        self.assertEqual(S.systemctl("is-active", "pinfold-%d.service" % other), (3, "inactive\n"))
        t = time.time()
        self.assertFalse(K.wait_socket(site_id=other, secs=0.5))
        self.assertGreaterEqual(time.time() - t, 0.5)
        self.assertLess(time.time() - t, 1.2)

    def test_clock_and_pause_replaced_after_load(self):
        """wait_socket asks the time module for time and sleep at each call: a clock that moves
        only when paused runs the whole wait without a real pause."""
        sid = ID + 4
        sock = K.sock_path(sid)
        self.addCleanup(shutil.rmtree, os.path.dirname(sock), True)
        cases = [  # seconds to wait, the pause after which the socket is there (None: never), answer, pauses
            (1.0, None, False, [0.3] * 4),
            (1.0, 2, True, [0.3] * 2),
            (0.3, None, False, [0.3]),
        ]
        for secs, appears, answer, pauses in cases:
            with self.subTest(secs=secs, appears=appears):
                shutil.rmtree(os.path.dirname(sock), True)
                clock = {"now": 0.0, "pauses": []}

                def pause(length):
                    clock["pauses"].append(length)
                    clock["now"] += length
                    if len(clock["pauses"]) == appears:
                        write(sock, "")
                D.replace(self, time, "time", lambda: clock["now"])
                D.replace(self, time, "sleep", pause)
                t = time.monotonic()
                self.assertIs(K.wait_socket(sid, secs), answer)
                self.assertEqual(clock["pauses"], pauses)
                self.assertLess(time.monotonic() - t, 0.25)

    def test_stopped_pool_takes_its_folder_along(self):
        S.write_unit("pinfold-%d.service" % (ID + 2), UNIT_TEXT.format(id=ID + 2))
        write(C.POOLS + "/%d.conf" % (ID + 2), POOL.format(id=ID + 2, user=USER, path="/www/wwwroot/x"))
        unit = "pinfold-%d.service" % (ID + 2)
        self.assertEqual(S.systemctl("enable", "--now", unit)[0], 0)
        self.assertTrue(K.wait_socket(ID + 2, 10))
        self.assertEqual(S.systemctl("is-active", unit), (0, "active\n"))
        self.assertEqual(S.systemctl("disable", "--now", unit)[0], 0)
        self.assertFalse(os.path.exists("/run/pinfold/%d" % (ID + 2)))
        self.assertEqual(S.systemctl("is-active", unit), (3, "inactive\n"))


    def test_pool_that_cannot_start(self):
        unit = "pinfold-%d.service" % (ID + 3)
        cases = [  # ExecStart, the start's exit code
            ("/www/server/php/99/sbin/php-fpm --nodaemonize", 0),  # Type=simple: started, then failed
            ("/bin/sh -c 'exit 1'", 0),
        ]
        for exec_start, code in cases:
            with self.subTest(exec_start=exec_start):
                S.write_unit(unit, "[Service]\nType=simple\nExecStart=%s\nRuntimeDirectory=pinfold/%d\n"
                             % (exec_start, ID + 3))
                self.assertEqual(S.systemctl("restart", unit)[0], code)
                self.assertFalse(K.wait_socket(ID + 3, 0.4))
                self.assertEqual(S.systemctl("is-active", unit), (3, "failed\n"))
                self.assertFalse(os.path.exists("/run/pinfold/%d" % (ID + 3)))
        os.unlink(S.UNIT_DIR + "/" + unit)
        self.assertEqual(S.systemctl("start", unit), (5, "Failed to start %s: Unit %s not found.\n" % (unit, unit)))


class Nginx(unittest.TestCase):
    def test_configuration_test(self):
        ok, out = K.nginx_test()
        self.assertTrue(ok)
        self.assertIn("test is successful", out)
        bad = C.site_conf("broken.test")
        write(bad, "server {\n    listen 80;\n    bogus_directive on;\n}\n")
        self.addCleanup(os.unlink, bad)
        ok, out = K.nginx_test()
        self.assertFalse(ok)
        self.assertIn('unknown directive "bogus_directive"', out)
        self.assertEqual(out, out.strip())

    def test_missing_program_passes_through(self):
        self.addCleanup(setattr, C, "NGX_BIN", C.NGX_BIN)
        C.NGX_BIN = "/www/server/nginx/sbin/none"
        with self.assertRaises(FileNotFoundError):
            K.nginx_test()

    def test_reload_serves_the_new_configuration(self):
        def put_back():
            write_fetch_site("one")
            K.nginx_reload()
        self.addCleanup(put_back)
        self.assertEqual(K.http_get(FETCH, "/version"), (200, "one"))
        write_fetch_site("two")
        self.assertIsNone(K.nginx_reload())
        self.assertEqual(A.init_calls()[-1], "reload")
        deadline = time.time() + 5
        while K.http_get(FETCH, "/version") != (200, "two") and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(K.http_get(FETCH, "/version"), (200, "two"))

    def test_failing_or_missing_init_script(self):
        self.addCleanup(A.install_init_script)
        write("/etc/init.d/nginx", "#!/bin/sh\necho 'nginx: reload failed'\nexit 1\n", mode=0o755)
        self.assertIsNone(K.nginx_reload())
        os.unlink("/etc/init.d/nginx")
        with self.assertRaises(FileNotFoundError):
            K.nginx_reload()


if __name__ == "__main__":
    unittest.main()
