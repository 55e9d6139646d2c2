"""An un-isolation killed part-way (SIGKILL) and then retried by the administrator leaves the server
exactly as it was before the isolation: owners, modes, nginx configuration, users, FTP ids, units
and the state file (support/crash.py).
"""
import unittest

import support  # noqa: F401
from support import crash
from support.crash import SID, api, killed


def setUpModule():
    crash.start()


def tearDownModule():
    crash.stop()


UNISOLATE_KILLS = [
    ("unhooked", "kill_at(K, 'nginx_reload')"),
    ("unit removed", "kill_at(K, 'remove_unit')"),
    ("first FTP account back", "kill_at(K, 'ftp_set')"),
    ("half the owners back", "real = K.restore_perms\n"
                             "K.restore_perms = lambda sid, path, user: (real(sid, path + '/wp-content', user), die())"),
    ("owners back", "kill_at(K, 'restore_perms')"),
    ("user deleted", "kill_at(C, 'run', match=lambda cmd, *a: cmd[0] == 'userdel')"),
    ("snapshot removed", "kill_at(K, '_rm', match=lambda p: p == K.snap_path(%d))" % SID),
]


class KilledAndRetried(crash.Retried):
    def test_unisolation_killed(self):
        for point, hook in UNISOLATE_KILLS:
            with self.subTest(point), self.tidied():
                reply = api("isolate")
                self.assertTrue(reply["status"], reply["msg"])
                killed(self, "unisolate", hook)
                self.assertBackAsBefore(api("unisolate"))


if __name__ == "__main__":
    unittest.main()
