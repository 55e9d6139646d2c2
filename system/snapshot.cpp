#include "system/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/gzip_stream.h"
#include "system/tree_walk.h"
#include "system/unique_fd.h"
#include "system/utf8.h"

namespace pf {
namespace {

class SnapshotLines : public TreeVisitor {
public:
    explicit SnapshotLines(GzipWriter& out) : out_(out) {}

    void visit(const TreeEntry& e) override {
        if (e.path.find_first_of("\n\r") != std::string_view::npos) return;
        char head[48];
        int n = std::snprintf(head, sizeof head, "%o\t%u\t%u\t", unsigned(e.st.st_mode & 07777),
                              unsigned(e.st.st_uid), unsigned(e.st.st_gid));
        line_.assign(head, size_t(n));
        line_.append(e.path);
        line_ += '\n';
        out_.write(line_);
    }

    void unreadable(std::string_view path, int err) override {
        throw RuntimeError("Could not read " + utf8_escaped(path) + " for the permission snapshot: " +
                           std::strerror(-err));
    }

private:
    GzipWriter& out_;
    std::string line_;
};

}  // namespace

void write_snapshot(const std::string& snap, const std::string& path) {
    // A new file, 0600 from its first moment: an older one emptied in place would keep its mode
    // for a while, and whoever held it open would read the new record.
    if (snap.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    if (unlink(snap.c_str()) != 0 && errno != ENOENT) throw_errno("unlink", snap);
    UniqueFd fd = open_with_mode(snap, O_WRONLY | O_EXCL, 0600);
    try {
        GzipWriter gz(fd.get(), 9, snap);
        SnapshotLines lines(gz);
        // The walk stays on this thread, in find's order; the workers deflate.
        gz.run([&] { walk_tree(path, lines); });
        if (close(fd.release()) != 0) throw_errno("close", snap);
    } catch (...) {
        // Whatever stopped it (a full disk, an unreadable folder), a partial record never stays.
        unlink(snap.c_str());
        throw;
    }
}

}  // namespace pf
