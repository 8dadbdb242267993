#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Hash.h"

namespace qb {
namespace {

// Stored adapter IDs depend on these values; they must never change.
TEST(HashTest, ReferenceValues) {
    struct Case {
        std::string text;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0x02CC5D05u},
        {"abc", 0x217FF261u},
        {"0123456789abcdef", 0x486A31E3u},
        {"0123456789abcdefghij", 0x110C3015u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HashBytes(c.text.data(), c.text.size()), c.hash) << '"' << c.text << '"';
    }
    EXPECT_EQ(HashBytes(nullptr, 0), 0x02CC5D05u);
}

// Every byte of every length takes part (word loops, byte tail, overlapping
// last block), and the start address does not matter.
TEST(HashTest, EveryByteCountsAtAnyAlignment) {
    std::vector<uint8_t> storage(80);
    for (size_t n = 1; n <= 64; ++n) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + n);
        const uint32_t base = HashBytes(data.data(), n);
        for (size_t offset = 1; offset < 4; ++offset) {
            std::memcpy(storage.data() + offset, data.data(), n);
            EXPECT_EQ(HashBytes(storage.data() + offset, n), base) << n << '@' << offset;
        }
        for (size_t i = 0; i < n; ++i) {
            auto changed = data;
            changed[i] ^= 0x01;
            EXPECT_NE(HashBytes(changed.data(), n), base) << "n=" << n << " byte " << i;
        }
        // The length takes part too: a trailing zero byte changes the hash.
        data.push_back(0);
        EXPECT_NE(HashBytes(data.data(), n + 1), base) << "n=" << n;
    }
}

}  // namespace
}  // namespace qb
