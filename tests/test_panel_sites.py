import os
import shutil
import sqlite3
import subprocess
import sys
import time
import types
import unittest

import support  # noqa: F401
import pf_common as C

DATA = C.PANEL + "/data"
SITE_DB = DATA + "/db/site.db"
DEFAULT_DB = DATA + "/default.db"

FULL_TABLE = "CREATE TABLE sites (id INTEGER PRIMARY KEY, name TEXT, path TEXT, status TEXT, ps TEXT, " \
             "project_type TEXT)"
OLD_TABLE = "CREATE TABLE sites (id INTEGER PRIMARY KEY, name TEXT, path TEXT, status TEXT, ps TEXT)"


def make_db(path, rows, table=FULL_TABLE):
    """A database file with the given sites rows (tuples in the table's column order)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.execute(table)
    if rows:
        marks = ",".join("?" * len(rows[0]))
        db.executemany("INSERT INTO sites VALUES (%s)" % marks, rows)
    db.commit()
    db.close()


def site(i, name, path, status, type_):
    return {"id": i, "name": name, "path": path, "status": status, "type": type_}


class FakePublic(types.ModuleType):
    """aaPanel's module `public`: M("sites").field(...).select() gives `result` (or raises it)."""

    def __init__(self, result):
        super().__init__("public")
        self.result = result
        self.calls = []

    def M(self, table):
        self.calls.append(("M", table))
        return self

    def field(self, fields):
        self.calls.append(("field", fields))
        return self

    def select(self, *args, **kwargs):
        self.calls.append(("select", args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Base(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(DATA, ignore_errors=True)
        sys.modules.pop("public", None)
        self.addCleanup(sys.modules.pop, "public", None)

    def use_module(self, result):
        sys.modules["public"] = FakePublic(result)
        return sys.modules["public"]


class FromPanelModule(Base):
    def setUp(self):
        super().setUp()
        make_db(SITE_DB, [(1, "db.com", "/www/wwwroot/db.com", "1", "", "PHP")])
        self.from_db = [site(1, "db.com", "/www/wwwroot/db.com", "1", "PHP")]

    def test_rows_become_panel_sites(self):
        pub = self.use_module([
            {"id": 3, "name": "a.com", "path": "/www/wwwroot/a.com", "status": "1", "project_type": "Node",
             "ps": "shop"},
            {"id": "7", "name": "b.com", "path": "/b", "project_type": "", "ps": None},
            {"id": 8.9, "name": "c.com", "path": "/c", "status": 0, "project_type": None, "ps": 0},
            {"id": " -2 ", "name": "d.com", "path": "/d", "project_type": 0},
        ])
        sites = C.aa_sites()
        self.assertEqual(sites, [
            {"id": 3, "name": "a.com", "path": "/www/wwwroot/a.com", "status": "1", "type": "Node", "ps": "shop"},
            {"id": 7, "name": "b.com", "path": "/b", "status": None, "type": "PHP", "ps": ""},
            {"id": 8, "name": "c.com", "path": "/c", "status": 0, "type": "PHP", "ps": ""},
            {"id": -2, "name": "d.com", "path": "/d", "status": None, "type": "PHP", "ps": ""},
        ])
        self.assertEqual(list(sites[0]), ["id", "name", "path", "status", "type", "ps"])
        self.assertEqual(pub.calls, [("M", "sites"), ("field", "id,name,path,status,project_type,ps"),
                                     ("select", (), {})])

    def test_empty_list_is_the_answer(self):
        self.use_module([])
        self.assertEqual(C.aa_sites(), [])
        self.assertEqual(C.aa_sites_checked(), ([], True))

    def test_no_usable_list_reads_the_database(self):
        good = {"id": 5, "name": "m.com", "path": "/m"}
        cases = {
            "select raises": RuntimeError("db gone"),
            "not a list": "error: no such table",
            "a tuple": (good,),
            "row without path": [good, {"id": 6, "name": "n.com"}],
            "id not a number": [good, {"id": "6x", "name": "n.com", "path": "/n"}],
            "id a float text": [good, {"id": "6.0", "name": "n.com", "path": "/n"}],
            "id null": [good, {"id": None, "name": "n.com", "path": "/n"}],
            "id bytes": [good, {"id": b"6", "name": "n.com", "path": "/n"}],
            "row not a mapping": [good, "n.com"],
        }
        for label, result in cases.items():
            with self.subTest(label):
                self.use_module(result)
                self.assertEqual(C.aa_sites(), self.from_db)

    def test_module_that_cannot_be_loaded(self):
        self.assertNotIn("public", sys.modules)
        self.assertEqual(C.aa_sites(), self.from_db)

    def test_module_looked_up_on_every_call(self):
        self.use_module([{"id": 1, "name": "first.com", "path": "/f"}])
        self.assertEqual(C.aa_sites()[0]["name"], "first.com")
        self.use_module([{"id": 1, "name": "second.com", "path": "/s"}])
        self.assertEqual(C.aa_sites()[0]["name"], "second.com")

    def test_interrupt_is_not_swallowed(self):
        self.use_module(KeyboardInterrupt())
        with self.assertRaises(KeyboardInterrupt):
            C.aa_sites()


class FromDatabase(Base):
    def test_rows_and_column_kinds(self):
        make_db(SITE_DB, [
            (1, "a.com", "/www/wwwroot/a.com", "1", "x", "PHP"),
            ("7", "b.com", "/b", 0, "", None),
            (8.5, "c.com", "/c", None, None, ""),
            (9, b"d.com", "/d", 1.5, None, 0),
            (10, "e.com", "/e", "1", None, "Python"),
        ], table="CREATE TABLE sites (id, name, path, status, ps, project_type)")
        self.assertEqual(C.aa_sites(), [
            site(1, "a.com", "/www/wwwroot/a.com", "1", "PHP"),
            site(7, "b.com", "/b", 0, "PHP"),
            site(8, "c.com", "/c", None, "PHP"),
            site(9, b"d.com", "/d", 1.5, "PHP"),
            site(10, "e.com", "/e", "1", "Python"),
        ])
        self.assertEqual(C.aa_sites_checked()[1], True)

    def test_table_without_project_type(self):
        make_db(SITE_DB, [(1, "a.com", "/a", "1", ""), (2, "b.com", "/b", "0", "")], table=OLD_TABLE)
        self.assertEqual(C.aa_sites(), [site(1, "a.com", "/a", "1", "PHP"), site(2, "b.com", "/b", "0", "PHP")])

    def test_which_file_answers(self):
        old = [site(2, "old.com", "/old", "1", "PHP")]
        cases = [
            # (site.db rows or None for no file, default.db rows or None, result, readable)
            ("site.db answers", [(1, "new.com", "/new", "1", "", "")], [(2, "old.com", "/old", "1", "", "")],
             [site(1, "new.com", "/new", "1", "PHP")], True),
            ("site.db empty", [], [(2, "old.com", "/old", "1", "", "")], [], True),
            ("site.db missing", None, [(2, "old.com", "/old", "1", "", "")], old, True),
            ("both missing", None, None, [], False),
            ("default.db empty", None, [], [], True),
        ]
        for label, new_rows, old_rows, want, readable in cases:
            with self.subTest(label):
                shutil.rmtree(DATA, ignore_errors=True)
                if new_rows is not None:
                    make_db(SITE_DB, new_rows)
                if old_rows is not None:
                    make_db(DEFAULT_DB, old_rows)
                self.assertEqual(C.aa_sites(), want)
                self.assertEqual(C._sites_from_db(), want)
                self.assertEqual(C.aa_sites_checked(), (want, readable))

    def test_site_db_without_sites_table_gives_way(self):
        for label, make in (("other tables", lambda: make_db(SITE_DB, [], table="CREATE TABLE config (k, v)")),
                            ("empty file", lambda: open(SITE_DB, "w").close())):
            with self.subTest(label):
                shutil.rmtree(DATA, ignore_errors=True)
                os.makedirs(os.path.dirname(SITE_DB))
                make()
                make_db(DEFAULT_DB, [(2, "old.com", "/old", "1", "", "")])
                self.assertEqual(C.aa_sites_checked(), ([site(2, "old.com", "/old", "1", "PHP")], True))

    def test_broken_site_db_makes_the_list_unreadable(self):
        # An older copy must never stand in for the live list: sites missing from it would look deleted.
        def garbage():
            os.makedirs(os.path.dirname(SITE_DB))
            with open(SITE_DB, "wb") as f:
                f.write(b"this is not a database" * 100)

        def null_id():
            make_db(SITE_DB, [(None, "a.com", "/a", "1", "", "")],
                    table="CREATE TABLE sites (id, name, path, status, ps, project_type)")

        def undecodable_name():
            make_db(SITE_DB, [(1, "a.com", "/a", "1", "", "")])
            db = sqlite3.connect(SITE_DB)
            db.execute("UPDATE sites SET name = CAST(X'ff61' AS TEXT)")
            db.commit()
            db.close()

        def folder():
            os.makedirs(SITE_DB)

        for make in (garbage, null_id, undecodable_name, folder):
            with self.subTest(make.__name__):
                shutil.rmtree(DATA, ignore_errors=True)
                make()
                make_db(DEFAULT_DB, [(2, "old.com", "/old", "1", "", "")])
                self.assertEqual(C.aa_sites(), [])
                self.assertEqual(C.aa_sites_checked(), ([], False))

    def test_locked_site_db_waits_then_counts_as_unreadable(self):
        make_db(SITE_DB, [(1, "a.com", "/a", "1", "", "")])
        make_db(DEFAULT_DB, [(2, "old.com", "/old", "1", "", "")])
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import sqlite3, sys\n"
             "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "db.execute('BEGIN EXCLUSIVE')\n"
             "print('locked', flush=True)\n"
             "sys.stdin.read()\n", SITE_DB],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), "locked\n")
        started = time.monotonic()
        self.assertEqual(C.aa_sites_checked(), ([], False))
        # Both queries wait out the busy time-out before giving up.
        self.assertGreaterEqual(time.monotonic() - started, 19.5)

    def test_reading_writes_nothing(self):
        make_db(SITE_DB, [(1, "a.com", "/a", "1", "", "")])
        os.chmod(SITE_DB, 0o444)
        before = os.stat(SITE_DB)
        with open(SITE_DB, "rb") as f:
            data = f.read()
        C.aa_sites()
        after = os.stat(SITE_DB)
        with open(SITE_DB, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual((before.st_mtime_ns, before.st_mode), (after.st_mtime_ns, after.st_mode))
        self.assertEqual(sorted(os.listdir(os.path.dirname(SITE_DB))), ["site.db"])

    def test_panel_path_read_at_call_time(self):
        saved = C.PANEL
        self.addCleanup(setattr, C, "PANEL", saved)
        C.PANEL = "/www/other-panel"
        make_db("/www/other-panel/data/db/site.db", [(4, "x.com", "/x", "1", "", "")])
        self.assertEqual(C.aa_sites(), [site(4, "x.com", "/x", "1", "PHP")])

    def test_database_route_looked_up_on_the_module(self):
        saved = C._sites_from_db
        self.addCleanup(setattr, C, "_sites_from_db", saved)
        C._sites_from_db = lambda: [{"id": 5}]
        self.assertEqual(C.aa_sites(), [{"id": 5}])


class OneSite(Base):
    def setUp(self):
        super().setUp()
        self.saved = C.aa_sites
        self.addCleanup(setattr, C, "aa_sites", self.saved)
        self.sites = [{"id": 7, "name": "seven.com"}, {"id": 9, "name": "nine.com"},
                      {"id": 7, "name": "seven-again.com"}]
        C.aa_sites = lambda: self.sites

    def test_found_by_converted_id(self):
        for given in ("7", " 7 ", 7, 7.9, "+7"):
            with self.subTest(given=given):
                self.assertEqual(C.aa_site(given)["name"], "seven.com")
        self.assertEqual(C.aa_site(site_id=9)["name"], "nine.com")
        self.assertIsNone(C.aa_site(8))

    def test_bad_id_fails_only_when_a_site_is_compared(self):
        for given in ("7.9", "seven", ""):
            with self.subTest(given=given):
                with self.assertRaises(ValueError):
                    C.aa_site(given)
                self.sites, saved = [], self.sites
                self.assertIsNone(C.aa_site(given))
                self.sites = saved
        for given in (None, b"7", [7]):
            with self.subTest(given=given):
                with self.assertRaises(TypeError):
                    C.aa_site(given)

    def test_reads_the_real_list(self):
        C.aa_sites = self.saved
        self.use_module([{"id": "12", "name": "t.com", "path": "/t"}])
        self.assertEqual(C.aa_site("12"), {"id": 12, "name": "t.com", "path": "/t", "status": None,
                                           "type": "PHP", "ps": ""})


if __name__ == "__main__":
    unittest.main()
