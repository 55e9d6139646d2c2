#pragma once
// The permission snapshot: owner, group and mode of every entry of a site folder, recorded
// before anything changes so that un-isolating can put them back. A mount point below the site
// folder is not the site's: it is left out, with what lies below it.
#include <string>

namespace pf {

// Record every entry of `path` into the gzip file `snap`, one line each, byte for byte what
// find -printf "%m\t%U\t%G\t%p\n" prints (a path holding a line end is left out: it would break
// the line format); `snap` is replaced by a new file, 0600 from the start. An entry that cannot be
// read throws RuntimeError, since a record with holes could never give back the owners of what it
// missed; whatever stops the record, no partial file stays.
void write_snapshot(const std::string& snap, const std::string& path);

}  // namespace pf
