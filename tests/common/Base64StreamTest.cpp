#include <gtest/gtest.h>

#include <istream>
#include <iterator>
#include <random>
#include <string>

#include "common/Base64Stream.h"
#include "common/Error.h"
#include "common/Remoting.h"

namespace qb {
namespace {

std::string ReadAll(std::string_view text) {
    TBase64DecodeBuffer buffer(text);
    std::istream in(&buffer);
    in.exceptions(std::ios::badbit);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream gives what DecodeBase64 gives, across its block boundaries and
// for every final group, and refuses what DecodeBase64 refuses.
TEST(Base64DecodeBuffer, DecodesAsDecodeBase64Does) {
    std::mt19937 random(7);
    for (size_t size : {0u, 1u, 2u, 3u, 4u, 57u, 65531u, 65532u, 65533u, 65536u, 200000u}) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        const std::string text = EncodeBase64(data);  // with CR LF every 76 characters
        EXPECT_EQ(ReadAll(text), data) << size;
        // Without the final padding, as DecodeBase64 also accepts.
        std::string bare = text;
        while (!bare.empty() && bare.back() == '=') bare.pop_back();
        EXPECT_EQ(ReadAll(bare), data) << size;
    }
    for (const char* bad : {"A", "AB=C", "=AAA", "AA=A", "AAAA=", "AA==A", "AA===", "A\x01\x02"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(DecodeBase64(bad), EConvertError);
        EXPECT_THROW(ReadAll(bad), EConvertError);
    }
}

}  // namespace
}  // namespace qb
