#pragma once
// gzip files (RFC 1952) through zlib: a writer fed piece by piece and a reader that hands out
// lines, so neither ever holds a whole file.
#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

namespace pf {

class WorkerGroup;

// One gzip member, deflated in blocks the way pigz does it: each block is compressed with the
// 32 KiB before it as its dictionary and ends on a byte boundary, so the pieces join into one
// ordinary deflate stream; the CRC is combined in order. Kept parallel although zlib alone would
// do: the snapshot is taken before anything of a website changes, at gzip -9, and on one core the
// deflate would take longer than the walk it records. The blocks go to the shared workers (a
// WorkerGroup, whose helpers start with the second block); the caller's thread fills them,
// deflates one itself whenever it would otherwise wait, and writes finished ones out in order,
// so errors reach it.
class GzipWriter {
public:
    // Compress into `fd` (not owned) at `level`; `path` names the file in errors.
    GzipWriter(int fd, int level, std::string path);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Calls `produce`, which feeds write(), on this thread while workers deflate, then writes
    // what is left and the gzip trailer. Whatever either side throws is thrown here.
    void run(const std::function<void()>& produce);
    // Throws SysError when the file cannot be written (possibly for data given earlier).
    void write(std::string_view data);

private:
    struct Block;
    struct Blocks;

    void finish();
    void submit(bool last);
    // Write out the finished blocks at the front; with `all`, wait for every block.
    void drain(bool all);

    int fd_;
    int level_;
    std::string path_;
    std::string in_;       // the block being filled
    std::string window_;   // the last 32 KiB given to the previous block
    std::unique_ptr<Blocks> blocks_;
    WorkerGroup* group_ = nullptr;  // while run() runs
    unsigned long crc_;
    unsigned long long size_ = 0;
};

class GzipLineReader {
public:
    // Opens `path` (SysError when it cannot be opened).
    explicit GzipLineReader(const std::string& path);
    ~GzipLineReader();
    GzipLineReader(const GzipLineReader&) = delete;
    GzipLineReader& operator=(const GzipLineReader&) = delete;

    // The next line, its end (LF, CR or CR LF) removed; false after the last one. Lines that
    // were read whole come first; then data that is not gzip, is damaged or ends early throws
    // FormatError, and an unreadable file SysError.
    bool next(std::string& line);

private:
    // Decompress more into out_; false at a clean end.
    bool fill();

    std::string path_;
    UniqueFd fd_;
    z_stream zs_{};
    unsigned char in_[65536];
    std::string out_;
    size_t pos_ = 0;
    bool in_member_ = false;  // inside a gzip member that has not ended yet
    bool eof_ = false;
    bool skip_lf_ = false;    // the last line ended with CR: a LF right after it belongs to it
    std::string error_;       // damage found after some output: raised once that is used up
};

}  // namespace pf
