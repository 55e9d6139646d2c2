#include "system/gzip_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "system/cores.h"
#include "system/errors.h"
#include "system/file_io.h"
#include "system/utf8.h"

namespace pf {
namespace {

constexpr size_t kChunk = 65536;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip header and trailer
constexpr size_t kBlock = 256 * 1024;  // input per deflate job
constexpr size_t kWindow = 32768;      // deflate's reach back: the dictionary of the next block

unsigned worker_limit() {
    return unsigned(std::min<size_t>(count_cores(), 16));
}

}  // namespace

struct GzipWriter::Block {
    std::string in, dict, out;
    size_t size = 0;
    bool last = false;
    bool done = false;
    int zlib_rc = Z_OK;
    unsigned long crc = 0;
};

// Deflate workers, started one per submitted block up to the limit.
struct GzipWriter::Pool {
    Pool(int level, unsigned limit) : level(level), limit(limit) {}
    ~Pool() {
        {
            std::lock_guard<std::mutex> hold(mu);
            stopping = true;
        }
        work_cv.notify_all();
        for (auto& t : threads) t.join();
    }

    void add(const std::shared_ptr<Block>& b, const std::string& path) {
        {
            std::lock_guard<std::mutex> hold(mu);
            todo.push_back(b);
            order.push_back(b);
        }
        if (threads.size() < limit) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                if (threads.empty()) throw SysError(e.code().value(), "pthread_create", path);
            }
        }
        work_cv.notify_one();
    }

    void work() {
        z_stream zs{};
        const bool ready = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            std::shared_ptr<Block> b;
            {
                std::unique_lock<std::mutex> hold(mu);
                work_cv.wait(hold, [&] { return stopping || !todo.empty(); });
                if (stopping) break;
                b = todo.front();
                todo.pop_front();
            }
            if (ready) deflate_block(zs, *b);
            else b->zlib_rc = Z_MEM_ERROR;
            {
                std::lock_guard<std::mutex> hold(mu);
                b->done = true;
            }
            done_cv.notify_all();
        }
        if (ready) deflateEnd(&zs);
    }

    // Raw deflate of one block, primed with the data before it; every block but the last
    // ends with a sync flush so the next one starts on a byte boundary.
    static void deflate_block(z_stream& zs, Block& b) {
        deflateReset(&zs);
        if (!b.dict.empty())
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(b.dict.data()), uInt(b.dict.size()));
        b.crc = crc32(0L, reinterpret_cast<const Bytef*>(b.in.data()), uInt(b.in.size()));
        zs.next_in = reinterpret_cast<Bytef*>(b.in.data());
        zs.avail_in = uInt(b.in.size());
        b.out.resize(deflateBound(&zs, b.in.size()) + 64);
        size_t used = 0;
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(&b.out[used]);
            zs.avail_out = uInt(b.out.size() - used);
            int rc = deflate(&zs, b.last ? Z_FINISH : Z_SYNC_FLUSH);
            used = b.out.size() - zs.avail_out;
            if (rc == Z_STREAM_ERROR) {
                b.zlib_rc = rc;
                break;
            }
            if (b.last ? rc == Z_STREAM_END : zs.avail_out != 0) break;
            b.out.resize(b.out.size() * 2);
        }
        b.out.resize(used);
        std::string().swap(b.in);
        std::string().swap(b.dict);
    }

    const int level;
    const unsigned limit;
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<std::shared_ptr<Block>> todo;   // waiting for a worker
    std::deque<std::shared_ptr<Block>> order;  // not yet written out, in stream order
    std::vector<std::thread> threads;          // touched by the owner's thread only
    bool stopping = false;
};

GzipWriter::GzipWriter(int fd, int level, std::string path)
    : fd_(fd), path_(std::move(path)), pool_(std::make_unique<Pool>(level, worker_limit())),
      crc_(crc32(0L, Z_NULL, 0)) {
    // The header zlib itself writes: no name, no time, "extra flags" by level, Unix.
    const char xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
    write_all(fd_, std::string_view(header, sizeof header), path_);
    in_.reserve(kBlock);
}

GzipWriter::~GzipWriter() = default;

void GzipWriter::write(std::string_view data) {
    in_.append(data);
    if (in_.size() >= kBlock) submit(false);
}

void GzipWriter::finish() {
    submit(true);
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
    pool_->add(b, path_);
    drain(false);
}

void GzipWriter::drain(bool all) {
    Pool& p = *pool_;
    // Two blocks per worker in flight at most, so memory stays the same whatever the size.
    const size_t in_flight = all ? 0 : 2 * size_t(p.limit);
    for (;;) {
        std::shared_ptr<Block> b;
        {
            std::unique_lock<std::mutex> hold(p.mu);
            if (p.order.empty()) return;
            if (!p.order.front()->done) {
                if (p.order.size() <= in_flight) return;
                p.done_cv.wait(hold, [&] { return p.order.front()->done; });
            }
            b = p.order.front();
            p.order.pop_front();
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
