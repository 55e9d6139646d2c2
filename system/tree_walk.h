#pragma once
// One walk of a folder tree for root, as GNU find walks it with -P -xdev: folders before what
// they hold, no symbolic link followed below the top, no step onto another file system. Unlike
// find, a mount point below the top (another file system, or a folder or file bind-mounted from
// this one) is not met at all: what is mounted there belongs to someone else. Every step goes
// through the descriptor of the folder above, so a folder swapped for a link while the walk runs
// leads nowhere. A folder's entries are read as the walk meets them, never held as a whole
// listing, so memory stays the same however wide a folder is.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace pf {

// One entry as the walk meets it.
struct TreeEntry {
    int dir_fd;             // the folder that holds the entry; -1 for the top
    const char* name;       // its name in that folder; "" for the top
    const struct stat& st;  // its status, links not followed
    std::string_view path;  // as find's %p prints it: the top as given, then "/" and the names
    int self_fd;            // a descriptor of the entry itself when the walk holds one, else -1
    bool self_is_path_fd;   // self_fd is an O_PATH descriptor (a top that is not a folder)
};

class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    virtual void visit(const TreeEntry& entry) = 0;
    // A folder that could not be opened or listed whole, or an entry whose status could not be
    // read, for a reason (`err`, -errno) other than its having gone meanwhile. What lies below it
    // is not visited; the walk goes on with the rest unless this throws.
    virtual void unreadable(std::string_view path, int err) {
        (void)path;
        (void)err;
    }
    // A folder below the top whose entries have all been met, `name` in the open folder `dir_fd`
    // (reached again, checked, when the walk had closed it), with the status it was entered
    // with. Serial walks only; not for a folder given up because it moved meanwhile.
    virtual void left(int dir_fd, const char* name, const struct stat& st) {
        (void)dir_fd;
        (void)name;
        (void)st;
    }
};

// Walk `top` (opened as given, its last component not followed, as find -P does) and every
// entry below it on its file system. A top that does not exist is an empty walk.
void walk_tree(const std::string& top, TreeVisitor& visitor);

// The same walk spread over one worker per visitor, each visitor called by its own worker only.
// The calling thread walks alone at first (visitors[0]); the other workers join only when the
// tree proves larger than a small website. A folder's entries are met by one worker in the order
// the folder lists them, the folder itself first; the folders below it may go to other workers,
// each reached through the descriptor the folder was met with. Each worker holds at most `open_levels` folders open at once. A visitor
// that throws ends the walk: the other workers stop at their next entry and the error is thrown
// here.
void walk_tree_parallel(const std::string& top, const std::vector<TreeVisitor*>& visitors, size_t open_levels);

}  // namespace pf
