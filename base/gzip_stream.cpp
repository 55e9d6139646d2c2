/*
 * Streams gzip data in both directions over plain descriptors. GzipWriter gathers input into
 * chunks of about 64 KiB, deflates them straight to its descriptor, and only finish() writes the
 * end of the stream. GzipLineReader inflates a file of one or more concatenated gzip members into
 * out_, and next() splits that buffer into lines at LF, CR or CR LF. Damage is recorded in error_
 * instead of being thrown at once, so whole lines decoded before it are still handed out; the next
 * fill() then throws.
 */
#include "base/gzip_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace pf {
namespace {

constexpr size_t kChunk = 65536;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip header and trailer

}  // namespace

GzipWriter::GzipWriter(int fd, int level, std::string path) : fd_(fd), path_(std::move(path)) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw SysError(ENOMEM, "deflateInit2", path_);
    in_.reserve(kChunk);
}

GzipWriter::~GzipWriter() {
    deflateEnd(&zs_);
}

void GzipWriter::write(std::string_view data) {
    in_.append(data);
    // Compressing only once a full chunk has gathered keeps small writes from each calling
    // deflate.
    if (in_.size() >= kChunk) deflate_all(Z_NO_FLUSH);
}

void GzipWriter::finish() {
    deflate_all(Z_FINISH);
}

// Rounds continue while deflate fills the whole output buffer, because that means it may hold
// more. Under Z_FINISH they go on until Z_STREAM_END, so the gzip trailer is written. Each round
// writes whatever was produced, which may be nothing.
void GzipWriter::deflate_all(int flush) {
    unsigned char out[kChunk];
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = uInt(in_.size());
    int rc;
    do {
        zs_.next_out = out;
        zs_.avail_out = sizeof out;
        rc = deflate(&zs_, flush);
        write_all(fd_, std::string_view(reinterpret_cast<char*>(out), sizeof out - zs_.avail_out), path_);
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    // All of the input has been consumed by now, since the loop ends only when deflate has output
    // space left over.
    in_.clear();
}

GzipLineReader::GzipLineReader(const std::string& path) : path_(path) {
    fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) throw_errno("open", path);
    if (inflateInit2(&zs_, kGzipWindow) != Z_OK) throw SysError(ENOMEM, "inflateInit2", path);
}

GzipLineReader::~GzipLineReader() {
    inflateEnd(&zs_);
}

// Returns true once new bytes have been appended to out_, and false only when the file ends
// cleanly between members. Fresh input is read only after zlib has used up the last read.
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
            // Reaching the end of the file leaves avail_in at 0, so the check below decides
            // whether that end is allowed.
            if (n == 0) eof_ = true;
            zs_.next_in = in_;
            zs_.avail_in = uInt(n);
        }
        if (zs_.avail_in == 0) {
            // Between members the file may end; inside one it must not.
            if (!in_member_) return false;
            throw FormatError("The compressed file " + utf8_escaped(path_) + " ends early.");
        }
        // Any input byte starts or continues a member, so a file that ends after this point counts
        // as ending early.
        in_member_ = true;
        zs_.next_out = out;
        zs_.avail_out = sizeof out;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        const size_t got = sizeof out - zs_.avail_out;
        out_.append(reinterpret_cast<char*>(out), got);
        if (rc == Z_STREAM_END) {
            in_member_ = false;
            // Resetting lets a following member be decoded from the bytes that remain.
            inflateReset(&zs_);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error_ = "The compressed file " + utf8_escaped(path_) + " is damaged (" +
                     (zs_.msg ? zs_.msg : "zlib error " + std::to_string(rc)) + ").";
            // The whole lines decompressed before the damage are handed out first.
            if (got == 0) throw FormatError(error_);
            return true;
        }
        // Rounds that produce nothing, such as after Z_BUF_ERROR or a member header, keep reading.
        if (got != 0) return true;
    }
}

// skip_lf_ carries a CR that ended a line across refills. With "a\r" at the end of one buffer and
// "\nb" in the next, the calls return "a" and then "b", not an empty line between them. The
// consumed text is erased before each fill, so out_ holds only the unfinished line. A last line
// without a line break is still returned.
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
