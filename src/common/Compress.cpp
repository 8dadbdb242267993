/*
 * Gzip compression and decompression driven by two callbacks: a reader that fills a buffer and
 * returns 0 at the end, and a writer that takes each produced block. Compress and Decompress run
 * zlib over blocks of kCompressBlockSize bytes. A guard object ends the zlib stream on every exit,
 * including a throw from a callback. The public functions only pair these two with a string or
 * stream reader and a writer that appends to a string or writes to a stream.
 */
#include "common/Compress.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "common/Error.h"

namespace qb {

namespace {

// Fills the buffer and returns the number of bytes read; 0 at the end.
using ReadFunc = std::function<size_t(char*, size_t)>;
using WriteFunc = std::function<void(const char*, size_t)>;

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip framing

// Calls deflateEnd when it leaves scope, so the zlib state is released whether Compress returns or
// throws. Copying is deleted so the stream is ended once.
class DeflateGuard {
public:
    explicit DeflateGuard(z_stream* zs) : zs_(zs) {}
    ~DeflateGuard() { deflateEnd(zs_); }
    DeflateGuard(const DeflateGuard&) = delete;
    DeflateGuard& operator=(const DeflateGuard&) = delete;

private:
    z_stream* zs_;
};

// The same as DeflateGuard, for the inflate side.
class InflateGuard {
public:
    explicit InflateGuard(z_stream* zs) : zs_(zs) {}
    ~InflateGuard() { inflateEnd(zs_); }
    InflateGuard(const InflateGuard&) = delete;
    InflateGuard& operator=(const InflateGuard&) = delete;

private:
    z_stream* zs_;
};

// Reads until the reader returns 0, and that empty read switches the flush mode to Z_FINISH. The
// outer loop then repeats with no input until deflate reports Z_STREAM_END, so an empty source
// still yields one complete gzip member.
void Compress(const ReadFunc& read, const WriteFunc& write) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw EStreamError("The compressor could not be initialised");
    }
    DeflateGuard guard(&zs);
    std::vector<char> in(kCompressBlockSize);
    std::vector<char> out(kCompressBlockSize);
    bool finished = false;
    while (!finished) {
        const size_t n = read(in.data(), in.size());
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
        // A completely filled output buffer means more output may be pending, so deflate runs
        // again on the same input.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            const int ret = deflate(&zs, flush);
            if (ret == Z_STREAM_ERROR) throw EStreamError("Compressing the data failed");
            // This may write 0 bytes when deflate only buffered the input; the writers accept
            // that.
            write(out.data(), out.size() - zs.avail_out);
            finished = ret == Z_STREAM_END;
        } while (zs.avail_out == 0 && !finished);
    }
}

// A call to inflate can end a member. Any input left after it starts another member once
// inflateReset has run. Reaching the end of input is an error only when no bytes came at all or
// the last member did not end.
void Decompress(const ReadFunc& read, const WriteFunc& write, size_t max_output) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
        throw EStreamError("The decompressor could not be initialised");
    }
    InflateGuard guard(&zs);
    std::vector<char> in(kCompressBlockSize);
    std::vector<char> out(kCompressBlockSize);
    size_t total = 0;
    bool member_ended = false;
    bool any_input = false;
    for (;;) {
        const size_t n = read(in.data(), in.size());
        if (n == 0) break;
        any_input = true;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
        do {
            if (member_ended) {
                // Another gzip member follows the one that ended.
                inflateReset(&zs);
                member_ended = false;
            }
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            const int ret = inflate(&zs, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                member_ended = true;
            } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                throw EStreamError("The compressed data is damaged or not in gzip format");
            }
            const size_t produced = out.size() - zs.avail_out;
            // total never exceeds max_output, so the subtraction cannot wrap. For example, with
            // max 10, total 8 and produced 3, 3 > 2 throws before anything is written.
            if (produced > max_output - total) {
                throw EStreamError(
                    Format("The decompressed data exceeds the limit of %zu bytes", max_output));
            }
            total += produced;
            write(out.data(), produced);
            // Z_BUF_ERROR with room left in out means inflate made no progress because the input
            // block is used up.
            if (ret == Z_BUF_ERROR && zs.avail_out != 0) break;  // needs more input
        } while (zs.avail_in > 0 || (!member_ended && zs.avail_out == 0));
    }
    // Trailing bytes after the last member are handled by the reset above, so they are reported as
    // damaged data rather than here.
    if (!any_input || !member_ended) {
        throw EStreamError("The compressed data is incomplete");
    }
}

// The view and pos are captured by value, so each reader keeps its own position. The viewed bytes
// must stay alive while the reader is used, and once pos reaches the end it returns 0.
ReadFunc StringReader(std::string_view source) {
    return [source, pos = size_t{0}](char* buf, size_t size) mutable {
        const size_t n = std::min(size, source.size() - pos);
        std::copy_n(source.data() + pos, n, buf);
        pos += n;
        return n;
    };
}

ReadFunc StreamReader(std::istream& source) {
    // Drops any eof or fail state left by earlier use so that seekg can act.
    source.clear();
    source.seekg(0);
    source.clear();  // a stream that cannot seek is read from where it stands
    return [&source](char* buf, size_t size) {
        // A short final read sets eof and fail, but gcount still reports the bytes read. The next
        // call returns 0, which ends the loop.
        source.read(buf, static_cast<std::streamsize>(size));
        return static_cast<size_t>(source.gcount());
    };
}

WriteFunc StreamWriter(std::ostream& dest) {
    return [&dest](const char* data, size_t size) {
        if (size == 0) return;
        dest.write(data, static_cast<std::streamsize>(size));
        if (!dest) throw EStreamError("The output of the compression could not be written");
    };
}

}  // namespace

std::string CompressStream(std::string_view source) {
    std::string result;
    Compress(StringReader(source),
             [&result](const char* data, size_t size) { result.append(data, size); });
    return result;
}

std::string DecompressStream(std::string_view source, size_t max_output) {
    std::string result;
    Decompress(
        StringReader(source),
        [&result](const char* data, size_t size) { result.append(data, size); }, max_output);
    return result;
}

void CompressStream(std::istream& source, std::ostream& dest) {
    Compress(StreamReader(source), StreamWriter(dest));
}

void DecompressStream(std::istream& source, std::ostream& dest, size_t max_output) {
    Decompress(StreamReader(source), StreamWriter(dest), max_output);
}

}  // namespace qb
