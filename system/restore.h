#pragma once
// The restore of a site folder's owners and modes, in plain C++: the binding file
// (pf_core/resources/restore.cpp) looks up the ids and the snapshot's path and releases the interpreter
// lock around it.
#include <optional>
#include <string>

#include "system/restore_line.h"

namespace pf {

// Puts back the owners and modes the snapshot at `snapshot` recorded for the entries below
// `path` (when that file exists; an empty `snapshot` names none), then, when every id is known and `path` is a folder, hands
// each entry the site user still owns to the web server's user and group; one the snapshot does
// not list never ends more open than the site user left it. The snapshot's paths begin with
// `recorded`, the folder's name when it was taken (`path` unless it was renamed since). Every
// line before a bad or damaged one is applied first; its error ends the restore.
// Otherwise both passes run whole. Entries recorded in the snapshot that could not be reached or
// changed are a RuntimeError, which also tells the hand-back's failures; when only the hand-back
// failed, its sentence is returned; nothing when every entry is as wanted. An entry gone
// meanwhile, a link or mount point not followed, or one left alone because it changed under the
// restore is no failure.
std::optional<std::string> restore_tree(const std::string& path, const std::string& recorded,
                                        const std::string& snapshot, const RestoreIds& ids, const ReadInt& read_int);

}  // namespace pf
