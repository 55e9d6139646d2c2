"""What an isolated website's own PHP keeps private stays private through the minute pass, on a
real nginx and the site's real PHP-FPM pool: nginx serves the media a page shows, never a file the
application made for itself, not even for the moment the pass takes to change it."""
import os
import time
import unittest

import support  # noqa: F401
from support import aapanel, server
from support.accounts import can_read
from support import engine as E
from support import site_tree as T
from support import walk_pause as P
import pf_core as K

# What WordPress does with an upload: a new folder with its parent's mode, then the file with that
# mode less the execute bits (0710 gives 0600).
UPLOAD = """<?php
$dir = __DIR__ . '/uploads';
foreach (['2026', '12'] as $part) {
    $parent = $dir;
    $dir .= '/' . $part;
    mkdir($dir);
    chmod($dir, fileperms($parent) & 07777);
}
foreach (['photo.jpg', 'photo-150x150.jpg', 'report.pdf'] as $name) {
    file_put_contents("$dir/$name", "bytes of $name");
    chmod("$dir/$name", fileperms($dir) & 0666);
}
echo 'made';
"""

# An application writes its own files: private ones at 0600 on purpose, the rest as the pool's
# umask (0027) leaves them.
WRITE = """<?php
$path = __DIR__ . '/' . $_GET['name'];
if (!is_dir(dirname($path))) mkdir(dirname($path), 0700, true);
file_put_contents($path, 'secret of ' . $_GET['name']);
if (isset($_GET['mode'])) chmod($path, octdec($_GET['mode']));
echo 'written';
"""

APP_PRIVATE = ["storage/credentials.json", "keys/id_rsa", "export.csv"]
UPLOADS = ["uploads/2026/12/photo.jpg", "uploads/2026/12/photo-150x150.jpg", "uploads/2026/12/report.pdf"]


def setUpModule():
    E.install()


def tearDownModule():
    E.uninstall()


class PrivateFilesOnTheRealPool(unittest.TestCase):
    SID, NAME = 9140, "private.example"

    def setUp(self):
        self.site = E.website(self, self.SID, self.NAME, extra=[
            ("upload.php", "f", 0o644) + T.www() + (UPLOAD,),
            ("write.php", "f", 0o644) + T.www() + (WRITE,),
        ])
        self.rec = E.isolated(self, self.site)
        aapanel.list_sites([self.site.row()])
        self.uid, self.gid = T.ids(self.rec["user"])

    def get(self, rel):
        return server.get(self.NAME, "/" + rel)

    def write(self, rel, mode=None):
        query = "/write.php?name=" + rel + ("&mode=" + mode if mode else "")
        self.assertEqual(self.get(query.lstrip("/")), (200, "written"))

    def minute_pass(self):
        time.sleep(0.02)  # file times on tmpfs move in clock ticks
        lines = []
        K.reconcile({"sites": {str(self.SID): self.rec}}, lines.append)
        self.assertEqual(lines, [])
        time.sleep(0.02)

    def test_media_become_readable_and_private_files_do_not(self):
        self.assertEqual(self.get("upload.php"), (200, "made"))
        for rel in APP_PRIVATE:
            self.write(rel, "0600")
        for rel in UPLOADS + APP_PRIVATE:
            with self.subTest(before=rel):
                self.assertEqual(T.owner_mode(self.site.root + "/" + rel), (self.uid, self.gid, 0o600))
                self.assertEqual(self.get(rel)[0], 403)

        self.minute_pass()
        for rel in UPLOADS:
            with self.subTest(after=rel):
                self.assertEqual(self.get(rel), (200, "bytes of " + os.path.basename(rel)))
        for rel in APP_PRIVATE:
            with self.subTest(after=rel):
                self.assertEqual(self.get(rel)[0], 403)

    def test_later_passes_keep_what_the_application_made_private(self):
        # A file served after one pass that the application then makes private, and a private
        # file it rewrites in place: both now have the web server's group, and their status
        # changed since the last pass.
        self.write("notes.txt", "0644")
        self.write("storage/credentials.json", "0600")
        self.minute_pass()
        self.assertEqual(self.get("notes.txt"), (200, "secret of notes.txt"))
        self.assertEqual(self.get("storage/credentials.json")[0], 403)

        self.write("notes.txt", "0600")
        self.write("storage/credentials.json")
        self.minute_pass()
        for rel in ("notes.txt", "storage/credentials.json"):
            with self.subTest(rel=rel):
                self.assertEqual(T.owner_mode(self.site.root + "/" + rel), (self.uid, T.www()[1], 0o600))
                self.assertEqual(self.get(rel)[0], 403)

    def test_documents_in_a_folder_the_application_closed(self):
        # The application keeps customers' documents in a folder it makes 0700, each file 0600.
        # Their names are of types a page shows, so the pass lets the group read the files; the
        # folder keeps nginx out, in the first pass and in a later one that meets it again.
        docs = ["private/invoice-1001.pdf", "private/id-scan-1001.jpg"]
        for rel in docs:
            self.write(rel, "0600")
        folder = self.site.root + "/private"
        self.assertEqual(T.owner_mode(folder), (self.uid, self.gid, 0o700))
        for moment in ("before", "first pass", "later pass"):
            if moment == "first pass":
                self.minute_pass()
            elif moment == "later pass":
                self.write("private/invoice-1002.pdf", "0600")  # the folder changes: the pass meets it again
                self.minute_pass()
            for rel in docs:
                with self.subTest(moment, rel=rel):
                    self.assertEqual(self.get(rel)[0], 403)
                    self.assertFalse(can_read("www", self.site.root + "/" + rel))
        self.assertEqual(T.owner_mode(folder), (self.uid, T.www()[1], 0o700))

    def test_no_moment_in_which_the_web_server_reads_a_private_file(self):
        # The site's PHP writes a database dump and a PHP file at 0640 with its own group. While
        # the pass is between giving them the web server's group and finishing with them, an
        # anonymous visitor asks nginx for the dump and the web server's user opens the PHP file.
        cases = [
            ("c1.sql", lambda path: self.get("c1.sql")[0] == 200),
            ("settings.php", lambda path: can_read("www", path)),
        ]
        for name, reads in cases:
            with self.subTest(name=name):
                self.write(name)
                path = self.site.root + "/" + name
                self.assertEqual(T.owner_mode(path), (self.uid, self.gid, 0o640))
                read = P.paused(self.minute_pass, name, P.OWNER_SET, lambda: reads(path))
                self.assertEqual(T.owner_mode(path), (self.uid, T.www()[1], 0o600))
                self.assertFalse(read)


if __name__ == "__main__":
    unittest.main()
