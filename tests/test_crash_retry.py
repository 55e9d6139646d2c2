"""An isolation killed part-way (SIGKILL: a panel restart, the OOM killer) and then retried by the
administrator must leave the server exactly as it was before once the website is un-isolated.

Each case runs the panel's request in a child process that kills itself at one point of the
engine's work (support/crash.py); the test then retries the request through pf_api.Api as the
administrator would, un-isolates, and compares owners, modes, nginx configuration, users, FTP ids,
units and the state file with the server from before.
"""
import grp
import pwd
import unittest

import support  # noqa: F401
from support import crash, server
from support.crash import NAME, SID, api, killed


def setUpModule():
    crash.start()


def tearDownModule():
    crash.stop()


# (kill point, hook run in the child before the request)
ISOLATE_KILLS = [
    ("site user made", "kill_at(C, 'run', match=lambda cmd, *a: cmd[0] == 'useradd')"),
    ("snapshot taken", "kill_at(K, 'snapshot_perms')"),
    ("half the lock-down", "real = K.lock_down\n"
                           "K.lock_down = lambda path, user, *a, **kw: (real(path + '/wp-content', user), die())"),
    ("lock-down done", "kill_at(K, 'lock_down')"),
    ("pool file written", "kill_at(K, 'unit_conf', before=True)"),
    ("limits set", "kill_at(K, 'apply_limits')"),
    ("unit started", "kill_at(C, 'run', match=lambda cmd, *a: cmd[:2] == ['systemctl', 'enable'])"),
    ("hook file written", "kill_at(C, 'add_ext_include', before=True)"),
    ("include line added", "kill_at(C, 'add_ext_include')"),
    ("nginx reloaded", "kill_at(K, 'nginx_reload')"),
    ("first FTP account moved", "kill_at(K, 'ftp_set')"),
    ("every FTP account moved", "kill_at(K, 'probe', before=True)"),
    ("isolated, state not saved", "kill_at(C, 'save_state', before=True)"),
    ("rollback half-way", "K.probe = broken\nkill_at(K, 'remove_unit')"),
]


class KilledAndRetried(crash.Retried):
    def test_isolation_killed(self):
        for point, hook in ISOLATE_KILLS:
            with self.subTest(point), self.tidied():
                killed(self, "isolate", hook)
                reply = api("isolate")
                self.assertTrue(reply["status"], reply["msg"])
                self.assertEqual(server.get(NAME), (200, "pf_%d" % SID))
                rec = reply["data"]
                # An account the killed run had moved already records the web server's ids too.
                self.assertEqual(sorted(rec["ftp"], key=lambda e: e["user"]),
                                 [{"user": login, "uid": pwd.getpwnam("www").pw_uid,
                                   "gid": grp.getgrnam("www").gr_gid} for login in crash.FTP])
                self.assertIs(rec["ext_include_added"], True)
                self.assertBackAsBefore(api("unisolate"))


if __name__ == "__main__":
    unittest.main()
