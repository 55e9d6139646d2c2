import contextlib
import errno
import os
import pwd
import resource
import shutil
import unittest

import support  # noqa: F401
from support import aapanel
from support.files import read_text as read, write
from support.website import Website
import pf_common as C

VHOST = C.NGX_VHOST
CONF = VHOST + "/a.com.conf"
TMP = CONF + ".pf-tmp"
LINE = "    include /www/server/panel/vhost/nginx/extension/a.com/*.conf; # Pinfold\n"
PHP = "    include enable-php-83.conf;\n"
AFTER_PHP = "The site config includes its extension folder after PHP; move that line above the PHP include."
NO_PHP = "No PHP include in the site config."

# (case, config before, config after adding); "@" marks where the line must land.
ADD_CASES = [
    ("root above PHP", "server\n{\n    root /www/wwwroot/a.com;\n@\n" + PHP + "}\n"),
    ("root right above PHP", "server\n{\n    root /x;\n@" + PHP + "}\n"),
    ("root with a comment", "server {\n\troot  /x; # the site root\n@" + PHP + "}\n"),
    ("root below PHP", "server {\n@" + PHP + "    location /a {\n        root /y;\n    }\n}\n"),
    ("root and PHP on one line", "server {\n@    root /x; include enable-php-83.conf;\n}\n"),
    ("root without PHP", "server {\n    root /x;\n@}\n"),
    ("root on an unfinished last line", "server {\n@" + PHP + "    root /x;"),
    ("commented root", "server {\n    #root /old;\n@" + PHP + "}\n"),
    ("no root", "server {\n@" + PHP + "}\n"),
    ("PHP include split over lines", "server {\n    root /x;\n@    include\n      enable-php-83.conf;\n}\n"),
    ("PHP include after a word", "server {\n@    # include enable-php-74.conf;\n    root /x;\n" + PHP + "}\n"),
    ("text before the root", "# caf\u00e9 \u2603\nserver {\n    root /srv/caf\u00e9;\n@" + PHP + "}\n"),
    ("other website's extension", "server {\n    include /e/extension/a.com.cn/*.conf;\n    root /x;\n@"
     + PHP + "}\n"),
]


class Base(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(C.PANEL, ignore_errors=True)
        os.makedirs(VHOST)

    def assertUntouched(self, before, stat_before):
        self.assertEqual(read(CONF), before)
        after = os.stat(CONF)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (stat_before.st_ino, stat_before.st_mtime_ns))
        self.assertFalse(os.path.exists(TMP))


class Adding(Base):
    def test_where_the_line_lands(self):
        for label, marked in ADD_CASES:
            with self.subTest(label):
                before = marked.replace("@", "")
                write(CONF, before)
                self.assertIs(C.add_ext_include("a.com"), True)
                self.assertEqual(read(CONF), marked.replace("@", LINE))
                self.assertFalse(os.path.exists(TMP))
                # Removing gives back the text from before, character for character.
                self.assertIsNone(C.remove_ext_include("a.com"))
                self.assertEqual(read(CONF), before)

    def test_second_add_changes_nothing(self):
        """A second add writes nothing; it answers True while the line before PHP is our marked
        one (an isolation killed after adding it is retried and must record it as ours)."""
        aapanel_ext = "    include /www/server/panel/vhost/nginx/extension/a.com/*.conf;\n"
        other_site = LINE.replace("/a.com/", "/b.com/")
        cases = [
            ("our line", None, True),
            ("aaPanel's own include", "server {\n    root /x;\n" + aapanel_ext + PHP + "}\n", False),
            ("aaPanel's include, our mark on another website's line",
             "server {\n    root /x;\n" + aapanel_ext + other_site + PHP + "}\n", False),
            ("ours after aaPanel's", "server {\n    root /x;\n" + aapanel_ext + LINE + PHP + "}\n", True),
        ]
        for label, text, answer in cases:
            with self.subTest(label):
                if text is None:
                    write(CONF, aapanel.site_conf_text("a.com", "/www/wwwroot/a.com"))
                    self.assertIs(C.add_ext_include(name="a.com"), True)
                    text = read(CONF)
                else:
                    write(CONF, text)
                st = os.stat(CONF)
                self.assertIs(C.add_ext_include("a.com"), answer)
                self.assertUntouched(text, st)

    def test_refusals_touch_nothing(self):
        aapanel_ext = "    include /www/server/panel/vhost/nginx/extension/a.com/*.conf;\n"
        cases = [
            ("folder included after PHP", "server {\n    root /x;\n" + PHP + aapanel_ext + "}\n", AFTER_PHP),
            ("folder named, no PHP", "server {\n    root /x;\n" + aapanel_ext + "}\n", AFTER_PHP),
            ("our line, no PHP", "server {\n    root /x;\n" + LINE + "}\n", AFTER_PHP),
            ("neither root nor PHP", "server {\n    listen 80;\n}\n", NO_PHP),
            ("root on an unfinished last line, no PHP", "server {\n    root /x;", NO_PHP),
            ("root with no value", "server {\n    root ;\n}\n", NO_PHP),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                write(CONF, text)
                st = os.stat(CONF)
                with self.assertRaises(RuntimeError) as caught:
                    C.add_ext_include("a.com")
                self.assertEqual(str(caught.exception), message)
                self.assertUntouched(text, st)

    def test_line_ends_become_newlines(self):
        for label, eol in (("CR LF", "\r\n"), ("CR", "\r")):
            with self.subTest(label):
                text = "server\n{\n    root /x;\n" + PHP + "}\n"
                write(CONF, text.replace("\n", eol))
                self.assertIs(C.add_ext_include("a.com"), True)
                self.assertEqual(read(CONF), text.replace(PHP, LINE + PHP))

    def test_unreadable_config_fails_with_the_read_error(self):
        with self.assertRaises(FileNotFoundError):
            C.add_ext_include("a.com")
        self.assertEqual(os.listdir(VHOST), [])
        write(CONF, b"root /x;\n" + PHP.encode() + b"# \xff\n")
        with self.assertRaises(UnicodeDecodeError):
            C.add_ext_include("a.com")
        self.assertFalse(os.path.exists(TMP))

    def test_owner_and_mode_kept(self):
        www = pwd.getpwnam("www")
        # (owner, group, mode); a set-group-ID bit outlives the change of owner.
        cases = [(www.pw_uid, www.pw_gid, 0o600), (www.pw_uid, www.pw_gid, 0o2640), (4321, 4322, 0o644)]
        for uid, gid, mode in cases:
            with self.subTest(uid=uid, gid=gid, mode=oct(mode)):
                write(CONF, "root /x;\n" + PHP)
                os.chown(CONF, uid, gid)
                os.chmod(CONF, mode)
                self.assertIs(C.add_ext_include("a.com"), True)
                st = os.stat(CONF)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (uid, gid, mode))

    def test_symbolic_link_replaced_by_a_file(self):
        """The administrator's link (root's) gives the new file the mode of what it led to, and the
        new file is root's; another user's link gives nothing of where it leads: root's 0644."""
        target = "/www/elsewhere/a.conf"
        text = "root /x;\n" + PHP
        # (label, the link's owner, the new file's owner, group and mode)
        cases = [
            ("root's link to another user's 0604 file", 0, (0, 0, 0o604)),
            ("another user's link to that file", 4321, (0, 0, 0o644)),
        ]
        for label, link_owner, after in cases:
            with self.subTest(label):
                for path in (CONF, target):
                    if os.path.lexists(path):
                        os.unlink(path)
                write(target, text, mode=0o604)
                os.chown(target, 4321, 4322)
                os.symlink(target, CONF)
                os.lchown(CONF, link_owner, link_owner)
                self.assertIs(C.add_ext_include("a.com"), True)
                self.assertFalse(os.path.islink(CONF))
                self.assertEqual(read(CONF), "root /x;\n" + LINE + PHP)
                st = os.stat(CONF)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), after)
                st = os.stat(target)
                self.assertEqual((read(target), st.st_uid, st.st_gid, st.st_mode & 0o7777), (text, 4321, 4322, 0o604))

    def test_leftover_temporary_file_is_reused(self):
        write(CONF, "root /x;\n" + PHP)
        write(TMP, "half a config from an earlier failure" * 50, mode=0o666)
        C.add_ext_include("a.com")
        self.assertEqual(read(CONF), "root /x;\n" + LINE + PHP)
        self.assertFalse(os.path.exists(TMP))

    def test_patterns_keep_the_interpreter_meaning(self):
        # "^" also matches after a final newline, and \Z only at the very end, as re has them.
        self.addCleanup(setattr, C, "PHP_INC_RE", C.PHP_INC_RE)
        for pattern in (r"\Z", r"(?!.)(?!\n)"):
            with self.subTest(pattern=pattern):
                C.PHP_INC_RE = pattern
                write(CONF, "server {\n}\n")
                self.assertIs(C.add_ext_include("a.com"), True)
                self.assertEqual(read(CONF), "server {\n}\n" + LINE)

    def test_constants_read_at_call_time(self):
        self.addCleanup(setattr, C, "NGX_EXT", C.NGX_EXT)
        self.addCleanup(setattr, C, "EXT_MARK", C.EXT_MARK)
        C.NGX_EXT = "/etc/nginx/extension"
        C.EXT_MARK = "# mine"
        write(CONF, "root /x;\n" + PHP)
        C.add_ext_include("a.com")
        self.assertEqual(read(CONF), "root /x;\n    include /etc/nginx/extension/a.com/*.conf; # mine\n" + PHP)
        C.remove_ext_include("a.com")
        self.assertEqual(read(CONF), "root /x;\n" + PHP)


class Removing(Base):
    def test_marked_lines_go(self):
        old = LINE.replace("/a.com/", "/old-a.com/")
        cases = [
            ("two marked lines", "root /x;\n" + old + LINE + PHP, "root /x;\n" + PHP),
            ("commented by hand", "root /x;\n#" + LINE + PHP, "root /x;\n" + PHP),
            ("marked last line unfinished", "root /x;\n" + PHP + LINE.rstrip("\n"), "root /x;\n" + PHP),
            ("mark without folder stays", "# Pinfold was here\n" + LINE, "# Pinfold was here\n"),
            ("aaPanel's unmarked include stays", LINE.replace(" # Pinfold", "") + LINE,
             LINE.replace(" # Pinfold", "")),
            # str.splitlines() ends a line at a vertical tab as well.
            ("line break of another kind", "keep\x0b" + LINE + PHP, "keep\x0b" + PHP),
            ("CR LF file", ("root /x;\n" + LINE + PHP).replace("\n", "\r\n"), "root /x;\n" + PHP),
        ]
        www = pwd.getpwnam("www")
        for label, text, want in cases:
            with self.subTest(label):
                write(CONF, text, mode=0o640)
                os.chown(CONF, www.pw_uid, www.pw_gid)
                self.assertIsNone(C.remove_ext_include(name="a.com"))
                self.assertEqual(read(CONF), want)
                st = os.stat(CONF)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (www.pw_uid, www.pw_gid, 0o640))
                self.assertFalse(os.path.exists(TMP))

    def test_nothing_marked_nothing_written(self):
        for text in ("root /x;\n" + PHP, "# Pinfold\n/extension/a.com/\n", "root /x;\r\n" + PHP):
            with self.subTest(text=text):
                write(CONF, text)
                os.utime(CONF, ns=(10 ** 18, 10 ** 18))
                st = os.stat(CONF)
                C.remove_ext_include("a.com")
                self.assertEqual(read(CONF), text)
                self.assertEqual(os.stat(CONF).st_mtime_ns, st.st_mtime_ns)

    def test_unreadable_config_is_no_error(self):
        self.assertIsNone(C.remove_ext_include("a.com"))
        self.assertEqual(os.listdir(VHOST), [])
        data = (LINE + "# \xff\n").encode("latin-1")
        write(CONF, data)
        self.assertIsNone(C.remove_ext_include("a.com"))
        with open(CONF, "rb") as f:
            self.assertEqual(f.read(), data)


@contextlib.contextmanager
def file_size_limit(size):
    """Files of this process grow to `size` bytes at most: a write past it fails with EFBIG (the
    interpreter ignores SIGXFSZ), as a full disk fails one part-way."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


class FailedWrite(Base):
    def test_config_stays_whole(self):
        """A write that fails part-way leaves aaPanel's configuration as it was, to the byte, with
        its owner and mode; the next call, with room to write, makes the change."""
        body = "".join("    location /p%d { return 404; }\n" % i for i in range(20))
        www = pwd.getpwnam("www")
        # (operation, config before, config after the call that succeeds)
        cases = [
            ("removing", C.remove_ext_include, "root /x;\n" + LINE + PHP + body, "root /x;\n" + PHP + body),
            ("adding", C.add_ext_include, "root /x;\n" + PHP + body, "root /x;\n" + LINE + PHP + body),
        ]
        for label, operation, before, after in cases:
            with self.subTest(label):
                write(CONF, before, mode=0o640)
                os.chown(CONF, www.pw_uid, www.pw_gid)
                with file_size_limit(len(before) // 2), self.assertRaises(OSError) as caught:
                    operation("a.com")
                self.assertEqual(caught.exception.errno, errno.EFBIG)
                self.assertEqual(read(CONF), before)
                operation("a.com")
                self.assertEqual(read(CONF), after)
                st = os.stat(CONF)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (www.pw_uid, www.pw_gid, 0o640))


class RealNginx(Base):
    def test_nginx_accepts_the_edited_config(self):
        aapanel.install_nginx()
        Website(1, "a.com")
        Website(2, "b.com", php="00")
        hook_dir = C.NGX_EXT + "/a.com"
        # Only valid inside a server block: nginx refuses it anywhere else.
        write(hook_dir + "/" + C.EXT_NAME, "location = /pinfold-check {\n    return 204;\n}\n")
        self.assertEqual(aapanel.nginx_test()[0], 0)
        self.assertIs(C.add_ext_include("a.com"), True)
        code, output = aapanel.nginx_test()
        self.assertEqual(code, 0, output)
        # The hook folder is really read now: a broken file in it breaks the test.
        write(hook_dir + "/broken.conf", "this is not nginx;\n")
        self.assertNotEqual(aapanel.nginx_test()[0], 0)
        os.remove(hook_dir + "/broken.conf")
        C.remove_ext_include("a.com")
        self.assertEqual(read(CONF), aapanel.site_conf_text("a.com", "/www/wwwroot/a.com"))
        self.assertEqual(aapanel.nginx_test()[0], 0)


if __name__ == "__main__":
    unittest.main()
