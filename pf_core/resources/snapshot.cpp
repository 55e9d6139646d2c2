// The permission snapshot: owner, group and mode of every entry of a site folder, recorded
// before anything changes so that un-isolating can put them back. A mount point below the site
// folder is not the site's: it is left out, with what lies below it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "system/errors.h"
#include "system/gzip_stream.h"
#include "system/tree_walk.h"
#include "system/unique_fd.h"
#include "binding/text_arg.h"
#include "system/utf8.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

// One line per entry, byte for byte what find -printf "%m\t%U\t%G\t%p\n" prints for it.
class SnapshotLines : public TreeVisitor {
public:
    explicit SnapshotLines(GzipWriter& out) : out_(out) {}

    void visit(const TreeEntry& e) override {
        // A line end inside a path would break the line format.
        if (e.path.find_first_of("\n\r") != std::string_view::npos) return;
        char head[48];
        int n = std::snprintf(head, sizeof head, "%o\t%u\t%u\t", unsigned(e.st.st_mode & 07777),
                              unsigned(e.st.st_uid), unsigned(e.st.st_gid));
        line_.assign(head, size_t(n));
        line_.append(e.path);
        line_ += '\n';
        out_.write(line_);
    }

    // A record with holes could never give back the owners of what it missed.
    void unreadable(std::string_view path, int err) override {
        throw RuntimeError("Could not read " + utf8_escaped(path) + " for the permission snapshot: " +
                           std::strerror(err));
    }

private:
    GzipWriter& out_;
    std::string line_;
};

void write_snapshot(const std::string& snap, const std::string& path) {
    UniqueFd fd(open(snap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw_errno("open", snap);
    try {
        GzipWriter gz(fd.get(), 9, snap);
        SnapshotLines lines(gz);
        walk_tree(path, lines);
        gz.finish();
        if (close(fd.release()) != 0) throw_errno("close", snap);
    } catch (...) {
        // Whatever stopped it (a full disk, an unreadable folder), a partial record never stays.
        unlink(snap.c_str());
        throw;
    }
    if (chmod(snap.c_str(), 0600) != 0) throw_errno("chmod", snap);
}

void snapshot_perms(py::handle site_id, const Text& path) {
    const std::string snap = self.attr("snap_path")(site_id).cast<std::string>();
    py::gil_scoped_release unlocked;
    write_snapshot(snap, path);
}

}  // namespace

void register_snapshot(py::module_& m) {
    m.def("snapshot_perms", &snapshot_perms, "Record owner, group and mode of every entry of a site folder.",
          py::arg("site_id"), py::arg("path"));
}

}  // namespace pf::core
