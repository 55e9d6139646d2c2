import collections
import unittest

import support  # noqa: F401
import pf_common as C
import pf_core as K

DEFAULT = {"cpu": 100, "memory": 1024, "tasks": 64, "workers": 10}


def between(key):
    lo, hi = K.LIMIT_RANGE[key]
    return "%s must be between %d and %d" % (key, lo, hi)


class CleanLimits(unittest.TestCase):
    def test_values_entered(self):
        # (raw, base, the record returned)
        cases = [
            (None, None, DEFAULT),
            ({}, None, DEFAULT),
            ({}, {}, DEFAULT),
            ({"cpu": None, "memory": ""}, None, DEFAULT),
            ({"cpu": "3200"}, None, dict(DEFAULT, cpu=3200)),
            ({"cpu": "10"}, None, dict(DEFAULT, cpu=10)),
            ({"cpu": "3200.9"}, None, dict(DEFAULT, cpu=3200)),
            ({"cpu": " +250 "}, None, dict(DEFAULT, cpu=250)),
            ({"cpu": "1_000"}, None, dict(DEFAULT, cpu=1000)),
            ({"memory": "1e3"}, None, dict(DEFAULT, memory=1000)),
            ({"memory": "64.", "tasks": ".8e1"}, None, dict(DEFAULT, memory=64, tasks=14)),
            ({"memory": 512}, None, dict(DEFAULT, memory=512)),
            ({"memory": 512.7}, None, dict(DEFAULT, memory=512)),
            ({"workers": "1.5"}, None, dict(DEFAULT, workers=1)),
            ({"workers": True}, None, dict(DEFAULT, workers=1)),
            ({"workers": "100"}, None, dict(DEFAULT, tasks=104, workers=100)),
            ({"workers": "200", "tasks": "4096"}, None, dict(DEFAULT, tasks=4096, workers=200)),
            ({"tasks": "8"}, None, dict(DEFAULT, tasks=14)),
            ({"workers": "80"}, {"cpu": 50, "memory": 512, "tasks": 64, "workers": 10},
             {"cpu": 50, "memory": 512, "tasks": 84, "workers": 80}),
            # Values carried over from the start are not checked again, only the tasks rule.
            (None, {"cpu": 99999, "memory": 1, "tasks": 1, "workers": 300, "ps": "x"},
             {"cpu": 99999, "memory": 1, "tasks": 304, "workers": 300, "ps": "x"}),
            ({"cpu": "20", "other": "junk"}, {"tasks": 10, "workers": 2}, {"tasks": 10, "workers": 2, "cpu": 20}),
        ]
        for raw, base, want in cases:
            with self.subTest(raw=raw, base=base):
                got = K.clean_limits(raw, base)
                self.assertEqual(list(got.items()), list(want.items()))
                for v in got.values():
                    if not isinstance(v, str):
                        self.assertIs(type(v), int)

    def test_refused_values(self):
        # (raw, message): the first bad key in the order cpu, memory, tasks, workers decides.
        cases = [
            ({"cpu": "3201"}, between("cpu")),
            ({"cpu": "9"}, between("cpu")),
            ({"cpu": "9.99"}, between("cpu")),
            ({"cpu": "-0.5"}, between("cpu")),
            ({"cpu": 0}, between("cpu")),
            ({"cpu": False}, between("cpu")),
            ({"memory": "1e300"}, between("memory")),
            ({"memory": 1e300}, between("memory")),
            ({"memory": "-1e300"}, between("memory")),
            ({"memory": 2 ** 64}, between("memory")),
            ({"memory": -2 ** 70}, between("memory")),
            ({"workers": "0.99"}, between("workers")),
            ({"tasks": "4097"}, between("tasks")),
            ({"cpu": "abc", "memory": "1"}, "cpu must be a number"),
            ({"memory": "1", "cpu": "abc"}, "cpu must be a number"),
            ({"cpu": "9", "memory": "abc"}, between("cpu")),
            ({"memory": "1e400"}, "memory must be a number"),
            ({"memory": 10 ** 400}, "memory must be a number"),
            ({"memory": "inf"}, "memory must be a number"),
            ({"memory": "-Infinity"}, "memory must be a number"),
            ({"memory": "nan"}, "memory must be a number"),
            ({"memory": float("nan")}, "memory must be a number"),
            ({"memory": float("-inf")}, "memory must be a number"),
            ({"memory": " "}, "memory must be a number"),
            ({"memory": "0x40"}, "memory must be a number"),
            ({"memory": "1,5"}, "memory must be a number"),
            ({"memory": "512MB"}, "memory must be a number"),
            ({"memory": "1__0"}, "memory must be a number"),
            ({"memory": "_10"}, "memory must be a number"),
            ({"memory": [512]}, "memory must be a number"),
            ({"memory": {"v": 512}}, "memory must be a number"),
            ({"memory": b"512"}, "memory must be a number"),
            ({"memory": bytearray(b"512")}, "memory must be a number"),
            ({"workers": "1.5.1"}, "workers must be a number"),
        ]
        for raw, msg in cases:
            with self.subTest(raw=raw):
                with self.assertRaises(ValueError) as cm:
                    K.clean_limits(raw)
                self.assertEqual(str(cm.exception), msg)

    def test_new_record_every_call(self):
        base = {"cpu": 50, "memory": 512, "tasks": 8, "workers": 10}
        first = K.clean_limits({"cpu": "60"}, base)
        self.assertEqual(base, {"cpu": 50, "memory": 512, "tasks": 8, "workers": 10})
        self.assertEqual(K.DEFAULT_LIMITS, DEFAULT)
        a, b = K.clean_limits(None), K.clean_limits(None)
        self.assertIsNot(a, b)
        self.assertIsNot(a, K.DEFAULT_LIMITS)
        self.assertIsNot(first, base)

    def test_raw_that_is_not_a_mapping(self):
        with self.assertRaises(AttributeError) as cm:
            K.clean_limits(["cpu", "100"])
        self.assertIn("'list' object has no attribute 'get'", str(cm.exception))
        for empty in ([], "", 0, ()):
            with self.subTest(raw=empty):
                self.assertEqual(K.clean_limits(empty), DEFAULT)

    def test_any_mapping_with_get(self):
        raw = collections.OrderedDict(workers="20")
        self.assertEqual(K.clean_limits(raw)["tasks"], 64)
        self.assertEqual(K.clean_limits(raw=raw, base={"tasks": 8, "workers": 1})["tasks"], 24)

    def test_start_without_tasks_or_workers(self):
        cases = [({"cpu": 10}, None, "tasks"), ({"cpu": 10, "tasks": 8}, None, "workers"),
                 ({"cpu": 10, "workers": 1}, None, "tasks"), ({"cpu": 10}, {"workers": "2"}, "tasks")]
        for base, raw, key in cases:
            with self.subTest(base=base, raw=raw):
                with self.assertRaises(KeyError) as cm:
                    K.clean_limits(raw, base)
                self.assertEqual(cm.exception.args, (key,))
        self.assertEqual(K.clean_limits({"tasks": "8", "workers": "2"}, {"cpu": 10}),
                         {"cpu": 10, "tasks": 8, "workers": 2})

    def test_module_constants_read_at_call_time(self):
        saved = K.LIMIT_RANGE, K.DEFAULT_LIMITS
        self.addCleanup(lambda: (setattr(K, "LIMIT_RANGE", saved[0]), setattr(K, "DEFAULT_LIMITS", saved[1])))
        K.DEFAULT_LIMITS = {"cpu": 1, "memory": 2, "tasks": 30, "workers": 3}
        K.LIMIT_RANGE = {"workers": (1, 5)}
        self.assertEqual(K.clean_limits({"cpu": "abc", "workers": "5"}),
                         {"cpu": 1, "memory": 2, "tasks": 30, "workers": 5})
        with self.assertRaises(ValueError) as cm:
            K.clean_limits({"workers": "6"})
        self.assertEqual(str(cm.exception), "workers must be between 1 and 5")


class ApplyLimits(unittest.TestCase):
    def setUp(self):
        self.calls = []
        self.fail_first = False
        saved = C.run
        self.addCleanup(setattr, C, "run", saved)

        def run(cmd, check=True, timeout=600, input=None):
            self.calls.append((list(cmd), check))
            if self.fail_first and len(self.calls) == 1:
                raise RuntimeError(" ".join(cmd) + " failed: Unit pinfold-7.service not found.")
            return (0, "")

        C.run = run

    def expect(self, unit, cpu, mem, high, tasks):
        return [
            (["systemctl", "set-property", unit, "CPUQuota=%s%%" % cpu, "MemoryMax=%sM" % mem,
              "MemoryHigh=%sM" % high, "TasksMax=%s" % tasks], True),
            (["systemctl", "set-property", unit, "MemorySwapMax=0"], False),
        ]

    def test_commands(self):
        # (site id, record, expected cpu, memory, memory high, tasks)
        cases = [
            (7, DEFAULT, 100, 1024, 921, 64),
            ("7", DEFAULT, 100, 1024, 921, 64),
            (" 7 ", DEFAULT, 100, 1024, 921, 64),
            (7, dict(DEFAULT, memory=64), 100, 64, 57, 64),
            (7, dict(DEFAULT, memory=65536), 100, 65536, 58982, 64),
            (7, dict(DEFAULT, memory=30), 100, 30, 32, 64),
            (7, dict(DEFAULT, memory=35), 100, 35, 32, 64),
            (7, dict(DEFAULT, memory=36), 100, 36, 32, 64),
            (7, dict(DEFAULT, memory=37), 100, 37, 33, 64),
            (7, {"memory": "512", "cpu": 3200.9, "tasks": True}, 3200, 512, 460, 1),
            (7, {"cpu": 50, "memory": 100, "tasks": 14, "workers": 10, "other": "x"}, 50, 100, 90, 14),
        ]
        for site_id, lim, cpu, mem, high, tasks in cases:
            with self.subTest(site_id=site_id, lim=lim):
                self.calls.clear()
                self.assertIsNone(K.apply_limits(site_id, lim))
                self.assertEqual(self.calls, self.expect("pinfold-7.service", cpu, mem, high, tasks))

    def test_memory_high_is_nine_tenths_rounded_down(self):
        for mem in range(36, 65537, 7):
            self.calls.clear()
            K.apply_limits(lim=dict(DEFAULT, memory=mem), site_id=1)
            if self.calls[0][0][5] != "MemoryHigh=%dM" % (mem * 9 // 10):
                self.fail("memory %d gave %s" % (mem, self.calls[0][0][5]))

    def test_first_command_failing_stops_the_second(self):
        self.fail_first = True
        with self.assertRaises(RuntimeError) as cm:
            K.apply_limits(7, DEFAULT)
        self.assertTrue(str(cm.exception).startswith("systemctl set-property pinfold-7.service CPUQuota=100%"))
        self.assertEqual(len(self.calls), 1)

    def test_bad_records_run_nothing(self):
        cases = [({"cpu": 1, "tasks": 8}, KeyError), ({"memory": 64, "tasks": 8}, KeyError),
                 ({"memory": 64, "cpu": 1}, KeyError), ({"memory": "64.5", "cpu": 1, "tasks": 8}, ValueError),
                 ({"memory": None, "cpu": 1, "tasks": 8}, TypeError),
                 ({"memory": 64, "cpu": "x", "tasks": 8}, ValueError),
                 ({"memory": 64, "cpu": 1, "tasks": [8]}, TypeError)]
        for lim, error in cases:
            with self.subTest(lim=lim), self.assertRaises(error):
                K.apply_limits(7, lim)
        with self.assertRaises(ValueError):
            K.apply_limits("7.0", DEFAULT)
        self.assertEqual(self.calls, [])


if __name__ == "__main__":
    unittest.main()
