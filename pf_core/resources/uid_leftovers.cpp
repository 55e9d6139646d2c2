// What a site user left in the folders every user may write to. Site uids come back: useradd
// hands a removed site user's uid to the next one, which would inherit a set-user-ID program or a
// planted file left in /tmp. Un-isolating removes them before the user goes, and isolating again
// for a new site user's uid right after it is made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "system/beneath.h"
#include "binding/interp.h"
#include "system/tree_remove.h"
#include "system/tree_walk.h"
#include "pf_core/engine/engine.h"

namespace pf::core {
namespace {

const char* const kSharedFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

// Each entry of `uid` goes: a folder with all it holds, anything else by its name. No link is
// followed and the walk stays on the folder's file system and mount; everything goes through the
// descriptor of the folder above, so a name swapped meanwhile leads nowhere.
class Leftovers : public TreeVisitor {
public:
    explicit Leftovers(uid_t uid) : uid_(uid) {}

    void visit(const TreeEntry& e) override {
        if (e.dir_fd < 0) {
            if (e.self_fd >= 0 && !e.self_is_path_fd) top_mount_ = mount_id(e.self_fd);
            return;  // the shared folder itself stays, whoever owns it
        }
        if (e.st.st_uid != uid_) return;
        if (!S_ISDIR(e.st.st_mode)) {
            unlinkat(e.dir_fd, e.name, 0);
            return;
        }
        // A folder on another file system or mounted here is not opened or not ours to empty.
        if (e.self_fd < 0 || mount_id(e.self_fd) != top_mount_) return;
        remove_tree_at(e.dir_fd, e.name, e.self_fd);
    }

private:
    uid_t uid_;
    uint64_t top_mount_ = 0;
};

void remove_leftovers_of(uid_t uid) {
    for (const char* folder : kSharedFolders) {
        Leftovers leftovers(uid);
        walk_tree(folder, leftovers);
    }
}

// `_remove_leftovers`(`user`): nothing when the user does not exist.
void remove_leftovers(py::object user) {
    const std::optional<uid_t> uid = pf_common::uid_of(user);
    if (!uid || *uid == 0) return;
    const uid_t id = *uid;
    py::gil_scoped_release unlocked;
    remove_leftovers_of(id);
}

}  // namespace

void register_uid_leftovers(py::module_& m) {
    m.def("_remove_leftovers", &remove_leftovers,
          "Remove what the user owns in /tmp, /var/tmp and /dev/shm, no link followed.", py::arg("user"));
}

}  // namespace pf::core
