/*
 * Decodes Base64 text on demand as a streambuf. Each underflow fills one block with the bytes of
 * as many four-sextet groups as fit. The bits, count and padding of an unfinished group carry over
 * to the next call. Once the text is used up, the final short group is flushed.
 */
#include "common/Base64Stream.h"

#include "common/Error.h"

namespace qb {

namespace {

// Maps each byte to its sextet value, or -1 for bytes outside the alphabet, so one lookup both
// decodes and validates.
constexpr std::array<int8_t, 256> MakeDecoding() {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<int8_t, 256> table{};
    for (auto& value : table) value = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecoding = MakeDecoding();

[[noreturn]] void ThrowInvalid() { throw EConvertError("Invalid Base64 text"); }

}  // namespace

TBase64DecodeBuffer::int_type TBase64DecodeBuffer::underflow() {
    // Bytes still in the block are served before any more text is decoded.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_) return traits_type::eof();
    char* out = block_.data();
    // Room for one more group and the final bytes.
    char* const end = block_.data() + kBlock - 5;
    while (out < end && pos_ < text_.size()) {
        const char c = text_[pos_++];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding completes a group of 2 or 3 sextets, never starts one.
            if (filled_ + padding_ < 2 || filled_ + padding_ >= 4) ThrowInvalid();
            ++padding_;
            continue;
        }
        const int8_t value = kDecoding[static_cast<uint8_t>(c)];
        if (value < 0 || padding_ > 0) ThrowInvalid();
        // Four sextets make 24 bits, which become three bytes, high byte first.
        group_ = (group_ << 6) | static_cast<uint32_t>(value);
        if (++filled_ == 4) {
            *out++ = static_cast<char>(group_ >> 16);
            *out++ = static_cast<char>(group_ >> 8);
            *out++ = static_cast<char>(group_);
            group_ = 0;
            filled_ = 0;
        }
    }
    if (pos_ == text_.size()) {
        // A final group of 2 or 3 sextets (with or without its padding).
        if (filled_ == 1) ThrowInvalid();
        if (padding_ > 0 && filled_ + padding_ != 4) ThrowInvalid();
        // Leftover bits beyond whole bytes are dropped. For "QQ", group_ is 16<<6|16 = 1040, and
        // 1040>>4 = 65 gives one byte.
        if (filled_ == 2) {
            *out++ = static_cast<char>(group_ >> 4);
        } else if (filled_ == 3) {
            *out++ = static_cast<char>(group_ >> 10);
            *out++ = static_cast<char>(group_ >> 2);
        }
        done_ = true;
    }
    setg(block_.data(), block_.data(), out);
    // A block can end up empty, for example when the remaining text is only line breaks; that
    // reads as end of stream.
    if (out == block_.data()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

}  // namespace qb
