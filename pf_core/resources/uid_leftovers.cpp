// What a site user left behind where it outlives the user: its processes, and its files in the
// shared temp folders. A site uid comes back only when the kept highest id was lost (and a site
// user of an older install had a system uid that useradd hands out again), and the next holder
// would inherit a set-user-ID program left in /tmp. Un-isolating removes both before the user
// goes; isolating removes the files again for a new site user right after it is made.
#include <cerrno>
#include <string>

#include "system/errors.h"
#include "binding/interp.h"
#include "system/tree_remove.h"
#include "system/uid_processes.h"
#include "pf_core/resources/site_user.h"

namespace pf::core {
namespace {

const char* const kSharedFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

// Long enough for a killed process to finish exiting; past it the ones left are named.
constexpr int kEndProcessesSeconds = 3;

// `_remove_leftovers`(`user`): what its uid owns in the shared folders, which stay; nothing when
// the user does not exist.
void remove_leftovers(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    const uid_t id = *uid;
    py::gil_scoped_release unlocked;
    for (const char* folder : kSharedFolders) remove_tree(folder, id);
}

// `_end_processes`(`user`): every process of the user's uid, wherever it runs (cron's and at's
// control groups, a detached child), whatever it does to the others of its uid: none may outlive
// the pool and run on once the files are back with their owners. Nothing for root or a user that
// does not exist. Raises, naming how many, when some are still there at the bound.
void end_processes(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    int r;
    {
        py::gil_scoped_release unlocked;
        r = end_processes_of(*uid, kEndProcessesSeconds);
    }
    if (r < 0) throw SysError(-r, "kill");
    if (r > 0)
        throw RuntimeError(std::to_string(r) + (r == 1 ? " process of " : " processes of ") + py_str(user) +
                           (r == 1 ? " still runs" : " still run") + " after " +
                           std::to_string(kEndProcessesSeconds) + " s");
}

}  // namespace

void register_uid_leftovers(py::module_& m) {
    m.def("_remove_leftovers", &remove_leftovers,
          "Remove what the user owns in /tmp, /var/tmp and /dev/shm (no link followed).", py::arg("user"));
    m.def("_end_processes", &end_processes,
          "Kill every process of the user's uid; raise when some are still there at the bound.", py::arg("user"));
}

}  // namespace pf::core
