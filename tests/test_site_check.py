"""Why a website cannot be isolated: a table of panel sites and their exact reasons."""
import os
import subprocess
import unittest

import support  # noqa: F401
from support import aapanel as A
from support import accounts
from support import namespace
from support.website import Website
import pf_common as C
import pf_core as K

def ext_before(name):
    """aaPanel's configuration with the include line of the extension folder above PHP."""
    return A.site_conf_text(name, before_php=A.ext_include(name))


def ext_after(name):
    """...and below PHP, where a hand moved it."""
    return A.site_conf_text(name, after_php=A.ext_include(name))


NGINX_REASON = "Pinfold needs Nginx (Apache and OpenLiteSpeed come later)."
NO_INCLUDE = "No nginx config with a PHP include found for this site."
STATIC = "This site has no PHP (static). Nothing to isolate."
EXT_ORDER = ("The site config includes its extension folder after PHP (edited by hand?). "
             "Move that line above the PHP include.")
UNREADABLE = "Could not read the site nginx config."
BAD_NAME = 'The website name is not a plain host name (letters, digits, "-", "_" and ".").'
BAD_PATH = 'The site folder must be an absolute path without control characters or ":".'

PANEL_SITES = []


def setUpModule():
    namespace.tmpfs("/home")
    A.install_nginx(php_versions=("83", "74"))
    A.install_php("83")
    A.install_php("80")
    os.makedirs("/home/alice/site")
    os.makedirs("/www/backup/pinfold")
    os.makedirs("/www/serverx")
    os.symlink("/root", "/www/wwwroot/to-root")
    os.symlink("/www/wwwroot/outer", "/www/wwwroot/outer-link")
    for folder in ("/srv", "/var/www") + (("/lost+found",) if os.path.isdir("/lost+found") else ()):
        namespace.tmpfs(folder)
    if os.path.isdir("/lost+found"):
        os.makedirs("/lost+found/#1234")  # on the tmpfs above, as fsck names what it saves
    for folder in ("/srv/site", "/srv/team/carol", "/var/www/site", "/home/bob", "/home/dave", "/www/wwwlogs/site"):
        os.makedirs(folder)
    for login, home, shell in (("alice", "/home/alice", "/bin/bash"), ("bob", "/home/bob", "/usr/sbin/nologin"),
                               ("carol", "/srv/team/carol", ""), ("dave", "/home/dave", "/bin/false")):
        accounts.remove_user(login)
        subprocess.run(["useradd", "-M", "-U", "-d", home, "-s", shell, login], check=True)


def tearDownModule():
    for login in ("alice", "bob", "carol", "dave"):
        accounts.remove_user(login)


def site(name, php="83", path=None, text=None, **extra):
    """A panel site whose nginx config aaPanel wrote (`text` of the name, or from its template for
    `php`; none when both are None); `path` defaults to its own folder."""
    sid = extra.pop("id", 1)
    folder = A.WWWROOT + "/" + str(name)
    if isinstance(name, str) and name and "/" not in name and name.isprintable():
        Website(sid, name, php, text=text and text(name), conf=php is not None or text is not None)
    s = {"id": sid, "name": name, "path": folder if path is None else path, "status": "1", "type": "PHP"}
    s.update(extra)
    return s


class CheckSite(unittest.TestCase):
    def setUp(self):
        # The check only reads: no command may run.
        self.addCleanup(setattr, C, "run", C.run)
        C.run = lambda *a, **kw: self.fail("check_site ran a command")
        self.addCleanup(setattr, C, "aa_sites", C.aa_sites)
        C.aa_sites = lambda: list(PANEL_SITES)

    def check(self, cases):
        for s, want in cases:
            with self.subTest(site=s):
                self.assertEqual(K.check_site(s), want)

    def test_in_order(self):
        self.check([
            (site("ok.test"), ""),
            (site("type-none.test", type=None), ""),
            (site("type-empty.test", type=""), ""),
            (site("type-lower.test", type="php"), ""),
            ({k: v for k, v in site("type-missing.test").items() if k != "type"}, ""),
            (site("java.test", type="Java"), "Only PHP websites can be isolated for now (this is a Java project)."),
            (site("blank.test", type="PHP "), "Only PHP websites can be isolated for now (this is a PHP  project)."),
            (site("noconf.test", php=None), NO_INCLUDE),
            (site("noinclude.test", text=lambda n: "server {\n    root /www/wwwroot/%s;\n}\n" % n), NO_INCLUDE),
            (site("static.test", php="00"), STATIC),
            (site("old.test", php="74"), "PHP 74 is not installed."),
            (site("noinc.test", php="80"), "enable-php-80.conf not found."),
            (site("wp.test", text=lambda n: "server {\n    include enable-php-83-wpfastcgi.conf;\n}\n"),
             "enable-php-83-wpfastcgi.conf not found."),
            (site("before.test", text=ext_before), ""),
            (site("after.test", text=ext_after), EXT_ORDER),
            (site("gone.test", path="/www/wwwroot/nowhere"), "Site folder /www/wwwroot/nowhere not found."),
            (site("file.test", path=A.NGX_BIN), "Site folder %s not found." % A.NGX_BIN),
            (site("example.com"), ""),
            (site("alice.test", path="/home/alice/site"), ""),
        ])

    def test_without_nginx_every_site_is_refused(self):
        self.addCleanup(setattr, C, "NGX_BIN", C.NGX_BIN)
        C.NGX_BIN = "/www/server/nginx/sbin/none"
        self.check([(site("ok.test"), NGINX_REASON), (site("static.test", php="00"), NGINX_REASON),
                    (site("bad name", type="Java"), NGINX_REASON)])

    def test_names_that_are_not_host_names(self):
        self.check([(site(n), BAD_NAME) for n in ("bad name", "../x", "a/b", "-x", ".x", "", "a\nb", "b\u00e9.test",
                                                  "a\udc80.test", 5)])

    def test_paths_that_are_not_plain(self):
        cases = []
        for p in ("www/wwwroot/ok.test", "/www/wwwroot/a:b", "/www/wwwroot/a\nb", "/www/a\x7fb", "/www/a\u0085b",
                  "/www/wwwroot/a\udc80b", "", None, 5):
            s = site("ok.test")
            s["path"] = p
            cases.append((s, BAD_PATH))
        self.check(cases)

    def test_refused_folders(self):
        cases = [(p, p) for p in ("/", "/www", "/www/wwwroot", "/www/wwwroot/", "/root", "/home", "/etc", "/usr",
                                  "/bin", "/sbin", "/lib", "/usr/lib", "/boot", "/dev", "/proc", "/sys", "/run",
                                  "/var", "/tmp", "/www/server", "/www/server/nginx/conf", "/www/backup",
                                  "/www/backup/pinfold", "//etc/", "/www/wwwroot/../../etc", "/etc/ssh",
                                  "/root/.ssh", "/usr/local", "/usr/local/bin", "/var/lib", "/var/lib/dpkg",
                                  "/var/log", "/var/tmp", "/var/cache", "/var/spool", "/var/mail", "/var/backups",
                                  "/dev/shm", "/lib64", "/opt", "/srv", "/mnt", "/media", "/www/wwwlogs",
                                  "/www/wwwlogs/site", "/lost+found", "/lost+found/#1234")]
        cases.append(("/www/wwwroot/to-root", "/www/wwwroot/to-root"))  # the link's own path is shown
        self.check([(site("ok.test", path=p), "Refusing to isolate %s." % shown) for p, shown in cases
                    if os.path.isdir(p)])
        self.check([(site("ok.test", path=p), "") for p in ("/www/serverx", "/www/wwwroot/ok.test", "/home/alice/site",
                                                             "/var/www/site", "/srv/site", "/home/bob", "/home/dave")])

    def test_home_folders_of_accounts_that_can_log_in(self):
        home = "Refusing to isolate %s: it holds the home folder of %s, an account with a login shell."
        self.check([(site("ok.test", path="/home/alice"), home % ("/home/alice", "alice")),
                    (site("ok.test", path="/home/alice/"), home % ("/home/alice/", "alice")),
                    (site("ok.test", path="/srv/team/carol"), home % ("/srv/team/carol", "carol")),  # empty: /bin/sh
                    (site("ok.test", path="/srv/team"), home % ("/srv/team", "carol"))])

    def test_folders_of_other_websites(self):
        os.makedirs("/www/wwwroot/outer/inner", exist_ok=True)
        os.makedirs("/www/wwwroot/outer2", exist_ok=True)
        PANEL_SITES[:] = [
            {"id": 1, "name": "self.test", "path": "/www/wwwroot/outer"},
            {"id": 2, "name": "outer.test", "path": "/www/wwwroot/outer/"},
            {"id": 3, "name": "empty.test", "path": ""},
            {"id": 4, "name": "relative.test", "path": "outer"},
            {"id": 5, "name": "none.test", "path": None},
        ]
        self.addCleanup(PANEL_SITES.clear)
        overlap = "Site folder %s overlaps the folder of website outer.test."
        self.check([
            (site("ok.test", path="/www/wwwroot/outer/inner", id=1), overlap % "/www/wwwroot/outer/inner"),
            (site("ok.test", path="/www/wwwroot/outer", id=1), overlap % "/www/wwwroot/outer"),
            (site("ok.test", path="/www/wwwroot/outer-link", id=1), overlap % "/www/wwwroot/outer-link"),
            (site("ok.test", path="/www/wwwroot", id=1), "Refusing to isolate /www/wwwroot."),
            (site("ok.test", path="/www/wwwroot/outer2", id=1), ""),
        ])
        PANEL_SITES[:] = [{"id": 2, "name": "inner.test", "path": "/www/wwwroot/outer/inner"}]
        self.check([
            (site("ok.test", path="/www/wwwroot/outer", id=1),
             "Site folder /www/wwwroot/outer overlaps the folder of website inner.test."),
            (site("ok.test", path="/www/wwwroot/outer", id=2), ""),  # the website itself
        ])

    def test_config_that_cannot_be_read_at_the_order_check(self):
        def broken(name):
            raise OSError("unreadable")
        self.addCleanup(setattr, C, "ext_included_before_php", C.ext_included_before_php)
        C.ext_included_before_php = broken
        self.check([(site("after.test", text=ext_after), UNREADABLE), (site("ok.test"), "")])

    def test_missing_keys(self):
        s = site("ok.test")
        del s["path"]
        with self.assertRaises(KeyError):
            K.check_site(s)
        with self.assertRaises(KeyError):
            K.check_site(site=({"type": "PHP"}))
        self.assertEqual(K.check_site({"type": "Java"}), "Only PHP websites can be isolated for now "
                                                         "(this is a Java project).")


if __name__ == "__main__":
    unittest.main()
