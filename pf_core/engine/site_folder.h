#pragma once
// Which folder is a website's. aaPanel may name the recorded folder in another spelling, or name
// it after the administrator renamed it; only another folder is a move, and only the recorded
// folder, wherever it now stands, gets the recorded owners and modes back.
#include <optional>

#include "pf_core/core.h"

namespace pf::core {

// One folder: equal once repeated "/", "." steps and trailing "/" are dropped, or both existing
// and the same folder (device and inode). Anything that is not a text is compared as it is.
bool same_folder(py::handle a, py::handle b);

// A folder's device and inode, links followed; nullopt when `path` is no folder or no path text.
std::optional<FolderId> folder_id_of(py::handle path);

// Whether `path` is the folder the record's website was isolated in, wherever it now stands: at
// the recorded path the same inode, elsewhere the same device and inode; for a record made before
// those were kept, the folder at the recorded path.
bool is_recorded_folder(const SiteRecord& rec, py::handle path);

// Keeps the record's folder ids up to date while its folder stands at the recorded path: given to
// a record made before they were kept, and the device renumbered (a reboot may). True when the
// record changed.
bool keep_folder_id(SiteRecord& rec);

// The folder aaPanel names for the website now, trailing "/" dropped; where its list is unreadable
// or no longer holds the website, the one a pass last saw it name (`moved_to`); else nullopt.
std::optional<py::object> listed_folder(const SiteRecord& rec, const SiteId& sid);

}  // namespace pf::core
