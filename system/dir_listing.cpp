#include "system/dir_listing.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace pf {
namespace {

// As much as one getdents64 call fills: a few hundred entries of usual names. A walk holds one
// per open folder, so its deepest trees cost at most its open folders times this.
constexpr size_t kBufferSize = 16384;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

std::unique_ptr<char[]> ListingBuffers::take() {
    if (spare_.empty()) return std::unique_ptr<char[]>(new char[kBufferSize]);
    std::unique_ptr<char[]> buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
}

void ListingBuffers::give(std::unique_ptr<char[]> buf) {
    if (buf) spare_.push_back(std::move(buf));
}

const char* DirListing::next(int fd, ListingBuffers& buffers) {
    for (;;) {
        if (pos_ == end_) {
            if (ended_) return nullptr;
            if (!buf_) buf_ = buffers.take();
            ssize_t n = getdents64(fd, buf_.get(), kBufferSize);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                err_ = n < 0 ? -errno : 0;
                ended_ = true;
                buffers.give(std::move(buf_));
                return nullptr;
            }
            pos_ = 0;
            end_ = size_t(n);
        }
        const auto* d = reinterpret_cast<const dirent64*>(buf_.get() + pos_);
        pos_ += d->d_reclen;
        const off_t at = offset_;
        offset_ = d->d_off;
        if (is_dot_or_dot_dot(d->d_name)) continue;
        at_ = at;
        return d->d_name;
    }
}

void DirListing::pause(ListingBuffers& buffers) {
    buffers.give(std::move(buf_));
    pos_ = end_ = 0;
}

int DirListing::restart_at(int fd, off_t offset) {
    pos_ = end_ = 0;
    ended_ = false;
    err_ = 0;
    offset_ = offset;
    return lseek(fd, offset, SEEK_SET) < 0 ? -errno : 0;
}

// Offsets are the file system's own cookies, valid in a folder opened again. But where they
// count entries (ramfs, tmpfs before Linux 6.6), each entry removed before the one read last
// moves it on by one: so what lies at its offset is checked, and where that is another entry,
// the name is looked for from the start.
int DirListing::resume(int fd, std::string_view name, ListingBuffers& buffers) {
    const off_t at = at_, after = offset_;
    if (int err = restart_at(fd, at)) return err;
    const char* first = next(fd, buffers);
    if (first && name == first) return 0;
    if (err_ != 0) return err_;
    if (int err = restart_at(fd, 0)) return err;
    while (const char* met = next(fd, buffers)) {
        if (name == met) return 0;
    }
    if (err_ != 0) return err_;
    // Gone from the folder meanwhile: on from where it stood.
    return restart_at(fd, after);
}

}  // namespace pf
