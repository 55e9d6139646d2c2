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
    explicit Removal(std::optional<uid_t> owner) : owner_(owner) {}

    void visit(const TreeEntry& e) override {
        if (e.dir_fd < 0) {
            top_is_folder = S_ISDIR(e.st.st_mode) && e.self_fd >= 0 && !e.self_is_path_fd;
            return;
        }
        if (!S_ISDIR(e.st.st_mode) && goes(e.st)) unlinkat(e.dir_fd, e.name, 0);
    }

    void left(int dir_fd, const char* name, const struct stat& st) override {
        if (goes(st)) unlinkat(dir_fd, name, AT_REMOVEDIR);
    }

    bool top_is_folder = false;

private:
    bool goes(const struct stat& st) const { return !owner_ || st.st_uid == *owner_; }

    std::optional<uid_t> owner_;
};

}  // namespace

void remove_tree(const std::string& path, std::optional<uid_t> owner) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    Removal removal(owner);
    walk_tree(path, removal);
    if (removal.top_is_folder && !owner) rmdir(path.c_str());
}

}  // namespace pf
