#include "system/walk_failures.h"

#include <cerrno>
#include <cstring>

#include "system/utf8.h"

namespace pf {
namespace {

// ENOENT, ENOTDIR and ELOOP: gone, or another kind (a link) in its place; ESTALE: a name or a
// folder that now leads elsewhere; EXDEV: a mount point, or ".." in a recorded path.
bool changed_under_the_walk(int err) {
    return err == -ENOENT || err == -ENOTDIR || err == -ELOOP || err == -ESTALE || err == -EXDEV;
}

}  // namespace

void WalkFailures::note(std::string_view path, int err) {
    if (changed_under_the_walk(err)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (count_++ == 0) {
        first_path_ = std::string(path);
        first_err_ = err;
    }
}

std::string WalkFailures::summary(std::string_view doing, std::string_view of_what) const {
    std::string text(doing);
    text += ' ';
    text += std::to_string(count_);
    text += " entries ";
    text += of_what;
    text += "; the first: ";
    text += utf8_escaped(first_path_);
    text += " (";
    text += std::strerror(-first_err_);
    text += ')';
    return text;
}

}  // namespace pf
