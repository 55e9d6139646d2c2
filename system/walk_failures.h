#pragma once
// What a walk could not change or reach: how many entries, and the first of them with its error.
// The walk's workers share one; only a failure takes its lock, so the walk pays nothing for it
// on the way that succeeds.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace pf {

class WalkFailures {
public:
    // Counts the entry at `path` whose change or reach failed with `err` (-errno), unless the
    // error says it is no longer what the walk met: gone, no longer a folder, a link or a mount
    // point in its way, moved meanwhile. What is not there to change is no failure.
    void note(std::string_view path, int err);

    // Read once the walk has ended.
    size_t count() const { return count_; }

    // "<doing> N entries <of_what>; the first: FIRST (STRERROR)", FIRST the path as the walk
    // named it (bytes that are not UTF-8 written as \xNN).
    std::string summary(std::string_view doing, std::string_view of_what) const;

private:
    std::mutex mu_;
    size_t count_ = 0;
    std::string first_path_;
    int first_err_ = 0;
};

}  // namespace pf
