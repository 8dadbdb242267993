#pragma once

// Base64 text read as a stream of the bytes it encodes, a block at a time, so
// that a large upload (a database restore) is never held decoded in memory as
// a whole. The rules are those of DecodeBase64: CR and LF are ignored, the
// final padding may be missing, anything else raises EConvertError "Invalid
// Base64 text" from the read that meets it (an istream passes it on when
// badbit is among its exceptions).

#include <array>
#include <cstdint>
#include <streambuf>
#include <string_view>

namespace qb {

class TBase64DecodeBuffer : public std::streambuf {
public:
    // The text must outlive the buffer.
    explicit TBase64DecodeBuffer(std::string_view text) : text_(text) {}

protected:
    int_type underflow() override;

private:
    static constexpr size_t kBlock = 65536;

    std::string_view text_;
    size_t pos_ = 0;
    uint32_t group_ = 0;
    int filled_ = 0;   // sextets in the current group
    int padding_ = 0;  // "=" seen; only more "=" and line breaks may follow
    bool done_ = false;
    std::array<char, kBlock> block_{};
};

}  // namespace qb
