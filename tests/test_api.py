"""The panel API: reply envelopes, request arguments, the change methods, the website list with the
server summary, usage and the action log.

The engine's isolate, unisolate and set_limits are test doubles set on pf_core for each test; the
data folders are the real ones, on the test namespace's own /www.
"""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import support
from support import aapanel, lock_holder, namespace
from support.doubles import Request, replace, short_lock_waits
from support.pinfold_data import clear_data, lock_is_free
from support.files import read_bytes, write
from support.website import Website
import pf_api as A
import pf_common as C
import pf_core as K

BUSY = "Another Pinfold change is still running. Try again in a minute."
DEFAULTS = {"cpu": 100, "memory": 1024, "tasks": 64, "workers": 10}
SITE = {"id": 12, "name": "a.test", "path": "/www/wwwroot/a.test", "status": "1", "type": "PHP"}
REC = {"name": "a.test", "user": "pf_12", "limits": DEFAULTS, "warning": ""}
UNCHANGED = object()


class Raising:
    """A request object whose every read fails with `exc`."""

    def __init__(self, exc):
        object.__setattr__(self, "exc", exc)

    def __getattr__(self, name):
        raise object.__getattribute__(self, "exc")


def saved_sites():
    with open(C.STATE_FILE) as f:
        return json.load(f)["sites"]


def int_error(text):
    try:
        int(text)
    except ValueError as e:
        return str(e)
    raise AssertionError("int() took %r" % (text,))


def encode_error(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return str(e)
    raise AssertionError("%r encodes" % (text,))


class Envelope(unittest.TestCase):
    def test_replies(self):
        data = {"x": [1]}
        cases = [
            ("ok, nothing given", A._ok(), [("status", True), ("msg", "ok"), ("data", None)]),
            ("ok with data and sentence", A._ok(data, "Done"), [("status", True), ("msg", "Done"), ("data", data)]),
            ("ok keeps a message that is no text", A._ok(msg=5), [("status", True), ("msg", 5), ("data", None)]),
            ("err of a text", A._err("Website not found."), [("status", False), ("msg", "Website not found.")]),
            ("err of a value error", A._err(ValueError("cpu must be a number")),
             [("status", False), ("msg", "cpu must be a number")]),
            ("err of a key error", A._err(KeyError("user")), [("status", False), ("msg", "'user'")]),
            ("err of a file error", A._err(FileNotFoundError(2, "No such file or directory", "/x")),
             [("status", False), ("msg", "[Errno 2] No such file or directory: '/x'")]),
        ]
        for label, reply, want in cases:
            with self.subTest(label):
                self.assertEqual(list(reply.items()), want)
        self.assertIs(A._ok(data)["data"], data)
        self.assertIsNot(A._ok(), A._ok())


class Arguments(unittest.TestCase):
    def test_arg(self):
        missing = object()
        cases = [
            ("attribute, lookup not consulted", Request(id="7", get=None), "7"),
            ("attribute holding the empty text", Request(id=""), ""),
            ("attribute holding 0", Request(id=0), 0),
            ("no attribute, lookup gives it", {"id": "7"}, "7"),
            ("attribute null, lookup null", Request(id=None), "D"),
            ("mapping holding null", {"id": None}, "D"),
            ("absent from the mapping", {}, "D"),
            ("neither attribute nor lookup", object(), "D"),
            ("None as the request", None, "D"),
            ("attribute read raises", Raising(ValueError("broken")), "D"),
            ("lookup raises", type("G", (), {"get": lambda self, k, d: 1 / 0})(), "D"),
            ("lookup takes no default", type("G", (), {"get": lambda self, k: "x"})(), "D"),
            ("lookup is no function", type("G", (), {"get": 5})(), "D"),
        ]
        for label, get, want in cases:
            with self.subTest(label):
                self.assertEqual(A._arg(get, "id", "D"), want)
        self.assertEqual(A._arg(object(), "id"), "")
        self.assertIs(A._arg({"id": missing}, "id", 0), missing)

    def test_only_ordinary_exceptions_count_as_absent(self):
        with self.assertRaises(KeyboardInterrupt):
            A._arg(Raising(KeyboardInterrupt()), "id", 0)

    def test_limits_from(self):
        base = {"cpu": 200, "memory": 2048, "tasks": 100, "workers": 20}
        cases = [
            ("nothing given", {}, None, DEFAULTS),
            ("workers raise tasks", {"workers": "100"}, None, dict(DEFAULTS, tasks=104, workers=100)),
            ("fraction cut", {"cpu": "150.9"}, None, dict(DEFAULTS, cpu=150)),
            ("empty text keeps the base", {"cpu": ""}, base, base),
            ("over a base", {"memory": "4096"}, base, dict(base, memory=4096)),
            ("empty base", {"cpu": "300"}, {}, dict(DEFAULTS, cpu=300)),
            ("attribute-style request", Request(tasks="9", workers="5"), None, dict(DEFAULTS, tasks=9, workers=5)),
            ("not a number", {"cpu": "abc"}, None, "cpu must be a number"),
            ("out of range", {"memory": "32"}, None, "memory must be between 64 and 65536"),
            ("first key decides", {"memory": "32", "cpu": "abc"}, None, "cpu must be a number"),
        ]
        for label, get, start, want in cases:
            with self.subTest(label):
                if isinstance(want, str):
                    with self.assertRaises(ValueError) as caught:
                        A._limits_from(get, start)
                    self.assertEqual(str(caught.exception), want)
                else:
                    self.assertEqual(A._limits_from(get, start), want)


class ApiCase(unittest.TestCase):
    """Real data folders, a panel list of the test's own and engine doubles that record their calls."""

    def setUp(self):
        clear_data()
        self.addCleanup(clear_data)
        self.panel = [SITE]
        self.engine = []  # (operation, arguments)
        self.outcome = None
        replace(self, C, "aa_sites", lambda: [dict(s) for s in self.panel])
        for name in ("isolate", "unisolate", "set_limits"):
            replace(self, K, name, self.double(name))

    def double(self, name):
        def engine_op(*args):
            self.assertFalse(lock_is_free(), "%s ran without the change lock" % name)
            self.engine.append((name,) + args)
            if isinstance(self.outcome, BaseException):
                raise self.outcome
            return self.outcome(*args) if callable(self.outcome) else self.outcome
        return engine_op

    def state(self, sites):
        C.save_state({"sites": sites})


class Changes(ApiCase):
    def call(self, method, get):
        reply = getattr(A.Api(), method)(get)
        self.assertTrue(lock_is_free())
        return reply

    def run_cases(self, method, cases):
        """Each case: label, request, sites of the state file (None: no file), the engine's
        outcome, the reply, the sites saved (or UNCHANGED), the engine calls."""
        for label, get, sites, outcome, reply, stored, engine in cases:
            with self.subTest(label):
                clear_data()
                self.engine = []
                if sites is not None:
                    self.state(sites)
                before = read_bytes(C.STATE_FILE) if sites is not None else None
                self.outcome = outcome
                self.assertEqual(list(self.call(method, get).items()), list(reply.items()))
                if stored is UNCHANGED:
                    self.assertEqual(read_bytes(C.STATE_FILE) if before is not None else None, before)
                else:
                    self.assertEqual(saved_sites(), stored)
                self.assertEqual(self.engine, engine)

    def test_isolate(self):
        warned = dict(REC, warning="probe answered HTTP 404")
        failed = RuntimeError("Isolation failed and was undone: nginx -t failed")
        no_file = FileNotFoundError(2, "No such file or directory", "/www/server/php/83/sbin/php-fpm")
        lim = dict(DEFAULTS, cpu=150, tasks=104, workers=100)
        cases = [
            ("not listed", {"id": "99"}, None, REC, {"status": False, "msg": "Website not found."}, UNCHANGED, []),
            ("no id: site 0", {}, None, REC, {"status": False, "msg": "Website not found."}, UNCHANGED, []),
            ("unreadable request: site 0", Raising(AttributeError("gone")), None, REC,
             {"status": False, "msg": "Website not found."}, UNCHANGED, []),
            ("listed no more, record kept", {"id": "99"}, {"99": REC}, REC,
             {"status": False, "msg": "Website not found."}, UNCHANGED, []),
            ("already isolated", {"id": "12"}, {"12": REC}, REC,
             {"status": False, "msg": "This website is already isolated."}, UNCHANGED, []),
            ("null entry counts as isolated", {"id": "12"}, {"12": None}, REC,
             {"status": False, "msg": "This website is already isolated."}, UNCHANGED, []),
            ("limits checked before the lock", {"id": "12", "cpu": "abc"}, {"12": REC}, REC,
             {"status": False, "msg": "cpu must be a number"}, UNCHANGED, []),
            ("isolated", {"id": "12"}, {"3": REC}, REC,
             {"status": True, "msg": "Isolated a.test", "data": REC}, {"3": REC, "12": REC},
             [("isolate", SITE, DEFAULTS)]),
            ("with a warning", Request(id="12"), None, warned,
             {"status": True, "msg": "Isolated a.test. Note: probe answered HTTP 404", "data": warned},
             {"12": warned}, [("isolate", SITE, DEFAULTS)]),
            ("with limits", {"id": 12, "cpu": "150.9", "workers": "100"}, None, REC,
             {"status": True, "msg": "Isolated a.test", "data": REC}, {"12": REC}, [("isolate", SITE, lim)]),
            ("engine undid its steps", {"id": "12"}, {}, failed,
             {"status": False, "msg": str(failed)}, UNCHANGED, [("isolate", SITE, DEFAULTS)]),
            ("engine refused", {"id": "12"}, {}, ValueError("PHP 83 is not installed."),
             {"status": False, "msg": "PHP 83 is not installed."}, UNCHANGED, [("isolate", SITE, DEFAULTS)]),
            ("a file error", {"id": "12"}, {}, no_file,
             {"status": False, "msg": "[Errno 2] No such file or directory: '/www/server/php/83/sbin/php-fpm'"},
             UNCHANGED, [("isolate", SITE, DEFAULTS)]),
        ]
        self.run_cases("isolate", cases)

    def test_unisolate(self):
        ok = {"status": True, "msg": "Back on the shared PHP pool", "data": None}
        unfinished = dict(REC, unisolating=True)

        def marking(errors):
            """The engine when the site user is still there."""
            def engine(rec):
                rec["unisolating"] = True
                return errors
            return engine

        def finishing(rec):
            del rec["unisolating"]
            return []
        not_isolated = {"status": False, "msg": "This website is not isolated."}
        cases = [
            ("absent", {"id": "12"}, {"3": REC}, [], not_isolated, UNCHANGED, []),
            ("null entry stays", {"id": "12"}, {"12": None}, [], not_isolated, UNCHANGED, []),
            ("empty entry stays", {"id": "12"}, {"12": {}}, [], not_isolated, UNCHANGED, []),
            ("no id: site 0", {}, {"12": REC}, [], not_isolated, UNCHANGED, []),
            ("no state file", {"id": "12"}, None, [], not_isolated, UNCHANGED, []),
            ("back", Request(id="12"), {"3": REC, "12": REC}, [], ok, {"3": REC}, [("unisolate", REC)]),
            ("back with errors", {"id": "12"}, {"12": REC}, ["pure-pw broke", "unit still there"],
             {"status": True,
              "msg": "Back on the shared PHP pool, with warnings: pure-pw broke; unit still there",
              "data": {"errors": ["pure-pw broke", "unit still there"]}},
             {}, [("unisolate", REC)]),
            ("site user left: the record stays, marked", {"id": "12"}, {"12": REC},
             marking(["userdel pf_12 failed: busy", "unit still there"]),
             {"status": False, "msg": "Un-isolation did not finish: userdel pf_12 failed: busy; unit still there. "
                                      "Un-isolate again to finish."},
             {"12": unfinished}, [("unisolate", unfinished)]),
            ("un-isolated again: finished", {"id": "12"}, {"12": unfinished}, finishing, ok, {}, [("unisolate", REC)]),
            ("engine raised: record stays", {"id": "12"}, {"12": REC}, OSError(5, "Input/output error"),
             {"status": False, "msg": "[Errno 5] Input/output error"}, UNCHANGED, [("unisolate", REC)]),
        ]
        self.run_cases("unisolate", cases)

    def test_set_limits(self):
        stored_lim = {"cpu": 200, "memory": 2048, "tasks": 100, "workers": 20}
        rec = dict(REC, limits=stored_lim)
        low_tasks = dict(REC, limits=dict(DEFAULTS, tasks=8))
        no_limits = {"name": "a.test", "user": "pf_12"}

        def applied(r, lim):
            return dict(r, limits=lim, applied=True)

        def saved(method_rec, lim):
            return {"12": dict(method_rec, limits=lim, applied=True)}

        cases = [
            ("not isolated, whatever the limits", {"id": "12", "cpu": "abc"}, {"3": REC}, applied,
             {"status": False, "msg": "This website is not isolated."}, UNCHANGED, []),
            ("stored values kept", {"id": "12", "memory": "4096"}, {"12": rec}, applied,
             {"status": True, "msg": "Limits saved (active now)", "data": dict(stored_lim, memory=4096)},
             saved(rec, dict(stored_lim, memory=4096)), [("set_limits", rec, dict(stored_lim, memory=4096))]),
            ("workers raise tasks", Request(id="12", workers="100"), {"12": REC}, applied,
             {"status": True, "msg": "Limits saved (active now)", "data": dict(DEFAULTS, tasks=104, workers=100)},
             saved(REC, dict(DEFAULTS, tasks=104, workers=100)),
             [("set_limits", REC, dict(DEFAULTS, tasks=104, workers=100))]),
            ("no limit given still applies", {"id": "12"}, {"12": low_tasks}, applied,
             {"status": True, "msg": "Limits saved (active now)", "data": dict(DEFAULTS, tasks=14)},
             saved(low_tasks, dict(DEFAULTS, tasks=14)), [("set_limits", low_tasks, dict(DEFAULTS, tasks=14))]),
            ("record without limits starts from the defaults", {"id": "12", "cpu": "50"}, {"12": no_limits},
             applied, {"status": True, "msg": "Limits saved (active now)", "data": dict(DEFAULTS, cpu=50)},
             saved(no_limits, dict(DEFAULTS, cpu=50)), [("set_limits", no_limits, dict(DEFAULTS, cpu=50))]),
            ("bad limit", {"id": "12", "memory": "32"}, {"12": rec}, applied,
             {"status": False, "msg": "memory must be between 64 and 65536"}, UNCHANGED, []),
            ("engine failed", {"id": "12", "cpu": "300"}, {"12": rec}, RuntimeError("systemctl set-property failed: x"),
             {"status": False, "msg": "systemctl set-property failed: x"}, UNCHANGED,
             [("set_limits", rec, dict(stored_lim, cpu=300))]),
        ]
        self.run_cases("set_limits", cases)

    def test_engine_texts_that_cannot_be_converted(self):
        # The engine's work is done and saved; only the reply's text fails, and that is the reply.
        bad = dict(REC, warning="probe answered \ud800")
        cases = [
            ("isolate", "warning with a lone surrogate", {}, bad, encode_error(bad["warning"]), {"12": bad}),
            ("unisolate", "error text with a lone surrogate", {"12": REC}, ["unit still there", "userdel \udcff"],
             encode_error("unit still there; userdel \udcff"), {}),
            ("unisolate", "error text as bytes", {"12": REC}, [b"userdel failed"],
             "sequence item 0: expected str instance, bytes found", {}),
        ]
        for method, label, sites, outcome, msg, stored in cases:
            engine = [(method, SITE, DEFAULTS) if method == "isolate" else (method, REC)]
            self.run_cases(method, [(label, {"id": "12"}, sites, outcome, {"status": False, "msg": msg}, stored,
                                     engine)])

    def test_site_ids(self):
        self.outcome = []
        for given in ("+12", "012", " 12 ", "12\n", 12):
            with self.subTest(id=given):
                self.state({"12": REC})
                reply = self.call("unisolate", {"id": given})
                self.assertEqual(reply["msg"], "Back on the shared PHP pool")
                self.assertEqual(saved_sites(), {})

    def test_ids_that_are_no_integer(self):
        api = A.Api()
        for given in ("12.5", "", "abc", "1 2"):
            for method in ("isolate", "unisolate", "set_limits"):
                with self.subTest(id=given, method=method):
                    reply = getattr(api, method)({"id": given})
                    self.assertEqual(reply, {"status": False, "msg": int_error(given)})
                    self.assertFalse(os.path.exists(C.LOCK_FILE))  # refused before the lock

    def test_interrupt_passes_and_releases_the_lock(self):
        self.state({})
        self.outcome = KeyboardInterrupt()
        with self.assertRaises(KeyboardInterrupt):
            A.Api().isolate({"id": "12"})
        self.assertTrue(lock_is_free())
        self.assertEqual(saved_sites(), {})

    def test_lock_held_by_another_process(self):
        self.state({"12": REC})
        before = read_bytes(C.STATE_FILE)
        lock_holder.hold(self)
        asked = short_lock_waits(self)
        for method, get in (("isolate", {"id": "12"}), ("unisolate", {"id": "12"}), ("set_limits", {"id": "12"})):
            with self.subTest(method):
                reply = getattr(A.Api(), method)(get)
                self.assertEqual(reply, {"status": False, "msg": BUSY})
        self.assertEqual(asked, [120, 120, 120])
        self.assertEqual(self.engine, [])
        self.assertEqual(read_bytes(C.STATE_FILE), before)

    def test_state_loaded_under_the_lock(self):
        """A change that waits for the lock saves the document as it is once it holds it: a
        record another change saved meanwhile stays (no lost update)."""
        other = dict(REC, name="b.test")
        cases = [
            ("isolate", {}, REC, {"3": other, "12": REC}),
            ("unisolate", {"12": REC}, [], {"3": other}),
            ("set_limits", {"12": REC}, lambda rec, lim: dict(rec, applied=True),
             {"3": other, "12": dict(REC, applied=True)}),
        ]
        for method, sites, outcome, stored in cases:
            with self.subTest(method):
                self.state(sites)
                self.outcome = outcome
                holder = lock_holder.hold(self)
                replies = []
                waiting = threading.Thread(target=lambda: replies.append(getattr(A.Api(), method)({"id": "12"})))
                waiting.start()
                time.sleep(0.3)  # the request now waits for the lock
                C.save_state({"sites": dict(sites, **{"3": other})})  # the holder's own change
                holder.stdin.close()
                waiting.join(10)
                self.assertTrue(replies[0]["status"], replies)
                self.assertEqual(saved_sites(), stored)

    def test_state_file_that_cannot_be_written(self):
        folder = "/www/state-ro"
        os.makedirs(folder, exist_ok=True)
        replace(self, C, "STATE_FILE", folder + "/state.json")
        self.state({"3": REC})
        before = read_bytes(C.STATE_FILE)
        namespace.read_only(folder)
        self.addCleanup(namespace.unmount, folder)
        self.outcome = REC
        reply = A.Api().isolate({"id": "12"})
        self.assertEqual(reply, {"status": False,
                                 "msg": "[Errno 30] Read-only file system: '%s.tmp'" % C.STATE_FILE})
        self.assertEqual(self.engine, [("isolate", SITE, DEFAULTS)])  # the engine's work stays done
        self.assertEqual(read_bytes(C.STATE_FILE), before)
        self.assertTrue(lock_is_free())


class Constructor(unittest.TestCase):
    def setUp(self):
        clear_data()
        self.addCleanup(clear_data)

    def test_folders_made_with_their_modes(self):
        os.makedirs(C.WORK, mode=0o777)
        os.chmod(C.WORK, 0o777)
        A.Api()
        for path, mode in ((C.BASE, 0o755), (C.POOLS, 0o700), (C.TMP, 0o711), (C.LOGS, 0o700), (C.WORK, 0o700),
                           (C.SNAP, 0o700)):
            with self.subTest(path):
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode)

    def test_folder_that_cannot_be_made(self):
        write("/www/plain-file", "")
        replace(self, C, "WORK", "/www/plain-file/work")
        with self.assertRaises(NotADirectoryError):
            A.Api()


class Info(ApiCase):
    CG = "/sys/fs/cgroup"

    @classmethod
    def setUpClass(cls):
        aapanel.install_nginx(php_versions=("83",))
        aapanel.install_php("83")
        namespace.tmpfs(cls.CG)

    def setUp(self):
        super().setUp()
        write(self.CG + "/cgroup.controllers", "cpuset cpu io memory pids\n")

    def site(self, sid, name, php="83"):
        """A panel site; with `php` None, aaPanel made neither its folder nor its configuration."""
        made = php is not None
        return Website(sid, name, php, tree=() if made else None, conf=made).panel_site()

    def row(self, site, php, rec=None, blocked=""):
        out = dict(site)
        del out["status"]
        out.update(php=php, isolated=rec is not None, user=None, limits=None, warning=None, paused=None,
                   blocked=blocked)
        if rec is not None:
            out.update(user=rec["user"], limits=rec.get("limits"), warning=rec.get("warning"),
                       paused=rec.get("paused"))
        return out

    def test_sites(self):
        a = self.site(5, "a.example")
        big_b = self.site(6, "B.example", php="00")  # isolated, now static: no site check for it
        small_b = self.site(7, "b.example", php="00")
        c = self.site(8, "c.example", php=None)
        d1 = dict(self.site(21, "d.example"), path="/www/wwwroot/d1")
        d2 = dict(d1, id=20, path="/www/wwwroot/d2")
        os.makedirs(d1["path"], exist_ok=True)
        os.makedirs(d2["path"], exist_ok=True)
        self.panel = [small_b, d1, a, c, big_b, d2]
        rec_b = {"name": "B.example", "user": "pf_6", "limits": DEFAULTS, "paused": "static"}
        self.state({"99": REC, "6": rec_b, "7": {}})
        reply = A.Api().get_info(Request(id="5"))
        self.assertEqual(list(reply), ["status", "msg", "data"])
        self.assertEqual((reply["status"], reply["msg"]), (True, "ok"))
        data = reply["data"]
        self.assertEqual(list(data), ["sites", "defaults", "ranges", "server"])
        rows = data["sites"]
        want = [
            self.row(big_b, "00", rec_b),
            self.row(a, "83"),
            self.row(small_b, "00", blocked="This site has no PHP (static). Nothing to isolate."),
            self.row(c, None, blocked="No nginx config with a PHP include found for this site."),
            self.row(d1, "83"),
            self.row(d2, "83"),
        ]
        self.assertEqual([list(r.items()) for r in rows], [list(r.items()) for r in want])
        self.assertEqual(data["defaults"], DEFAULTS)
        self.assertEqual(list(data["ranges"].items()),
                         [("cpu", (10, 3200)), ("memory", (64, 65536)), ("tasks", (8, 4096)), ("workers", (1, 200))])
        self.assertEqual(list(data["server"].items()), [
            ("cores", os.cpu_count()), ("mem_mb", A._mem_mb()),
            ("cgroup", {"v2": True, "controllers": ["cpuset", "cpu", "io", "memory", "pids"], "io": True}),
            ("nginx", True)])

    def test_without_nginx(self):
        a = self.site(5, "a.example")
        self.panel = [a, self.site(6, "b.example")]
        self.state({"6": dict(REC, name="b.example")})
        os.rename(aapanel.NGX_BIN, aapanel.NGX_BIN + ".away")
        self.addCleanup(os.rename, aapanel.NGX_BIN + ".away", aapanel.NGX_BIN)
        data = A.Api().get_info(None)["data"]
        self.assertEqual([r["blocked"] for r in data["sites"]],
                         ["Pinfold needs Nginx (Apache and OpenLiteSpeed come later).", ""])
        self.assertFalse(data["server"]["nginx"])

    def test_empty_and_failing_lists(self):
        self.panel = []
        data = A.Api().get_info(None)["data"]
        self.assertEqual(data["sites"], [])
        self.assertEqual(list(data["server"]), ["cores", "mem_mb", "cgroup", "nginx"])

        self.panel = [self.site(5, "a.example")]
        self.state({"5": {"name": "a.example", "limits": DEFAULTS}})
        self.assertEqual(A.Api().get_info(None), {"status": False, "msg": "'user'"})


class ServerFacts(unittest.TestCase):
    MEMINFO = "/www/meminfo"
    CONTROLLERS = "/sys/fs/cgroup/cgroup.controllers"

    @classmethod
    def setUpClass(cls):
        write(cls.MEMINFO, "")
        namespace.bind(cls.MEMINFO, "/proc/meminfo")
        namespace.tmpfs("/sys/fs/cgroup")

    def test_mem_mb(self):
        cases = [
            ("MemTotal:       16384000 kB\nMemFree:         1000 kB\n", 16000),
            ("MemFree: 5 kB\nMemTotal: 2048 kB\nMemTotal: 4096 kB\n", 2),
            ("MemTotal: 1023 kB\n", 0),
            ("MemTotal:\t3072\n", 3),
            ("MemTotal:3072 kB\n", 0),  # one field only
            ("MemTotal: 1_048_576 kB\n", 1024),  # as int() reads it
            ("MemTotal: abc kB\nMemTotal: 2048 kB\n", 0),  # the first line decides
            ("MemTotal: 2.5 kB\n", 0),
            (" MemTotal: 2048 kB\n", 0),
            ("MemFree: 2048 kB\n", 0),
            ("", 0),
            (b"MemTotal: 2048 kB\n\xff\n", 0),  # not text
        ]
        for text, want in cases:
            with self.subTest(text=text):
                write(self.MEMINFO, text)
                self.assertEqual(A._mem_mb(), want)

    def test_cgroup_info(self):
        cases = [
            ("cpuset cpu io memory pids\n", {"v2": True, "controllers": ["cpuset", "cpu", "io", "memory", "pids"],
                                             "io": True}),
            ("cpu memory pids", {"v2": True, "controllers": ["cpu", "memory", "pids"], "io": False}),
            ("cpu iopoll  rdma\n\n", {"v2": True, "controllers": ["cpu", "iopoll", "rdma"], "io": False}),
            ("", {"v2": True, "controllers": [], "io": False}),
            (None, {"v2": False, "controllers": []}),
            (b"cpu \xff\n", {"v2": False, "controllers": []}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                if text is None:
                    os.unlink(self.CONTROLLERS)
                else:
                    write(self.CONTROLLERS, text)
                info = A._cgroup_info()
                self.assertEqual(list(info.items()), list(want.items()))

    def test_cores_counts_the_server_not_the_process(self):
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(allowed)})
        self.addCleanup(os.sched_setaffinity, 0, allowed)
        self.assertEqual(A._cores(), os.cpu_count())
        self.assertGreaterEqual(A._cores(), 1)


class UsageAndLog(ApiCase):
    def test_usage(self):
        rows = [{"id": 12, "name": "a.test", "active": "active", "limits": DEFAULTS}]
        got = []

        def usage(recs, interval):
            got.append((list(recs.items()), interval))
            return rows

        replace(self, K, "usage", usage)
        self.state({"12": REC, "3": REC, "7": REC})
        self.assertEqual(A.Api().usage({"id": "3"}), {"status": True, "msg": "ok", "data": rows})
        self.assertEqual(got, [([("12", REC), ("3", REC), ("7", REC)], 1.0)])

        os.unlink(C.STATE_FILE)
        A.Api().usage(None)
        self.assertEqual(got[-1], ([], 1.0))

    def test_usage_failure(self):
        def usage(recs, interval):
            raise FileNotFoundError(2, "No such file or directory", "systemctl")

        replace(self, K, "usage", usage)
        self.assertEqual(A.Api().usage(None),
                         {"status": False, "msg": "[Errno 2] No such file or directory: 'systemctl'"})

    def test_usage_with_nothing_isolated_waits_the_second(self):
        import time
        start = time.monotonic()
        self.assertEqual(A.Api().usage(None), {"status": True, "msg": "ok", "data": []})
        self.assertGreaterEqual(time.monotonic() - start, 1.0)

    def test_get_log(self):
        lines = ["2026-01-01 00:00:00 entry %d\n" % i for i in range(1, 251)]
        cases = [
            ("five lines", lines[:5], "".join(lines[:5])),
            ("250 lines", lines, "".join(lines[50:])),
            ("last line unfinished", ["a\n", "b"], "a\nb"),
            ("no log", None, ""),
        ]
        for label, text, want in cases:
            with self.subTest(label):
                if text is None:
                    os.unlink(C.LOG_FILE)
                else:
                    write(C.LOG_FILE, "".join(text))
                self.assertEqual(A.Api().get_log(Request(id="12")), {"status": True, "msg": "ok", "data": want})


class Surface(unittest.TestCase):
    def test_loading_runs_nothing(self):
        clear_data()
        script = "import sys; sys.path.insert(0, %r); import pf_api" % support.BUILD
        subprocess.check_call([sys.executable, "-c", script])
        self.assertFalse(os.path.exists(C.WORK))
        self.assertFalse(os.path.exists(C.BASE))

    def test_only_the_six_methods_are_public(self):
        public = sorted(n for n in dir(A.Api) if not n.startswith("_"))
        self.assertEqual(public, ["get_info", "get_log", "isolate", "set_limits", "unisolate", "usage"])

    def test_calls_between_modules_are_looked_up_at_call_time(self):
        replace(self, A, "_ok", lambda data=None, msg="ok": {"replaced": data})
        self.assertEqual(A.Api().get_log(None), {"replaced": ""})


if __name__ == "__main__":
    unittest.main()
