import collections
import enum
import glob
import json
import os
import stat
import subprocess
import unittest

import support  # noqa: F401
import pf_common as C

CONSTANTS = ("BASE", "POOLS", "TMP", "LOGS", "WORK", "SNAP", "STATE_FILE", "LOCK_FILE", "LOG_FILE")


class Color(enum.IntEnum):
    RED = 1


class Half(float):
    def __repr__(self):
        return "half"


class Name(str):
    def __str__(self):
        return "other"


class Odd:
    def __str__(self):
        return "odd \u00e9"


Pair = collections.namedtuple("Pair", "a b")

# Values whose JSON text must be what json.dumps(indent=1, default=str) gives.
AWKWARD = [
    ("empty state", {"sites": {}}),
    ("empty containers", {"a": [], "b": {}, "c": [[], {}, ()]}),
    ("nesting", {"sites": {"7": {"name": "a.test", "limits": {"cpu": 100}, "ftp": [{"user": "u", "uid": 5}]}}}),
    ("non-ASCII", ["caf\u00e9", "\u4e2d\u6587", "\U0001f600", "\ud800", "\udfff"]),
    ("escapes", ["\"\\/", "\b\f\n\r\t", "\x00\x01\x1f", "\x7f", "\u2028"]),
    ("floats", [0.1 + 0.2, 1e16, 1e-7, -0.0, 1e308 * 10, -1e308 * 10, float("nan"), 5e-324, 2.0]),
    ("integers", [0, -1, 2 ** 64, -(10 ** 40), True, False, None]),
    ("subclasses", [Color.RED, Half(0.5), Name("n\u00e9"), collections.OrderedDict([("z", 1), ("a", 2)])]),
    ("tuples", [(1, "x"), Pair(1, [2]), ((),)]),
    ("no JSON form", [{3}, b"by\xfftes", Odd(), frozenset(), range(2)]),
    ("key kinds", {1: "i", 2.5: "f", True: "t", False: "f", None: "n", "s": "s", float("inf"): "inf", -5: "neg"}),
    ("repeated key text", {1: "int", "1": "text"}),
    ("top-level text", "caf\u00e9"),
    ("top-level number", 3),
]


def reset_constants(test):
    saved = {k: getattr(C, k) for k in CONSTANTS}
    saved_functions = {k: getattr(C, k) for k in ("read_json", "write_json", "ensure_dirs")}

    def restore():
        for k, v in list(saved.items()) + list(saved_functions.items()):
            setattr(C, k, v)

    test.addCleanup(restore)


class WriteJson(unittest.TestCase):
    def setUp(self):
        os.makedirs("/www/json", exist_ok=True)
        self.path = "/www/json/out.json"

    def test_bytes_match_the_interpreter(self):
        for label, value in AWKWARD:
            with self.subTest(label):
                self.assertIsNone(C.write_json(self.path, value))
                with open(self.path, "rb") as f:
                    got = f.read()
                self.assertEqual(got, json.dumps(value, indent=1, default=str).encode("ascii"))

    def test_empty_state_document(self):
        C.write_json(self.path, {"sites": {}})
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), b'{\n "sites": {}\n}')

    def test_refused_values_leave_the_file_alone(self):
        loop_list = [1]
        loop_list.append(loop_list)
        loop_dict = {"a": {}}
        loop_dict["a"]["back"] = loop_dict
        cases = [
            ("tuple key", {(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
            ("object key", {"ok": {Odd(): 1}}, TypeError, "keys must be str, int, float, bool or None, not Odd"),
            ("list in itself", loop_list, ValueError, "Circular reference detected"),
            ("dict in itself", loop_dict, ValueError, "Circular reference detected"),
        ]
        for label, value, kind, message in cases:
            with self.subTest(label):
                C.write_json(self.path, {"before": 1})
                with self.assertRaises(kind) as caught:
                    C.write_json(self.path, value)
                self.assertEqual(str(caught.exception), message)
                with self.assertRaises(kind):
                    json.dumps(value, indent=1, default=str)
                self.assertEqual(C.read_json(self.path), {"before": 1})

    def test_shared_value_is_no_cycle(self):
        shared = [1]
        value = {"a": shared, "b": shared}
        C.write_json(self.path, value)
        self.assertEqual(C.read_json(self.path), {"a": [1], "b": [1]})

    def test_deep_nesting_is_a_recursion_error(self):
        deep = []
        for _ in range(100000):
            deep = [deep]
        with self.assertRaises(RecursionError):
            C.write_json(self.path, deep)

    def test_mode(self):
        old = os.umask(0o022)
        try:
            for secret, mode in ((False, 0o644), (True, 0o600)):
                with self.subTest(secret=secret):
                    path = "/www/json/mode-%s.json" % secret
                    C.write_json(path, {}, secret=secret)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                    self.assertFalse(os.path.exists(path + ".tmp"))
        finally:
            os.umask(old)

    def test_full_disk_keeps_the_previous_file(self):
        os.makedirs("/www/small", exist_ok=True)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/www/small"])
        self.addCleanup(subprocess.call, ["umount", "/www/small"])
        path = "/www/small/state.json"
        C.write_json(path, {"sites": {"1": "kept"}}, secret=True)
        with self.assertRaises(OSError) as caught:
            C.write_json(path, {"sites": {"2": "x" * 200000}}, secret=True)
        self.assertIn(caught.exception.errno, (28,))  # ENOSPC
        self.assertEqual(C.read_json(path), {"sites": {"1": "kept"}})
        self.assertTrue(os.path.exists(path + ".tmp"))
        C.write_json(path, {"sites": {}}, secret=True)
        self.assertEqual(C.read_json(path), {"sites": {}})
        self.assertFalse(os.path.exists(path + ".tmp"))


# Each text is read back as json.loads reads it, or gives the default where json.loads refuses it.
TEXTS = [
    b'{"sites": {"7": {"name": "a"}}}',
    b' \t\r\n[1, 2.5, -0, -0.0, 1E400, -1e-400, 12345678901234567890123, true, false, null] \n',
    b'{"b": 1, "a": 2, "b": 3}',
    b'["\\u00e9\\ud83d\\ude00\\ud800\\udc00x\\ud800\\u0041\\udfff", "\\"\\\\\\/\\b\\f\\n\\r\\t"]',
    b'["\\uD83D\\uDE00", "caf\xc3\xa9", "\xe2\x80\xa8", "\x7f"]',
    b'[NaN, Infinity, -Infinity]',
    b'"text"', b'0', b'null', b'{}', b'[]', b'[[[{}]]]', b'{"a":{"b":[1,{"c":null}]}}',
    b'', b'   ', b'{', b'[1,]', b'{"a": 1,}', b'01', b'1 2', b'[1] x', b'\xef\xbb\xbf{}',
    b'nan', b'-NaN', b'+1', b'.5', b'1.', b'1e', b'1e+', b"'a'", b'{"a" 1}', b'{1: 2}', b'"\t"',
    b'"\\x"', b'"\\u12"', b'"\\u12g4"', b'"abc', b'tru', b'\xff', b'"\xed\xa0\x80"', b'[\x0c]',
    b'["\x00"]', b'\xc2\xa01', b'\xd9\xa1', b'-', b'--1', b'-Infinityx',
    b'[' * 100000 + b']' * 100000,
]

NOTHING = object()


def reference(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        return NOTHING


class ReadJson(unittest.TestCase):
    def setUp(self):
        os.makedirs("/www/json", exist_ok=True)
        self.path = "/www/json/in.json"

    def test_reads_as_the_interpreter_does(self):
        for raw in TEXTS:
            with self.subTest(raw=raw[:60]):
                with open(self.path, "wb") as f:
                    f.write(raw)
                got = C.read_json(self.path, NOTHING)
                want = reference(raw)
                # repr shows member order, the kind of every number, and NaN equal to NaN
                self.assertEqual(repr(got), repr(want))

    def test_defaults(self):
        os.makedirs("/www/json/folder", exist_ok=True)
        for path in ("/www/json/missing.json", "/www/json/folder", "/www/json/in\x00.json"):
            with self.subTest(path=path):
                self.assertIsNone(C.read_json(path))
                self.assertEqual(C.read_json(path, default=[1]), [1])

    def test_round_trip(self):
        value = {"sites": {"7": {"name": "b\u00fccher.test", "pair": (1, 2), "set": {3}, 4: "four"}}}
        C.write_json(self.path, value)
        self.assertEqual(
            C.read_json(self.path), {"sites": {"7": {"name": "b\u00fccher.test", "pair": [1, 2], "set": "{3}", "4": "four"}}}
        )


class StateStore(unittest.TestCase):
    def setUp(self):
        reset_constants(self)
        C.WORK = "/www/state-%s" % self._testMethodName
        C.SNAP = C.WORK + "/snapshots"
        C.STATE_FILE = C.WORK + "/state.json"

    def put(self, raw):
        os.makedirs(C.WORK, exist_ok=True)
        with open(C.STATE_FILE, "wb") as f:
            f.write(raw)

    def test_load_defaults(self):
        cases = [
            (None, {"sites": {}}),
            (b"", {"sites": {}}),
            (b"not json", {"sites": {}}),
            (b"[1, 2]", {"sites": {}}),
            (b"42", {"sites": {}}),
            (b'"text"', {"sites": {}}),
            (b"null", {"sites": {}}),
            (b"\xff\xfe", {"sites": {}}),
            (b'{"sites": {"3": {"id": 3}}}', {"sites": {"3": {"id": 3}}}),
            (b'{"sites": []}', {"sites": []}),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                if raw is None:
                    if os.path.exists(C.STATE_FILE):
                        os.unlink(C.STATE_FILE)
                else:
                    self.put(raw)
                st = C.load_state()
                self.assertEqual(st, want)
                self.assertIsNot(st, C.load_state())

    def test_other_keys_kept_in_order(self):
        self.put(b'{"zeta": [1], "alpha": true}')
        st = C.load_state()
        self.assertEqual(list(st), ["zeta", "alpha", "sites"])
        C.save_state(st)
        with open(C.STATE_FILE) as f:
            self.assertEqual(f.read(), '{\n "zeta": [\n  1\n ],\n "alpha": true,\n "sites": {}\n}')

    def test_save_makes_folders_and_writes_secret_file(self):
        st = C.load_state()
        C.save_state(st)
        self.assertTrue(os.path.isdir(C.SNAP))
        with open(C.STATE_FILE, "rb") as f:
            self.assertEqual(f.read(), b'{\n "sites": {}\n}')
        self.assertEqual(stat.S_IMODE(os.stat(C.STATE_FILE).st_mode), 0o600)
        st["sites"]["12"] = {"id": 12, "name": "\u00fcber.test"}
        C.save_state(st)
        self.assertEqual(C.load_state(), st)
        with open(C.STATE_FILE, "rb") as f:
            self.assertIn(b"\\u00fcber.test", f.read())

    def test_replaced_module_functions_are_used(self):
        calls = []
        C.ensure_dirs = lambda: calls.append("ensure_dirs")
        C.write_json = lambda path, data, secret=False: calls.append(("write_json", path, secret))
        os.makedirs(C.WORK, exist_ok=True)
        C.save_state({"sites": {}})
        self.assertEqual(calls, ["ensure_dirs", ("write_json", C.STATE_FILE, True)])
        C.read_json = lambda path, default=None: {"from": path}
        self.assertEqual(C.load_state(), {"from": C.STATE_FILE, "sites": {}})

    def test_damaged_file_is_kept_before_the_save(self):
        cases = [b'{"sites": {"1": {"name": "a.test"', b"[1]", b"", b"\xff"]
        for raw in cases:
            with self.subTest(raw=raw):
                for old in glob.glob(C.STATE_FILE + ".damaged-*"):
                    os.unlink(old)
                self.put(raw)
                st = C.load_state()
                self.assertEqual(st, {"sites": {}})
                C.save_state(st)
                kept = glob.glob(C.STATE_FILE + ".damaged-*")
                self.assertEqual(len(kept), 1)
                with open(kept[0], "rb") as f:
                    self.assertEqual(f.read(), raw)
                self.assertEqual(C.read_json(C.STATE_FILE), {"sites": {}})
                C.save_state(st)
                self.assertEqual(len(glob.glob(C.STATE_FILE + ".damaged-*")), 1)

    def test_damaged_file_kept_once_while_saves_fail(self):
        self.put(b"{broken")

        def failing_write(path, data, secret=False):
            raise OSError(28, "No space left on device")

        C.write_json = failing_write
        for _ in range(3):
            with self.assertRaises(OSError):
                C.save_state({"sites": {}})
        kept = glob.glob(C.STATE_FILE + ".damaged-*")
        self.assertEqual(len(kept), 1)
        with open(kept[0], "rb") as f:
            self.assertEqual(f.read(), b"{broken")

    def test_damaged_files_in_one_second_keep_their_own_names(self):
        for raw in (b"[1]", b"[2]", b"[3]"):
            self.put(raw)
            C.save_state({"sites": {}})
            os.unlink(C.STATE_FILE)
        kept = sorted(glob.glob(C.STATE_FILE + ".damaged-*"))
        contents = set()
        for name in kept:
            with open(name, "rb") as f:
                contents.add(f.read())
        self.assertEqual(contents, {b"[1]", b"[2]", b"[3]"})

    def test_sound_file_is_not_kept(self):
        self.put(b'{"sites": {}}')
        C.save_state({"sites": {"1": {}}})
        self.assertEqual(glob.glob(C.STATE_FILE + ".damaged-*"), [])


if __name__ == "__main__":
    unittest.main()
