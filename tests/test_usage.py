"""Live usage readings from cgroup fixture folders.

/sys/fs/cgroup gets a tmpfs of the test's own; the systemctl stand-in answers each unit's
ControlGroup with the fixture folder the test made for it.
"""
import os
import sys
import time
import unittest

import support  # noqa: F401
from support.files import write
from support import namespace
from support import systemd as S
import pf_core as K

BASE = 9220 + (50 if sys.version_info[:2] == (3, 7) else 0)
CG = "/sys/fs/cgroup"
LIMITS = {"cpu": 100, "memory": 1024, "tasks": 64, "workers": 10}
MB = 1048576


def setUpModule():
    S.install()
    namespace.tmpfs(CG)


def unit(sid):
    return "pinfold-%d.service" % sid


def fixture(sid, files):
    """A unit's cgroup folder holding `files` (name -> text; None removes the file)."""
    group = "/pinfold.slice/" + unit(sid)
    folder = CG + group
    os.makedirs(folder, exist_ok=True)
    for name, text in files.items():
        if text is None:
            if os.path.exists(folder + "/" + name):
                os.unlink(folder + "/" + name)
        else:
            write(folder + "/" + name, text)
    S.set_unit(unit(sid), ControlGroup=group, ActiveState="active")
    return folder


def counters(usage_usec=0, throttled_usec=0, mem=0, peak=0, pids=0, oom=0, rbytes=0, wbytes=0):
    return {
        "cpu.stat": "usage_usec %d\nuser_usec 1\nsystem_usec 1\nnr_periods 5\nnr_throttled 2\n"
                    "throttled_usec %d\n" % (usage_usec, throttled_usec),
        "memory.current": "%d\n" % mem,
        "memory.peak": "%d\n" % peak,
        "memory.events": "low 0\nhigh 3\nmax 0\noom 0\noom_kill %d\n" % oom,
        "pids.current": "%d\n" % pids,
        "io.stat": "8:0 rbytes=%d wbytes=%d rios=1 wios=1 dbytes=0 dios=0\n" % (rbytes, wbytes),
    }


class Files(unittest.TestCase):
    def setUp(self):
        self.path = "/www/cgfile"
        self.addCleanup(lambda: os.path.exists(self.path) and os.unlink(self.path))

    def test_single_value(self):
        cases = [("123\n", 123), (" -5 \n", -5), ("0", 0), ("max\n", None), ("", None), ("abc", None),
                 ("1.5", None), (None, None)]
        for text, want in cases:
            with self.subTest(text=text):
                if text is None:
                    os.path.exists(self.path) and os.unlink(self.path)
                else:
                    write(self.path, text)
                self.assertEqual(K._int(self.path), want)

    def test_key_value(self):
        cases = [
            ("usage_usec 10\nuser_usec 4\n", {"usage_usec": 10, "user_usec": 4}),
            ("  a   1  \n\nb 2 3\nc\t-4\n", {"a": 1, "c": -4}),  # a line of three fields is skipped
            ("a 1\nb x\nc 3\n", {"a": 1}),  # the reading ends at a value that is no integer
            ("a 1\na 2\n", {"a": 2}),
            ("a 1\r\nb 2\rc 3", {"a": 1, "b": 2, "c": 3}),
            (None, {}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                if text is None:
                    os.unlink(self.path)
                else:
                    write(self.path, text)
                self.assertEqual(K._kv(self.path), want)


class Samples(unittest.TestCase):
    def tearDown(self):
        S.reset()

    def test_full_sample(self):
        sid = BASE
        fixture(sid, counters(usage_usec=1500, throttled_usec=70, mem=3 * MB, peak=5 * MB, pids=7, oom=1,
                              rbytes=100, wbytes=200))
        t = time.time()
        s = K.read_cg(str(sid))
        self.assertLessEqual(t, s.pop("t"))
        self.assertEqual(list(s.items()), [
            ("cpu_usec", 1500), ("throttled_usec", 70), ("nr_throttled", 2), ("mem", 3 * MB),
            ("mem_peak", 5 * MB), ("oom_kill", 1), ("mem_high", 3), ("pids", 7), ("io_r", 100), ("io_w", 200)])
        self.assertEqual(K._cg(sid), CG + "/pinfold.slice/" + unit(sid))
        self.assertEqual(S.calls()[-1], ["show", "-p", "ControlGroup", "--value", unit(sid)])

    def test_missing_and_odd_files(self):
        sid = BASE + 1
        folder = fixture(sid, {})
        cases = [
            ({}, {"cpu_usec": 0, "mem": 0, "mem_peak": None, "pids": 0, "io_r": 0, "io_w": 0}),
            ({"memory.current": "max\n", "memory.peak": "max\n", "pids.current": "max\n"},
             {"mem": 0, "mem_peak": None, "pids": 0}),
            ({"io.stat": "8:0 rbytes=10 wbytes=1\n8:16 rbytes=5 wbytes=2 rios=3\n"}, {"io_r": 15, "io_w": 3}),
            ({"io.stat": "8:0 rbytes=10 wbytes=1\n8:16 rbytes=x wbytes=2\n8:32 rbytes=7\n"}, {"io_r": 10, "io_w": 1}),
            ({"io.stat": "8:0 wbytes=4 rbytes\n"}, {"io_r": 0, "io_w": 4}),
            ({"cpu.stat": "usage_usec 9\nnr_throttled x\nthrottled_usec 5\n"}, {"cpu_usec": 9, "throttled_usec": 0}),
        ]
        for files, want in cases:
            with self.subTest(files=files):
                for f in os.listdir(folder):
                    os.unlink(folder + "/" + f)
                fixture(sid, files)
                s = K.read_cg(sid)
                self.assertEqual({k: s[k] for k in want}, want)

    def test_helpers_looked_up_on_the_module(self):
        folder = fixture(BASE + 13, counters(usage_usec=42, mem=MB, peak=2 * MB, pids=3))
        saved = {k: getattr(K, k) for k in ("_cg", "_kv", "_int")}
        self.addCleanup(lambda: [setattr(K, k, v) for k, v in saved.items()])
        K._cg = lambda sid: folder
        K._kv = lambda path: {"usage_usec": 7} if path.endswith("/cpu.stat") else {}
        K._int = lambda path: 11 if path.endswith("/pids.current") else None
        s = K.read_cg("anything")
        self.assertEqual((s["cpu_usec"], s["mem"], s["mem_peak"], s["pids"], s["io_r"]), (7, 0, None, 11, 0))

    def test_no_folder(self):
        sid = BASE + 2
        cases = [("", None), ("/pinfold.slice/nowhere.service", None)]
        for group, want in cases:
            with self.subTest(group=group):
                S.set_unit(unit(sid), ControlGroup=group)
                self.assertIsNone(K.read_cg(sid))
        self.assertIsNone(K._cg(BASE + 3))  # a unit that is not running has no control group


class FakeClock:
    """time.time and time.sleep for one usage call: the pause moves the clock and the counters."""

    def __init__(self, case, start, after, between=None):
        self.now = start
        self.after = after
        self.between = between
        self.pauses = []
        case.addCleanup(setattr, time, "time", time.time)
        case.addCleanup(setattr, time, "sleep", time.sleep)
        time.time = lambda: self.now
        time.sleep = self.sleep

    def sleep(self, secs):
        self.pauses.append(secs)
        self.now = self.after
        if self.between:
            self.between()


class Usage(unittest.TestCase):
    def tearDown(self):
        S.reset()

    def rows(self, first, second, t0=1000.0, t1=1001.0, limits=LIMITS):
        sid = BASE + 4
        fixture(sid, counters(**first))
        FakeClock(self, t0, t1, lambda: fixture(sid, counters(**second)))
        rows = K.usage({str(sid): {"id": sid, "name": "a.test", "limits": limits}}, 1.0)
        self.assertEqual(len(rows), 1)
        return rows[0]

    def test_rows(self):
        cases = [  # first counters, second counters, clock before and after, expected added keys
            ({}, {"usage_usec": 1000000}, 1000.0, 1001.0, {"cpu": 100.0}),
            ({"usage_usec": 500}, {"usage_usec": 2500500}, 1000.0, 1001.0, {"cpu": 250.0}),
            ({}, {}, 1000.0, 1001.0, {"cpu": 0.0, "throttled": False, "mem_mb": 0.0, "mem_peak_mb": None,
                                      "throttled_total_s": 0.0, "io_r_mb": 0.0, "io_w_mb": 0.0}),
            ({}, {"usage_usec": 5000}, 1000.0, 999.0, {"cpu": 500.0}),  # clock set back: dt is 0.001 s
            ({}, {"usage_usec": 5000}, 1000.0, 1000.0005, {"cpu": 500.0}),
            ({"usage_usec": 3000000}, {"usage_usec": 1000000}, 1000.0, 1002.0, {"cpu": -100.0}),  # a new group
            ({"throttled_usec": 7}, {"throttled_usec": 7}, 1000.0, 1001.0, {"throttled": False}),
            ({"throttled_usec": 7}, {"throttled_usec": 8}, 1000.0, 1001.0, {"throttled": True}),
            ({}, {"throttled_usec": 250000}, 1000.0, 1001.0, {"throttled_total_s": 0.2}),  # a tie goes to even
            ({}, {"throttled_usec": 350000}, 1000.0, 1001.0, {"throttled_total_s": 0.3}),  # just below the half
            ({}, {"throttled_usec": 50000}, 1000.0, 1001.0, {"throttled_total_s": 0.1}),
            ({}, {"mem": 3 * MB // 2, "peak": 0}, 1000.0, 1001.0, {"mem_mb": 1.5, "mem_peak_mb": None}),
            ({}, {"mem": MB // 4, "peak": 7 * MB // 20}, 1000.0, 1001.0, {"mem_mb": 0.2, "mem_peak_mb": 0.3}),
            ({"pids": 9, "oom": 5}, {"pids": 3, "oom": 1}, 1000.0, 1001.0, {"pids": 3, "oom_kills": 1}),
            ({}, {"rbytes": 5 * MB, "wbytes": 3 * MB // 4}, 1000.0, 1001.0, {"io_r_mb": 5.0, "io_w_mb": 0.8}),
        ]
        keys = ["id", "name", "active", "limits", "cpu", "throttled", "mem_mb", "mem_peak_mb", "pids",
                "oom_kills", "throttled_total_s", "io_r_mb", "io_w_mb"]
        for first, second, t0, t1, want in cases:
            with self.subTest(first=first, second=second, t0=t0, t1=t1):
                row = self.rows(first, second, t0, t1)
                self.assertEqual(list(row), keys)
                self.assertEqual(row["id"], BASE + 4)
                self.assertEqual(row["name"], "a.test")
                self.assertIs(type(row["cpu"]), float)
                self.assertEqual({k: row[k] for k in want}, want)
                for k, v in want.items():
                    self.assertIs(type(row[k]), type(v), k)

    def test_rows_without_samples(self):
        running, stopped, starting = BASE + 5, BASE + 6, BASE + 7
        fixture(running, counters(usage_usec=1))
        fixture(stopped, counters())
        S.set_unit(unit(starting), ControlGroup="", ActiveState="inactive")

        def between():
            S.set_unit(unit(stopped), ControlGroup="", ActiveState="inactive")
            fixture(starting, counters())
        FakeClock(self, 10.0, 11.0, between)
        recs = {str(running): {"name": "run.test", "limits": LIMITS}, str(stopped): {"name": "stop.test"},
                str(starting): {"name": "start.test", "limits": None}}
        rows = K.usage(recs=recs, interval=2.5)
        self.assertEqual([r["id"] for r in rows], [running, stopped, starting])
        self.assertEqual(len(rows[0]), 13)
        self.assertIs(rows[0]["limits"], recs[str(running)]["limits"])
        self.assertEqual(rows[1], {"id": stopped, "name": "stop.test", "active": "inactive", "limits": None})
        self.assertEqual(rows[2], {"id": starting, "name": "start.test", "active": "active", "limits": None})
        shows = [c for c in S.calls() if c[0] == "show"]
        self.assertEqual(len(shows), 6)
        self.assertEqual([c for c in S.calls() if c[0] == "is-active"],
                         [["is-active", unit(running)], ["is-active", unit(stopped)], ["is-active", unit(starting)]])

    def test_pause_once_per_call(self):
        for recs, interval in [({}, 1.0), ({str(BASE + 8): {"name": "x"}, str(BASE + 9): {"name": "y"}}, 0.5)]:
            with self.subTest(recs=recs):
                clock = FakeClock(self, 5.0, 6.0)
                rows = K.usage(recs, interval)
                self.assertEqual(clock.pauses, [interval])
                self.assertEqual(len(rows), len(recs))

    def test_real_pause(self):
        sid = BASE + 10
        fixture(sid, counters())
        t = time.time()
        rows = K.usage({str(sid): {"name": "a"}}, 0.3)
        self.assertGreaterEqual(time.time() - t, 0.3)
        self.assertEqual(rows[0]["cpu"], 0.0)
        rows = K.usage({str(sid): {"name": "a"}}, 0)  # no pause: dt is the real time between readings
        self.assertEqual(rows[0]["cpu"], 0.0)

    def test_refusals(self):
        sid = BASE + 11
        fixture(sid, counters())
        S.clear_calls()
        with self.assertRaises(ValueError) as cm:
            K.usage({str(sid): {"name": "a"}}, -1)
        self.assertEqual(str(cm.exception), "sleep length must be non-negative")
        self.assertEqual([c[0] for c in S.calls()], ["show"])  # refused after the first samples
        cases = [  # recs, error, whether the pause came first
            ({"abc": {"name": "a"}}, ValueError, False),
            ({str(sid): {"limits": LIMITS}}, KeyError, True),
        ]
        for recs, error, paused in cases:
            with self.subTest(recs=recs):
                clock = FakeClock(self, 1.0, 2.0)
                with self.assertRaises(error):
                    K.usage(recs)
                self.assertEqual(bool(clock.pauses), paused)

    def test_samples_taken_through_the_module(self):
        saved = K.read_cg
        self.addCleanup(setattr, K, "read_cg", saved)
        taken = []
        K.read_cg = lambda sid: taken.append(sid)
        FakeClock(self, 1.0, 2.0)
        rows = K.usage({str(BASE + 14): {"name": "a"}})
        self.assertEqual(taken, [str(BASE + 14)] * 2)
        self.assertEqual(len(rows[0]), 4)

    def test_active_text_as_printed(self):
        sid = BASE + 12
        cases = [("failed", "failed"), ("", ""), ("activating", "activating")]
        for state, want in cases:
            with self.subTest(state=state):
                S.set_unit(unit(sid), ActiveState=state)
                FakeClock(self, 1.0, 2.0)
                self.assertEqual(K.usage({str(sid): {"name": "a"}})[0]["active"], want)


if __name__ == "__main__":
    unittest.main()
