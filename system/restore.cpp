// The restore: puts back the owners and modes the permission snapshot recorded, then hands
// every entry the site user still owns to the web server's user and group. Both passes run on
// every core: the snapshot is read here and its lines go to the workers in batches; the second
// pass is a walk spread over the workers.
#include "system/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "system/beneath.h"
#include "system/errors.h"
#include "system/gzip_stream.h"
#include "system/path_set.h"
#include "system/pinned_entry.h"
#include "system/tree_walk.h"
#include "system/utf8.h"
#include "system/walk_failures.h"
#include "system/work_queue.h"

namespace pf {
namespace {

// What an entry made while isolated keeps when the web server takes it over: the site user's
// private files stay private (0600 stays 0600, a 0700 folder 0700), the web server as owner
// reads and writes them, and no execute, set-ID or sticky bit comes along for a file.
mode_t handed_back_mode(mode_t mode) {
    return S_ISDIR(mode) ? (mode & 0755) | 0700 : (mode & 0644) | 0600;
}

// Lines that go to a worker at once: enough to keep the queue quiet, and paths in walk order
// that the worker's cursor mostly reaches from the folders it holds already.
constexpr size_t kBatchLines = 512;
constexpr size_t kBatchBytes = 256 * 1024;

struct BatchLine {
    size_t at;  // where the line begins in the batch's text
    size_t len;
    size_t tab[3];
    LineNumbers numbers;
    bool folder_shown;
};

struct LineBatch {
    std::string text;
    std::vector<BatchLine> lines;

    bool full() const { return lines.size() >= kBatchLines || text.size() >= kBatchBytes; }
    void add(const SnapshotLine& line, const LineNumbers& numbers, bool folder_shown) {
        lines.push_back({text.size(), line.text.size(), {line.tab[0], line.tab[1], line.tab[2]}, numbers, folder_shown});
        text.append(line.text);
    }
    void apply(LineApplier& applier) const {
        for (const BatchLine& b : lines) {
            SnapshotLine line{std::string_view(text).substr(b.at, b.len), {b.tab[0], b.tab[1], b.tab[2]}};
            applier.apply(line, b.folder_shown, &b.numbers);
        }
    }
};

class Restore {
public:
    Restore(std::string path, std::string recorded, const RestoreIds& ids, const ReadInt& read_int)
        : path_(std::move(path)), recorded_(std::move(recorded)), ids_(ids), read_int_(read_int),
          workers_(plan_workers()) {}

    // Every line of the snapshot. The lines are read here, in order; a line waits for the next
    // one, which tells whether it recorded a folder. Lines whose numbers are plain go to the
    // workers; any other line is applied here once every line before it has been, since only
    // this thread may call `read_int` for them (and raise its error).
    void apply_snapshot(const std::string& snap) {
        // When it cannot be opened, each line below it meets that error.
        const int opened = open_no_follow(path_, O_PATH | O_DIRECTORY, top_);
        const int top = opened < 0 ? opened : top_.get();
        GzipLineReader reader(snap);
        const size_t appliers = workers_.workers - 1;
        WorkQueue<LineBatch> queue(2 * appliers);
        run_workers(
            appliers + 1,
            [&](size_t i) {
                LineApplier applier(path_, recorded_, top, ids_, kept_folders(), read_int_, put_back_);
                if (i == 0) return read_lines(reader, queue, applier);
                LineBatch batch;
                while (queue.pop(batch)) {
                    ItemDone<LineBatch> done(queue);
                    batch.apply(applier);
                }
            },
            [&] { queue.abort(); });
    }

    // Entries the site user owns now go to the web server. A listed entry or a link keeps its
    // mode; one made while isolated never ends wider than the site user left it.
    void hand_back() {
        struct HandBack : TreeVisitor {
            Restore& r;
            PathSet::Cursor known_at;
            explicit HandBack(Restore& restore) : r(restore) {}
            void visit(const TreeEntry& e) override {
                const uid_t site = *r.ids_.site_uid;
                if (e.st.st_uid != site) return;
                PinnedEntry pin;
                if (int rc = pin.pin(e); rc < 0) return r.handed_back_.note(e.path, rc);
                if (pin.st().st_uid != site) return;
                const bool keeps_mode = S_ISLNK(pin.st().st_mode) || r.known_.contains(e.path, known_at);
                const int rc = keeps_mode ? pin.set_owner(*r.ids_.web_uid, *r.ids_.web_gid) : hand_back_new(pin);
                if (rc < 0) r.handed_back_.note(e.path, rc);
            }
            void unreadable(std::string_view path, int err) override { r.handed_back_.note(path, err); }
            // Narrowed while the site user still owns it, so no set-ID bit ever stands on an entry
            // of the web server's. Set again after the owner change: until then the site user
            // could still have changed it. 0 or -errno.
            int hand_back_new(PinnedEntry& pin) {
                const mode_t mode = handed_back_mode(pin.st().st_mode);
                if ((pin.st().st_mode & 07777) != mode)
                    if (int rc = pin.set_mode(mode); rc < 0) return rc;
                if (int rc = pin.set_owner(*r.ids_.web_uid, *r.ids_.web_gid); rc < 0) return rc;
                // A status that cannot be read again shows no change to set right.
                if (pin.refresh() < 0 || (pin.st().st_mode & 07777) == mode) return 0;
                return pin.set_mode(mode);
            }
        };
        std::vector<std::unique_ptr<HandBack>> visitors;
        std::vector<TreeVisitor*> each;
        for (size_t i = 0; i < workers_.workers; ++i) {
            visitors.push_back(std::make_unique<HandBack>(*this));
            each.push_back(visitors.back().get());
        }
        walk_tree_parallel(path_, each, kept_folders());
    }

    // Nothing when every entry was put back and handed back; the hand-back's sentence when only
    // that failed. What the snapshot recorded and could not be put back is raised.
    std::optional<std::string> outcome() const {
        std::optional<std::string> unhanded;
        if (handed_back_.count() > 0)
            unhanded = handed_back_.summary("the restore could not hand back",
                                            "of " + utf8_escaped(path_) + " to the web server");
        if (put_back_.count() == 0) return unhanded;
        std::string text = put_back_.summary("the restore could not put back",
                                             "recorded in the permission snapshot of " + utf8_escaped(path_));
        if (unhanded) text += "; " + *unhanded;
        throw RuntimeError(text);
    }

private:
    size_t kept_folders() const { return std::min<size_t>(workers_.fds_each / 2, 128); }

    void read_lines(GzipLineReader& reader, WorkQueue<LineBatch>& queue, LineApplier& own) {
        LineBatch batch;
        std::string text, pending_text;
        SnapshotLine line{}, pending{};
        bool has_pending = false;
        // Puts `pending` on its way, now that the line after it (if any) is known.
        auto emit = [&](const SnapshotLine* next) {
            if (!has_pending) return;
            std::string rel;
            const bool folder_shown = next && relative_to(pending.path(), next->path(), rel) && !rel.empty();
            if (auto numbers = plain_numbers(pending)) {
                batch.add(pending, *numbers, folder_shown);
                if (batch.full()) dispatch(batch, queue, own);
                return;
            }
            dispatch(batch, queue, own);
            drain(queue, own);
            own.apply(pending, folder_shown, nullptr);
        };
        try {
            while (!queue.aborted() && reader.next(text)) {
                line.text = text;
                if (!line.split()) continue;
                know(line.path());
                emit(&line);
                std::swap(text, pending_text);
                pending = SnapshotLine{pending_text, {line.tab[0], line.tab[1], line.tab[2]}};
                has_pending = true;
            }
        } catch (...) {
            // The lines read before the damage count.
            if (queue.aborted()) throw;
            emit(nullptr);
            dispatch(batch, queue, own);
            drain(queue, own);
            throw;
        }
        if (queue.aborted()) return;  // a worker failed: its error is the one raised
        emit(nullptr);
        dispatch(batch, queue, own);
        drain(queue, own);
        queue.close();
    }

    // The hand-back walks `path_`: a path the snapshot recorded below another name of the folder
    // is known by its name there.
    void know(std::string_view recorded_path) {
        if (recorded_ == path_) return known_.add(recorded_path);
        std::string rel;
        if (!relative_to(recorded_, recorded_path, rel)) return;
        known_.add(rel.empty() ? path_ : path_below(path_, rel));
    }

    // Queues the batch, or applies it here when the workers have enough waiting.
    static void dispatch(LineBatch& batch, WorkQueue<LineBatch>& queue, LineApplier& own) {
        if (batch.lines.empty()) return;
        if (!queue.try_push(batch)) batch.apply(own);
        batch = LineBatch();
    }

    // Until every queued line has been applied, helping with what still waits.
    static void drain(WorkQueue<LineBatch>& queue, LineApplier& own) {
        LineBatch batch;
        while (queue.try_pop(batch)) {
            ItemDone<LineBatch> done(queue);
            batch.apply(own);
        }
        queue.wait_idle();
    }

    std::string path_;
    std::string recorded_;  // the folder's name in the snapshot's paths
    RestoreIds ids_;
    const ReadInt& read_int_;
    const WorkerPlan workers_;
    UniqueFd top_;
    PathSet known_;
    WalkFailures put_back_;    // entries of the snapshot's lines
    WalkFailures handed_back_;  // entries the site user still owned
};

}  // namespace

std::optional<std::string> restore_tree(const std::string& path, const std::string& recorded,
                                        const std::string& snapshot, const RestoreIds& ids, const ReadInt& read_int) {
    Restore restore(path, recorded, ids, read_int);
    struct stat st;
    if (stat(snapshot.c_str(), &st) == 0) restore.apply_snapshot(snapshot);
    if (ids.site_uid && ids.web_uid && ids.web_gid && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        restore.hand_back();
    return restore.outcome();
}

}  // namespace pf
