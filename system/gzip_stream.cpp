#include "system/gzip_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/utf8.h"
#include "system/work_queue.h"

namespace pf {
namespace {

constexpr size_t kChunk = 65536;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip header and trailer
constexpr size_t kBlock = 256 * 1024;  // input per deflate job
constexpr size_t kWindow = 32768;      // deflate's reach back: the dictionary of the next block

// A thread's deflate stream, made when it first deflates a block.
class Deflater {
public:
    explicit Deflater(int level) : level_(level) {}
    ~Deflater() {
        if (ready_) deflateEnd(&zs_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Raw deflate of one block, primed with the data before it; every block but the last
    // ends with a sync flush so the next one starts on a byte boundary.
    template <class Block>
    void deflate_block(Block& b) {
        if (!ready_ && !(ready_ = deflateInit2(&zs_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK)) {
            b.zlib_rc = Z_MEM_ERROR;
            return;
        }
        deflateReset(&zs_);
        if (!b.dict.empty())
            deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(b.dict.data()), uInt(b.dict.size()));
        b.crc = crc32(0L, reinterpret_cast<const Bytef*>(b.in.data()), uInt(b.in.size()));
        zs_.next_in = reinterpret_cast<Bytef*>(b.in.data());
        zs_.avail_in = uInt(b.in.size());
        b.out.resize(deflateBound(&zs_, b.in.size()) + 64);
        size_t used = 0;
        for (;;) {
            zs_.next_out = reinterpret_cast<Bytef*>(&b.out[used]);
            zs_.avail_out = uInt(b.out.size() - used);
            int rc = deflate(&zs_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
            used = b.out.size() - zs_.avail_out;
            if (rc == Z_STREAM_ERROR) {
                b.zlib_rc = rc;
                break;
            }
            if (b.last ? rc == Z_STREAM_END : zs_.avail_out != 0) break;
            b.out.resize(b.out.size() * 2);
        }
        b.out.resize(used);
        std::string().swap(b.in);
        std::string().swap(b.dict);
    }

private:
    const int level_;
    z_stream zs_{};
    bool ready_ = false;
};

// The caller's wait for a block ended because a worker failed; its error is the one thrown.
struct Stopped {};

}  // namespace

struct GzipWriter::Block {
    std::string in, dict, out;
    size_t size = 0;
    bool last = false;
    bool done = false;
    int zlib_rc = Z_OK;
    unsigned long crc = 0;
};

// The blocks between the caller and the workers.
struct GzipWriter::Blocks {
    Blocks(int level, size_t workers) : own(level), in_flight(2 * workers) {}

    void add(std::shared_ptr<Block> b) {
        {
            std::lock_guard<std::mutex> hold(mu);
            order.push_back(b);
            todo.push_back(std::move(b));
        }
        work_cv.notify_one();
    }

    // A worker: deflates blocks until the last one has been taken, or the run has failed.
    void serve(int level) {
        Deflater mine(level);
        for (;;) {
            std::shared_ptr<Block> b;
            {
                std::unique_lock<std::mutex> hold(mu);
                work_cv.wait(hold, [&] { return stopped || closed || !todo.empty(); });
                if (stopped || todo.empty()) return;
                b = take();
            }
            deflate(mine, *b);
        }
    }

    // No block will be added any more.
    void close() {
        {
            std::lock_guard<std::mutex> hold(mu);
            closed = true;
        }
        work_cv.notify_all();
    }

    // The run has failed: everyone stops waiting.
    void stop() {
        {
            std::lock_guard<std::mutex> hold(mu);
            stopped = true;
        }
        work_cv.notify_all();
        done_cv.notify_all();
    }

    // The oldest block not yet started (the lock held).
    std::shared_ptr<Block> take() {
        std::shared_ptr<Block> b = std::move(todo.front());
        todo.pop_front();
        return b;
    }

    void deflate(Deflater& d, Block& b) {
        d.deflate_block(b);
        {
            std::lock_guard<std::mutex> hold(mu);
            b.done = true;
        }
        done_cv.notify_all();
    }

    Deflater own;  // the caller's, for the blocks it deflates itself
    const size_t in_flight;  // blocks not written out before the caller waits: memory stays bounded
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<std::shared_ptr<Block>> todo;   // waiting for a deflater
    std::deque<std::shared_ptr<Block>> order;  // not yet written out, in stream order
    bool closed = false;
    bool stopped = false;
};

GzipWriter::GzipWriter(int fd, int level, std::string path)
    : fd_(fd), level_(level), path_(std::move(path)), crc_(crc32(0L, Z_NULL, 0)) {}

GzipWriter::~GzipWriter() = default;

void GzipWriter::run(const std::function<void()>& produce) {
    const size_t workers = plan_workers().workers;
    blocks_ = std::make_unique<Blocks>(level_, workers);
    // The header zlib itself writes: no name, no time, "extra flags" by level, Unix.
    const char xfl = level_ == 9 ? 2 : level_ == 1 ? 4 : 0;
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
    write_all(fd_, std::string_view(header, sizeof header), path_);
    in_.reserve(kBlock);
    const std::function<void(size_t)> body = [&](size_t i) {
        if (i != 0) return blocks_->serve(level_);
        try {
            produce();
            finish();
        } catch (const Stopped&) {
        }
    };
    const std::function<void()> stop = [&] { blocks_->stop(); };
    WorkerGroup group(workers, body, stop);
    group_ = &group;
    group.run();
    group_ = nullptr;
}

void GzipWriter::write(std::string_view data) {
    in_.append(data);
    if (in_.size() >= kBlock) submit(false);
}

void GzipWriter::finish() {
    submit(true);
    blocks_->close();
    drain(true);
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
    }
    write_all(fd_, std::string_view(reinterpret_cast<char*>(trailer), sizeof trailer), path_);
}

void GzipWriter::submit(bool last) {
    auto b = std::make_shared<Block>();
    b->in.swap(in_);
    in_.reserve(kBlock);
    b->size = b->in.size();
    b->last = last;
    b->dict = window_;
    if (b->size >= kWindow) {
        window_.assign(b->in, b->size - kWindow, kWindow);
    } else {
        window_ += b->in;
        if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
    }
    blocks_->add(std::move(b));
    // A record of one block is deflated here: no thread is worth starting for it.
    if (!last) group_->start_helpers();
    drain(false);
}

void GzipWriter::drain(bool all) {
    Blocks& q = *blocks_;
    const size_t in_flight = all ? 0 : q.in_flight;
    for (;;) {
        std::shared_ptr<Block> b;
        {
            std::unique_lock<std::mutex> hold(q.mu);
            if (q.order.empty()) return;
            if (!q.order.front()->done) {
                if (q.order.size() <= in_flight) return;
                // Rather than wait, deflate a block no worker has taken yet: with no worker at
                // all (none could be started, or all are busy elsewhere) the caller does it all.
                if (!q.todo.empty()) {
                    std::shared_ptr<Block> mine = q.take();
                    hold.unlock();
                    q.deflate(q.own, *mine);
                    continue;
                }
                q.done_cv.wait(hold, [&] { return q.stopped || q.order.front()->done; });
                if (q.stopped) throw Stopped();
            }
            b = q.order.front();
            q.order.pop_front();
        }
        if (b->zlib_rc != Z_OK)
            throw SysError(b->zlib_rc == Z_MEM_ERROR ? ENOMEM : EINVAL, "deflate", path_);
        write_all(fd_, b->out, path_);
        crc_ = crc32_combine(crc_, b->crc, z_off_t(b->size));
        size_ += b->size;
    }
}

GzipLineReader::GzipLineReader(const std::string& path) : path_(path) {
    fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) throw_errno("open", path);
    if (inflateInit2(&zs_, kGzipWindow) != Z_OK) throw SysError(ENOMEM, "inflateInit2", path);
}

GzipLineReader::~GzipLineReader() {
    inflateEnd(&zs_);
}

bool GzipLineReader::fill() {
    if (!error_.empty()) throw FormatError(error_);
    unsigned char out[kChunk];
    for (;;) {
        if (zs_.avail_in == 0 && !eof_) {
            ssize_t n = read(fd_.get(), in_, sizeof in_);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("read", path_);
            }
            if (n == 0) eof_ = true;
            zs_.next_in = in_;
            zs_.avail_in = uInt(n);
        }
        if (zs_.avail_in == 0) {
            // Between members the file may end; inside one it must not.
            if (!in_member_) return false;
            throw FormatError("The compressed file " + utf8_escaped(path_) + " ends early.");
        }
        in_member_ = true;
        zs_.next_out = out;
        zs_.avail_out = sizeof out;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        const size_t got = sizeof out - zs_.avail_out;
        out_.append(reinterpret_cast<char*>(out), got);
        if (rc == Z_STREAM_END) {
            in_member_ = false;
            inflateReset(&zs_);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error_ = "The compressed file " + utf8_escaped(path_) + " is damaged (" +
                     (zs_.msg ? zs_.msg : "zlib error " + std::to_string(rc)) + ").";
            // The whole lines decompressed before the damage are handed out first.
            if (got == 0) throw FormatError(error_);
            return true;
        }
        if (got != 0) return true;
    }
}

bool GzipLineReader::next(std::string& line) {
    for (;;) {
        if (skip_lf_ && pos_ < out_.size()) {
            if (out_[pos_] == '\n') ++pos_;
            skip_lf_ = false;
        }
        size_t end = out_.find_first_of("\r\n", pos_);
        if (end != std::string::npos) {
            line.assign(out_, pos_, end - pos_);
            skip_lf_ = out_[end] == '\r';
            pos_ = end + 1;
            return true;
        }
        out_.erase(0, pos_);
        pos_ = 0;
        if (!fill()) {
            if (out_.empty()) return false;
            line.swap(out_);
            out_.clear();
            return true;
        }
    }
}

}  // namespace pf
