#pragma once
// A folder's entries read as a walk meets them, one buffer of getdents64 records at a time, so a
// walk's memory stays the same however many entries a folder holds. A walk that closed the
// folder meanwhile (it keeps only so many open) reads on from the entry it stood at.
#include <sys/types.h>

#include <memory>
#include <string_view>
#include <vector>

namespace pf {

// The buffers of one walk's listings: one for each folder it holds open, kept for the next.
class ListingBuffers {
public:
    std::unique_ptr<char[]> take();
    void give(std::unique_ptr<char[]> buf);

private:
    std::vector<std::unique_ptr<char[]>> spare_;
};

class DirListing {
public:
    // The next name in the open folder `fd`, "." and ".." left out; nullptr at the end of the
    // listing or when reading failed (error() then says why: -errno). The name stays valid until the
    // next call or pause().
    const char* next(int fd, ListingBuffers& buffers);
    [[nodiscard]] int error() const { return err_; }

    // The descriptor is about to close: the buffer goes back, what it still held is read again
    // after resume().
    void pause(ListingBuffers& buffers);

    // Read on in `fd`, the same folder opened again, after `name`, the last name next() gave.
    // 0, or -errno of what stopped it.
    [[nodiscard]] int resume(int fd, std::string_view name, ListingBuffers& buffers);

private:
    [[nodiscard]] int restart_at(int fd, off_t offset);

    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    off_t offset_ = 0;  // the directory offset after the last record read
    off_t at_ = 0;      // the offset the last name given was read from
    bool ended_ = false;
    int err_ = 0;
};

}  // namespace pf
