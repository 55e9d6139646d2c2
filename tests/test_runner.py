import errno
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import support
import pf_common as C

PY = sys.executable


def script(code):
    return [PY, "-c", code]


class Output(unittest.TestCase):
    def test_results(self):
        cases = [
            ("nothing", ["true"], (0, "")),
            ("stdout then stderr", ["sh", "-c", "echo a; echo b >&2; echo c"], (0, "a\nb\nc")),
            ("blanks only", ["sh", "-c", "printf '  \\n\\t\\n \\n'"], (0, "")),
            ("line ends", ["sh", "-c", "printf 'x\\r\\ny\\rz\\r\\n\\r\\n'"], (0, "x\ny\nz")),
            ("inner blanks kept", ["sh", "-c", "printf '  a  b \\n\\n c \\n'"], (0, "a  b \n\n c")),
            ("exit 3 unchecked", ["sh", "-c", "echo out; exit 3"], (3, "out")),
            ("killed unchecked", ["sh", "-c", "echo dying; kill -9 $$"], (-9, "dying")),
            ("non-ASCII", ["printf", "caf\u00e9 \u4e2d"], (0, "caf\u00e9 \u4e2d")),
            ("argument with blank", ["printf", "[%s]", "a b"], (0, "[a b]")),
            ("shell text", "echo $((1 + 2))", (0, "3")),
        ]
        for label, cmd, want in cases:
            with self.subTest(label):
                self.assertEqual(C.run(cmd, check=False), want)

    def test_input(self):
        upper = script("import sys; sys.stdout.write(sys.stdin.read().upper())")
        self.assertEqual(C.run(upper, input="ab\u00e9\nc"), (0, "AB\u00c9\nC"))
        self.assertEqual(C.run(upper, input=""), (0, ""))
        big = "x" * 1000000
        self.assertEqual(C.run(script("import sys; print(len(sys.stdin.read()))"), input=big), (0, "1000000"))

    def test_undecodable_output(self):
        with self.assertRaises(UnicodeDecodeError):
            C.run(["printf", "\\377"], check=False)


class Failure(unittest.TestCase):
    def test_failure_text(self):
        digits = "".join(str(i % 10) for i in range(1000))
        accents = "\u00e9" * 1000
        print_digits = "printf %s " + digits + "; exit 1"
        print_arg = 'printf "%s" "$0"; exit 2'
        cases = [
            ("exit 3", ["sh", "-c", "echo out; exit 3"], "sh -c echo out; exit 3 failed: out"),
            ("blank argument unquoted", ["sh", "-c", "exit 1", "a b", ""], "sh -c exit 1 a b  failed: "),
            ("last 800 characters", ["sh", "-c", print_digits], "sh -c " + print_digits + " failed: " + digits[-800:]),
            ("characters, not bytes", ["sh", "-c", print_arg, accents],
             "sh -c " + print_arg + " " + accents + " failed: " + accents[-800:]),
            ("signal", ["sh", "-c", "kill -9 $$"], "sh -c kill -9 $$ failed: "),
            ("shell text", "echo no; exit 4", "echo no; exit 4 failed: no"),
        ]
        for label, cmd, want in cases:
            with self.subTest(label):
                with self.assertRaises(RuntimeError) as caught:
                    C.run(cmd)
                self.assertEqual(str(caught.exception), want)

    def test_missing_or_forbidden_program(self):
        os.makedirs("/www/bin", exist_ok=True)
        with open("/www/bin/plain", "w") as f:
            f.write("#!/bin/sh\necho hi\n")
        os.chmod("/www/bin/plain", 0o644)
        cases = [
            ("missing", ["/www/bin/none", "x"], FileNotFoundError, errno.ENOENT),
            ("missing bare name", ["pinfold-no-such-program"], FileNotFoundError, errno.ENOENT),
            ("not executable", ["/www/bin/plain"], PermissionError, errno.EACCES),
        ]
        for label, cmd, kind, code in cases:
            for check in (True, False):
                with self.subTest(label, check=check):
                    with self.assertRaises(kind) as caught:
                        C.run(cmd, check=check)
                    self.assertEqual(caught.exception.errno, code)
                    self.assertEqual(caught.exception.filename, cmd[0])

    def test_embedded_nul_is_refused(self):
        for cmd in (["echo", "a\x00b"], "echo a\x00b"):
            with self.subTest(cmd=cmd):
                with self.assertRaises(ValueError):
                    C.run(cmd)


class TimeOut(unittest.TestCase):
    def test_killed_and_raised(self):
        pid_file = "/www/timeout.pid"
        script = "echo $$ > %s; exec sleep 30" % pid_file
        # The error names the command as the caller gave it: the list, or the shell text.
        for cmd, check in ((["sh", "-c", script], True), (["sh", "-c", script], False), (script, True)):
            with self.subTest(cmd=cmd, check=check):
                start = time.monotonic()
                with self.assertRaises(subprocess.TimeoutExpired) as caught:
                    C.run(cmd, check=check, timeout=0.5)
                took = time.monotonic() - start
                self.assertGreaterEqual(took, 0.5)
                self.assertLess(took, 2.0)
                self.assertEqual(caught.exception.cmd, cmd)
                self.assertEqual(caught.exception.timeout, 0.5)
                with open(pid_file) as f:
                    pid = int(f.read())
                with self.assertRaises(ProcessLookupError):  # killed and reaped
                    os.kill(pid, 0)

    def test_quick_command_within_time_out(self):
        self.assertEqual(C.run(["echo", "ok"], timeout=5), (0, "ok"))
        self.assertEqual(C.run(["echo", "ok"], timeout=None), (0, "ok"))


class ChildSetting(unittest.TestCase):
    def test_only_standard_descriptors_and_null_input(self):
        fd = os.open("/www/leak", os.O_WRONLY | os.O_CREAT)
        os.set_inheritable(fd, True)
        self.addCleanup(os.close, fd)
        probe = script(
            "import os\n"
            "open_fds = []\n"
            "for n in range(1024):\n"
            "    try:\n"
            "        os.fstat(n)\n"
            "        open_fds.append(n)\n"
            "    except OSError:\n"
            "        pass\n"
            "print(open_fds, os.readlink('/proc/self/fd/0'))\n"
        )
        self.assertEqual(C.run(probe), (0, "[0, 1, 2] /dev/null"))

    def test_caller_with_closed_standard_descriptors(self):
        out = "/www/closed-stdio.txt"
        child = (
            "import os, sys\n"
            "sys.path.insert(0, %r)\n"
            "import pf_common as C\n"
            "os.close(0); os.close(1)\n"
            "r = C.run(['sh', '-c', 'readlink /proc/self/fd/0; echo out; echo err >&2'])\n"
            "with open(%r, 'w') as f: f.write(repr(r))\n" % (support.BUILD, out)
        )
        subprocess.check_call([PY, "-c", child], stdin=subprocess.DEVNULL)
        with open(out) as f:
            self.assertEqual(f.read(), repr((0, "/dev/null\nout\nerr")))

    def test_default_signals_and_caller_process_group(self):
        # The interpreter ignores SIGPIPE and SIGXFSZ; a caller's thread may block signals.
        # grep and cut read their own status and change neither.
        result = {}

        def call():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR1})
            result["status"] = C.run(["grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"])[1]
            result["pgid"] = C.run(["cut", "-d", " ", "-f", "5", "/proc/self/stat"])[1]

        t = threading.Thread(target=call)
        t.start()
        t.join()
        fields = dict(line.split(":") for line in result["status"].splitlines())
        blocked, ignored = int(fields["SigBlk"], 16), int(fields["SigIgn"], 16)
        for sig in (signal.SIGTERM, signal.SIGUSR1):
            with self.subTest(blocked=sig.name):
                self.assertFalse(blocked & (1 << (sig - 1)))
        for sig in (signal.SIGPIPE, signal.SIGXFSZ):
            with self.subTest(ignored=sig.name):
                self.assertFalse(ignored & (1 << (sig - 1)))
        self.assertEqual(int(result["pgid"]), os.getpgrp())
        self.assertEqual(C.run(["sh", "-c", "yes | head -n 1"]), (0, "y"))

    def test_waits_let_other_threads_run(self):
        start = time.monotonic()
        threads = [threading.Thread(target=C.run, args=(["sleep", "0.4"],)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertLess(time.monotonic() - start, 1.0)


class Accounts(unittest.TestCase):
    def test_lookups(self):
        cases = [
            (C.uid_of, "root", 0),
            (C.gid_of, "root", 0),
            (C.uid_of, "pinfold-nobody-here", None),
            (C.gid_of, "pinfold-nobody-here", None),
            (C.uid_of, "", None),
        ]
        for lookup, name, want in cases:
            with self.subTest(lookup.__name__, name=name):
                self.assertEqual(lookup(name), want)

    def test_name_with_nul_is_refused(self):
        for lookup in (C.uid_of, C.gid_of):
            with self.subTest(lookup.__name__):
                with self.assertRaises(ValueError):
                    lookup("root\x00x")


if __name__ == "__main__":
    unittest.main()
