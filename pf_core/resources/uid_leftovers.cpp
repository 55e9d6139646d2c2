// What a site user left behind where it outlives the user: its processes, and its files in the
// shared temp folders. A site uid comes back only when the kept highest id was lost (and a site
// user of an older install had a system uid that useradd hands out again), and the next holder
// would inherit a set-user-ID program left in /tmp. Un-isolating removes both before the user
// goes; isolating removes the files again for a new site user right after it is made.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "system/errors.h"
#include "binding/interp.h"
#include "system/tree_walk.h"
#include "system/uid_processes.h"
#include "pf_core/engine/engine.h"

namespace pf::core {
namespace {

const char* const kSharedFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

// Only what `uid` owns goes: anything but a folder by its name as the walk meets it, a folder of
// its own after what it holds, by rmdir, which leaves it where another user's entries remain.
// Folders of others are walked through too, since the user may have written into them. No link
// is followed and the walk stays on the folder's file system and mount; every removal goes
// through the descriptor of the folder above, so a name swapped meanwhile leads nowhere.
class Leftovers : public TreeVisitor {
public:
    explicit Leftovers(uid_t uid) : uid_(uid) {}

    void visit(const TreeEntry& e) override {
        // The shared folder itself stays, whoever owns it.
        if (e.dir_fd >= 0 && e.st.st_uid == uid_ && !S_ISDIR(e.st.st_mode)) unlinkat(e.dir_fd, e.name, 0);
    }

    void left(int dir_fd, const char* name, const struct stat& st) override {
        if (st.st_uid == uid_) unlinkat(dir_fd, name, AT_REMOVEDIR);
    }

private:
    uid_t uid_;
};

void remove_files_of(uid_t uid) {
    for (const char* folder : kSharedFolders) {
        Leftovers leftovers(uid);
        walk_tree(folder, leftovers);
    }
}

// Long enough for a killed process to finish exiting; past it userdel says what is left.
constexpr double kEndProcessesSeconds = 3;

// `_remove_leftovers`(`user`): nothing when the user does not exist.
void remove_leftovers(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    const uid_t id = *uid;
    py::gil_scoped_release unlocked;
    remove_files_of(id);
}

// `_end_processes`(`user`): every process of the user's uid, wherever it runs (cron's and at's
// control groups, a detached child): none may outlive the pool and run on once the files are
// back with their owners. Nothing for root or a user that does not exist. Some may be left when
// the time runs out; deleting the user then fails and says which.
void end_processes(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    int r;
    {
        py::gil_scoped_release unlocked;
        r = end_processes_of(*uid, kEndProcessesSeconds);
    }
    if (r < 0 && r != -EBUSY) throw SysError(-r, "kill");
}

}  // namespace

void register_uid_leftovers(py::module_& m) {
    m.def("_remove_leftovers", &remove_leftovers,
          "Remove what the user owns in /tmp, /var/tmp and /dev/shm (no link followed).", py::arg("user"));
    m.def("_end_processes", &end_processes, "End every process of the user's uid with SIGKILL.", py::arg("user"));
}

}  // namespace pf::core
