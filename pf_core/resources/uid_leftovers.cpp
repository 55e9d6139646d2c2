// What a site user left behind where it outlives the user. cron finds a crontab by the user's
// name, which comes back with the next site user of the website; a site uid comes back only when
// the kept highest id was lost (and a site user of an older install had a system uid that useradd
// hands out again), and the next holder would inherit a set-user-ID program left in /tmp.
// Un-isolating removes them before the user goes, and isolating again for a new site user right
// after it is made.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "binding/interp.h"
#include "system/tree_walk.h"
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

bool on_path(const char* program) {
    return !stdlib::shutil.attr("which")(program).is_none();
}

// The user's crontab and at jobs, where cron and at are installed. atq, run as root, lists every
// user's jobs: the job number first, the user last.
void remove_jobs_of(py::handle user) {
    using pf_common::Check;
    if (on_path("crontab")) pf_common::run({"crontab", "-u", user, "-r"}, Check::No);
    if (!on_path("atq") || !on_path("atrm")) return;
    const std::string name = py_str(user);
    pf_common::Argv atrm{"atrm"};
    bool any = false;
    for (const std::string& line : splitlines(pf_common::run({"atq"}, Check::No).output(), false)) {
        const size_t first_end = line.find_first_of(" \t"), last_start = line.find_last_of(" \t");
        if (first_end == std::string::npos || line.compare(last_start + 1, std::string::npos, name) != 0) continue;
        atrm << line.substr(0, first_end);
        any = true;
    }
    if (any) pf_common::run(atrm, Check::No);
}

// `_remove_leftovers`(`user`): nothing when the user does not exist.
void remove_leftovers(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    const uid_t id = *uid;
    {
        py::gil_scoped_release unlocked;
        remove_files_of(id);
    }
    remove_jobs_of(user);
}

}  // namespace

void register_uid_leftovers(py::module_& m) {
    m.def("_remove_leftovers", &remove_leftovers,
          "Remove what the user owns in /tmp, /var/tmp and /dev/shm (no link followed), its crontab and its at "
          "jobs.",
          py::arg("user"));
}

}  // namespace pf::core
