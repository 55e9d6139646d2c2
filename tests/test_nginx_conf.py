import os
import shutil
import unittest

import support  # noqa: F401
from support.files import read_bytes as read, write
import pf_common as C

VHOST = C.NGX_VHOST
CONF = VHOST + "/a.com.conf"
PHP = "    include enable-php-83.conf;\n"

BAD_NAMES = ["", ".", "..", "-a.com", ".a.com", "a/b", "../a", "a b", "a\tb", "a\nb", "a\x00b", "a\x7fb",
             "a;b", "a{b", "a}b", "a#b", "a*b", "a?b", "a[b", "a]b", "a\"b", "a'b", "a$b", "caf\u00e9.com",
             "a\ud800b"]
GOOD_NAMES = ["a.com", "Example.COM", "www.shop_1-b.example.org", "xn--bcher-kva.de", "1.2.3.4", "localhost"]


class Base(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(C.PANEL, ignore_errors=True)
        os.makedirs(VHOST)

    def keep_constant(self, name):
        self.addCleanup(setattr, C, name, getattr(C, name))


class Readers(Base):
    def test_php_include(self):
        cases = [
            (PHP, ("83", "enable-php-83.conf")),
            ("include enable-php-83-wpfastcgi.conf;", ("83", "enable-php-83-wpfastcgi.conf")),
            ("include enable-php-00.conf;", ("00", "enable-php-00.conf")),
            ("#include enable-php-74.conf;\n" + PHP, ("74", "enable-php-74.conf")),
            ("xinclude   enable-php-83.conf   ;", ("83", "enable-php-83.conf")),
            ("include\n\tenable-php-83.conf\n;", ("83", "enable-php-83.conf")),
            # White space and digits as the interpreter's re knows them.
            ("include\u3000enable-php-83.conf\x1c;", ("83", "enable-php-83.conf")),
            ("include enable-php-\u0668\u0663.conf;", ("\u0668\u0663", "enable-php-\u0668\u0663.conf")),
            ("include enable-php-83.conf", (None, None)),
            ("Include enable-php-83.conf;", (None, None)),
            ("include enable-php-83-fast.conf;", (None, None)),
            ("include enable-php-.conf;", (None, None)),
            ("server {\r\n    include enable-php-82.conf;\r\n}\r\n", ("82", "enable-php-82.conf")),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                write(CONF, text)
                self.assertEqual(C.php_include("a.com"), want)
                self.assertEqual(C.php_version(name="a.com"), want[0])

    def test_site_root(self):
        cases = [
            ("    root /www/wwwroot/a.com;\n", "/www/wwwroot/a.com"),
            ('    root "/www/wwwroot/a b" ;\n', "/www/wwwroot/a b"),
            ("    root ' /x y ';\n", " /x y "),
            ('    root "";\n', ""),
            ("    #root /old;\n    root /new;\n", "/new"),
            ("    location / {\n        root /inner;\n    }\n    root /outer;\n", "/inner"),
            ("    root\n      /split\n      value ;\n", "/split\n      value"),
            ("\u3000root\u3000/wide;\n", "/wide"),
            ("    rootdir /x;\n", None),
            ("    root;\n", None),
            ("    index index.php;\n", None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                write(CONF, text)
                path = "/www/wwwroot/a.com/"
                got = C.site_root("a.com", path)
                if want is None:
                    self.assertIs(got, path)
                else:
                    self.assertEqual(got, want)

    def test_ext_included_before_php(self):
        ext = "    include /www/server/panel/vhost/nginx/extension/a.com/*.conf;\n"
        cases = [
            (ext + PHP, True),
            ("    #see /extension/a.com/ first\n" + PHP, True),
            (PHP + ext, False),
            (ext, False),
            (ext.replace("a.com", "b.a.com") + PHP, False),
            (ext.replace("a.com/", "a.com.cn/") + PHP, False),
            ("/extension/a.com/" + PHP.lstrip(), True),
            ("    include /extension/a.com/x.conf; include enable-php-83.conf;", True),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                write(CONF, text)
                self.assertIs(C.ext_included_before_php("a.com"), want)

    def test_unreadable_config_gives_the_defaults(self):
        def missing():
            pass

        def folder():
            os.makedirs(CONF)

        def not_utf8():
            write(CONF, b"root /x;\n" + PHP.encode() + b"\xff\xfe\n")

        for make in (missing, folder, not_utf8):
            with self.subTest(make.__name__):
                shutil.rmtree(CONF, ignore_errors=True)
                make()
                self.assertEqual(C.php_include("a.com"), (None, None))
                self.assertIsNone(C.php_version("a.com"))
                self.assertEqual(C.site_root("a.com", "/given"), "/given")
                self.assertIs(C.ext_included_before_php("a.com"), False)

    def test_site_conf_and_constants_at_call_time(self):
        self.assertEqual(C.site_conf("a.com"), "/www/server/panel/vhost/nginx/a.com.conf")
        self.keep_constant("NGX_VHOST")
        self.keep_constant("PHP_INC_RE")
        C.NGX_VHOST = "/www/other"
        self.assertEqual(C.site_conf(name="a.com"), "/www/other/a.com.conf")
        write("/www/other/a.com.conf", "include enable-php-83.conf;\ninclude php81.conf;\n")
        C.PHP_INC_RE = r"include (php(\d+)\.conf);"
        self.assertEqual(C.php_include("a.com"), ("81", "php81.conf"))

    def test_nginx_ok(self):
        self.keep_constant("NGX_BIN")
        C.NGX_BIN = "/www/sbin/nginx"
        self.assertIs(C.nginx_ok(), False)
        os.makedirs("/www/sbin")
        os.symlink("/www/sbin/missing", C.NGX_BIN)
        self.assertIs(C.nginx_ok(), False)
        write("/www/sbin/missing", "")
        self.assertIs(C.nginx_ok(), True)


class SiteNames(Base):
    """A site name that is not a plain host name never reaches a path or nginx text."""

    def test_bad_names(self):
        for name in BAD_NAMES:
            with self.subTest(name=name):
                # A config where the name would lead, where such a path can exist at all.
                try:
                    write(VHOST + "/" + name + ".conf", "root /bad;\n" + PHP)
                except (OSError, ValueError, UnicodeEncodeError):
                    pass
                write(CONF, "root /good;\n" + PHP)
                before = read(CONF)
                self.assertEqual(C.php_include(name), (None, None))
                self.assertIsNone(C.php_version(name))
                self.assertEqual(C.site_root(name, "/given"), "/given")
                self.assertIs(C.ext_included_before_php(name), False)
                for call in (C.site_conf, C.add_ext_include, C.remove_ext_include):
                    with self.assertRaises(ValueError) as caught:
                        call(name)
                    self.assertEqual(str(caught.exception),
                                     'The website name is not a plain host name (letters, digits, "-", "_" '
                                     'and ".").')
                self.assertEqual(read(CONF), before)

    def test_real_domain_names_work(self):
        for name in GOOD_NAMES:
            with self.subTest(name=name):
                path = VHOST + "/" + name + ".conf"
                self.assertEqual(C.site_conf(name), path)
                write(path, "server {\n    root /www/wwwroot/x;\n" + PHP + "}\n")
                self.assertEqual(C.php_version(name), "83")
                self.assertEqual(C.site_root(name, "/given"), "/www/wwwroot/x")
                self.assertIs(C.add_ext_include(name), True)
                self.assertIs(C.ext_included_before_php(name), True)
                C.remove_ext_include(name)
                self.assertIs(C.ext_included_before_php(name), False)

    def test_non_text_name(self):
        for name in (None, 7, b"a.com"):
            with self.subTest(name=name):
                with self.assertRaises(TypeError):
                    C.php_include(name)


if __name__ == "__main__":
    unittest.main()
