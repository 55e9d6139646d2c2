#pragma once
// Removing a folder with everything in it, for root, inside a folder that another user's
// processes write to, walked as walk_tree walks: no symbolic link is followed (a link is removed,
// never its target), no step goes onto another file system or into a mount point, and every step
// goes through the descriptor of the folder above, so a folder swapped for a link meanwhile leads
// nowhere.
#include <string>

namespace pf {

// Remove `path` and what it holds as far as possible; every error is ignored (a missing folder,
// a mount point, an entry that cannot be removed). A `path` that is not a folder (a symbolic
// link to one included) is left alone. Any depth is removed with a bounded number of open
// descriptors.
void remove_tree(const std::string& path);

}  // namespace pf
