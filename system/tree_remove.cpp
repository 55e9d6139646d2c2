#include "system/tree_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "system/tree_walk.h"

namespace pf {
namespace {

// The walk empties each folder before it leaves it; the walker's bounds keep it off other file
// systems and mount points, and its ".." checks keep any depth within a few descriptors.
class Removal : public TreeVisitor {
public:
    void visit(const TreeEntry& e) override {
        if (e.dir_fd < 0) {
            top_is_folder = S_ISDIR(e.st.st_mode) && e.self_fd >= 0 && !e.self_is_path_fd;
            return;
        }
        if (!S_ISDIR(e.st.st_mode)) unlinkat(e.dir_fd, e.name, 0);
    }

    void left(int dir_fd, const char* name, const struct stat&) override {
        unlinkat(dir_fd, name, AT_REMOVEDIR);
    }

    bool top_is_folder = false;
};

}  // namespace

void remove_tree(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    Removal removal;
    walk_tree(path, removal);
    if (removal.top_is_folder) rmdir(path.c_str());
}

}  // namespace pf
