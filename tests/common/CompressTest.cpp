#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/Compress.h"
#include "common/Error.h"

namespace qb {
namespace {

constexpr size_t kMiB = 1048576;

// Deterministic, poorly compressible bytes.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Around the 1 MiB block size, empty and highly compressible inputs.
TEST(CompressTest, RoundTrip) {
    for (const std::string& data :
         {std::string(), std::string("x"), Noise(kMiB - 1), Noise(kMiB + 1), Noise(2 * kMiB + 17),
          std::string(3 * kMiB, 'a')}) {
        const std::string packed = CompressStream(data);
        ASSERT_GE(packed.size(), 18u);
        // gzip header: magic, deflate, "maximum compression" flag byte.
        EXPECT_EQ(packed.substr(0, 3), Bytes({0x1f, 0x8b, 0x08}));
        EXPECT_EQ(static_cast<unsigned char>(packed[8]), 2);
        EXPECT_EQ(DecompressStream(packed, data.size()), data) << data.size();
    }
}

TEST(CompressTest, StreamFormsRewindTheSource) {
    const std::string data = Noise(kMiB + 100) + std::string(kMiB, 'z');
    std::stringstream source(data);
    source.ignore(10);  // compression starts from the beginning anyway
    std::stringstream packed;
    CompressStream(source, packed);
    std::ostringstream unpacked;
    DecompressStream(packed, unpacked, data.size());
    EXPECT_EQ(unpacked.str(), data);
}

// Output of another gzip implementation, also two concatenated members.
TEST(CompressTest, ReadsForeignGzip) {
    const std::string hello =
        Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
               0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49,
               0xe1, 0x02, 0x00, 0x53, 0x74, 0x24, 0xf4, 0x0d, 0x00, 0x00, 0x00});
    EXPECT_EQ(DecompressStream(hello, 100), "hello, world\n");
    const std::string two =
        Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b, 0x4c,
               0x4a, 0x06, 0x00, 0xc2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00, 0x1f,
               0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b, 0x49, 0x4d,
               0x03, 0x00, 0x61, 0xe1, 0xc4, 0x0c, 0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(DecompressStream(two, 100), "abcdef");
}

TEST(CompressTest, RejectsDamagedData) {
    const std::string data = Noise(5000);
    const std::string packed = CompressStream(data);
    std::string flipped = packed;
    flipped[packed.size() / 2] ^= 0x40;
    std::string bad_crc = packed;
    bad_crc[packed.size() - 6] ^= 0x01;
    const std::string cases[] = {
        std::string(),                        // nothing at all
        "plain text, not compressed",         // no gzip header
        packed.substr(0, packed.size() / 2),  // cut in the middle
        packed.substr(0, packed.size() - 4),  // trailer cut off
        flipped,                              // damaged block
        bad_crc,                              // checksum mismatch
        packed + "junk",                      // garbage after the member
    };
    for (const auto& input : cases) {
        EXPECT_THROW(DecompressStream(input, 10 * kMiB), EStreamError) << input.size();
    }
}

// A small body that would expand far beyond what the caller accepts.
TEST(CompressTest, OutputLimit) {
    const std::string zeros(8 * kMiB, '\0');
    const std::string bomb = CompressStream(zeros);
    EXPECT_LT(bomb.size(), 20000u);
    try {
        DecompressStream(bomb, kMiB);
        FAIL() << "limit not enforced";
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "The decompressed data exceeds the limit of 1048576 bytes");
    }
    // Exactly at the limit is fine, one byte less is not.
    EXPECT_EQ(DecompressStream(bomb, zeros.size()).size(), zeros.size());
    EXPECT_THROW(DecompressStream(bomb, zeros.size() - 1), EStreamError);
    EXPECT_THROW(DecompressStream(CompressStream("abc"), 0), EStreamError);
    EXPECT_EQ(DecompressStream(CompressStream(""), 0), "");

    std::stringstream source(bomb);
    std::ostringstream sink;
    EXPECT_THROW(DecompressStream(source, sink, kMiB), EStreamError);
    EXPECT_LE(sink.str().size(), kMiB);  // never wrote past the limit
}

}  // namespace
}  // namespace qb
