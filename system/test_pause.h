#pragma once
// The one test hook the modules carry: a test stops a walk at one moment of one entry, to land a
// race exactly there (tests/support/walk_pause.py arms it through ctypes). Nothing of the system
// arms it; unarmed, a pause point costs one atomic read.
#include <string_view>

namespace pf {

// Where the walk of an entry named `name` reaches `moment` (one of the walk's own numbered
// moments, LockDownStage say): when a test armed this very point, tell it and wait for it.
void test_pause_point(int moment, std::string_view name);

}  // namespace pf

// Arms the hook: the next time a walk reaches `moment` of an entry named `name`, it writes one
// byte to `signal_fd` and waits for one byte on `resume_fd`; once only. A null `name` takes back a
// pause that has not happened.
extern "C" __attribute__((visibility("default"))) void pf_test_pause(const char* name, int moment, int signal_fd,
                                                                     int resume_fd);
