#pragma once
// Removing a folder with everything in it, or one user's entries in it, for root, inside a folder
// that another user's processes write to, walked as walk_tree walks: no symbolic link is followed
// (a link is removed, never its target), no step goes onto another file system or into a mount
// point, and every step goes through the descriptor of the folder above, so a folder swapped for
// a link meanwhile leads nowhere.
#include <sys/types.h>

#include <optional>
#include <string>

namespace pf {

// Remove `path` and what it holds as far as possible; every error is ignored (a missing folder,
// a mount point, an entry that cannot be removed). A `path` that is not a folder (a symbolic
// link to one included) is left alone. Any depth is removed with a bounded number of open
// descriptors.
//
// With `owner`, only that uid's entries below `path` go, and `path` itself stays whoever owns it
// (a shared folder such as /tmp): anything but a folder as the walk meets it, a folder of the
// uid's after what it holds, by rmdir, which leaves it where another user's entries remain.
// Folders of others are walked through too, since the user may have written into them.
void remove_tree(const std::string& path, std::optional<uid_t> owner = std::nullopt);

}  // namespace pf
