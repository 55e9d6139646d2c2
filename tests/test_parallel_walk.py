import os
import time
import unittest

import support  # noqa: F401
from support import site_tree as T
from support import walk_pause as P
from support.website import SiteTestCase
import pf_core as K


@unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "one core: the walk has no helpers")
class HelperStart(SiteTestCase):
    offset = 45
    label = "walk"

    def test_helpers_take_the_folders_met_before_they_woke(self):
        # Two top folders of a hundred files each: the walk meets both in its first entries, then
        # goes on in one of them. Stopped well past the entries it walks alone, its helpers must
        # already be handing over the other folder; a walk that offers them only folders met after
        # they woke leaves it to the end.
        # Names of their own in each, so that only the first folder's walk stops.
        files = {folder: ["%s%03d.txt" % (folder, i) for i in range(100)] for folder in ("one", "two")}
        entries = [("", "d", 0o755) + self.www]
        for folder, names in files.items():
            entries.append((folder, "d", 0o755) + self.www)
            entries += [("%s/%s" % (folder, name), "f", 0o644) + self.www for name in names]
        T.build(self.root, entries)
        first, other = os.listdir(self.root)  # in the order the walk meets them
        stop_at = os.listdir(self.path(first))[-1]

        def handed_over(folder):
            return all(os.lstat(self.path(folder + "/" + name)).st_uid == self.uid for name in files[folder])

        def other_folder_handed_over():
            deadline = time.monotonic() + 10
            while not handed_over(other):
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.01)
            return True

        self.assertTrue(P.paused(lambda: K.lock_down(self.root, self.user), stop_at, P.MET,
                                 other_folder_handed_over), "the other folder waited for the first")
        self.assertTrue(handed_over(first) and handed_over(other))


if __name__ == "__main__":
    unittest.main()
