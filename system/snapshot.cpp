#include "system/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "system/errors.h"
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
                           std::strerror(err));
    }

private:
    GzipWriter& out_;
    std::string line_;
};

}  // namespace

void write_snapshot(const std::string& snap, const std::string& path) {
    UniqueFd fd(open(snap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw_errno("open", snap);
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
    if (chmod(snap.c_str(), 0600) != 0) throw_errno("chmod", snap);
}

}  // namespace pf
