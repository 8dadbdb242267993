/*
 * Tests the address helpers. IPv4 and IPv6 text is parsed and printed, and malformed input must
 * raise EConvertError with the input quoted. It checks IPv6 group parsing and formatting, the
 * memory layout and hashing of an address, range checks, and a total order that puts all IPv4
 * before all IPv6. It also covers hardware address text and ordering, sockaddr building, VLAN tag
 * reading with length checks, and the local address list. Groups builds expected IPv6 values group
 * by group.
 */
#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_set>

#include "lib/Error.h"
#include "lib/IPUtil.h"

namespace qb {
namespace {

// Sets groups from index 0 in order; unlisted groups keep their default, which the comparisons
// with parsed addresses such as "1::" expect to be zero.
TIn6_addr Groups(std::initializer_list<uint16_t> groups) {
    TIn6_addr a;
    int i = 0;
    for (uint16_t g : groups) a.SetGroup(i++, g);
    return a;
}

TEST(IPUtilTest, ParsesAndPrintsAddresses) {
    struct Case {
        const char* text;
        const char* printed;
        TAddrType ver;
    };
    // The longest run of zero groups is compressed, the first one on a tie. A single zero group is
    // compressed too. Hex prints in lower case, and a mapped IPv4 tail prints as hex groups.
    const Case cases[] = {
        {"0:0:0:0:0:0:0:1", "::1", TAddrType::atIPv6},
        {"::", "::", TAddrType::atIPv6},
        {"1::", "1::", TAddrType::atIPv6},
        {"2001:DB8:0:1:1:1:1:1", "2001:db8::1:1:1:1:1", TAddrType::atIPv6},
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0", TAddrType::atIPv6},  // first equal run wins
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", TAddrType::atIPv6},        // longest run wins
        {"0:1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", TAddrType::atIPv6},   // single zero group
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::", TAddrType::atIPv6},
        {"::1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", TAddrType::atIPv6},
        {"::ffff:1.2.3.4", "::ffff:102:304", TAddrType::atIPv6},
        {"192.168.1.20", "192.168.1.20", TAddrType::atIPv4},
        {"255.255.255.255", "255.255.255.255", TAddrType::atIPv4},
    };
    for (const Case& c : cases) {
        TIPAddr a = TIPAddr::Parse(c.text);
        EXPECT_EQ(a.Ver(), c.ver) << c.text;
        EXPECT_EQ(a.AsString(), c.printed) << c.text;
        // Round trip: the printed form parses back to an equal value.
        EXPECT_EQ(TIPAddr::Parse(a.AsString()), a) << c.text;
    }
    EXPECT_EQ(TIPAddr::Parse("::1").V6Addr(), Groups({0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(TIPAddr::Parse("1::").V6Addr(), Groups({1}));
    // V4Addr holds the address in network byte order.
    EXPECT_EQ(TIPAddr::Parse("1.2.3.4").V4Addr(), htonl(0x01020304));
}

// A malformed address is an error, never some other valid address.
TEST(IPUtilTest, ParseRefusesMalformedAddresses) {
    // Covers an octet over 255, trailing text, too few or too many parts, a hex octet, a leading
    // space, a trailing dot, a group over 16 bits, a zone suffix, two "::", and nine groups.
    for (const char* bad :
         {"10.77.0.300", "1.2.3.256", "1.2.3.4x", "10.1", "0x7f.0.0.1", "1.2.3.4.5", " 1.2.3.4",
          "1.2.3.", "12345::", "fe80::1%2", "1::2::3", "1:2:3:4:5:6:7:8:9", "::x", ":"}) {
        try {
            TIPAddr::Parse(bad);
            ADD_FAILURE() << bad << " parsed";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(), "\"" + std::string(bad) + "\" is not a valid IP address.");
        }
    }
    // The view is 9 bytes long, including the NUL and "x", so parsing must judge the whole view
    // and not stop at the NUL.
    EXPECT_THROW(TIPAddr::Parse(std::string_view("1.2.3.4\0x", 9)), EConvertError);
}

TEST(IPUtilTest, ParseRejectsTextWithoutSeparators) {
    // Text with neither '.' nor ':' gets this separate message; the empty string is refused as
    // well.
    try {
        TIPAddr::Parse("host");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Unrecoginised IP address format (host)");
    }
    EXPECT_THROW(TIPAddr::Parse(""), EConvertError);
}

TEST(IPUtilTest, IPv6GroupParser) {
    TIn6_addr out;
    for (const char* good :
         {"::", "1::2", "a:b:c:d:e:f:1:2", "0001:00000002::", "::1:2:3:4:5:6:7"}) {
        EXPECT_TRUE(TIPAddr::IsValidIPv6Text(good)) << good;
    }
    for (const char* bad : {"", "1:2:3:4:5:6:7:8:9", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::",
                            "fe80::1%eth0", "g::", "1:-2::", "123456789::", "1.2.3.4"}) {
        EXPECT_FALSE(TIPAddr::IsValidIPv6Text(bad)) << bad;
    }
    // A failure part-way keeps the groups read before it.
    EXPECT_FALSE(TIPAddr::ParseIPv6("1:2:x:4::", out));
    EXPECT_EQ(out, Groups({1, 2}));
    // The expected result keeps 7 in the last group and not the 5 read before the "x".
    EXPECT_FALSE(TIPAddr::ParseIPv6("::5:x:7", out));
    EXPECT_EQ(out, Groups({0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(IPUtilTest, FormatStylesAndBitOperations) {
    TIn6_addr a = Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    // Style 1 prints every group without compression; style 2 pads each group to four hex digits.
    EXPECT_EQ(TIPAddr::FormatIPv6(a, 1), "2001:db8:0:0:0:0:0:1");
    EXPECT_EQ(TIPAddr::FormatIPv6(a, 2), "2001:0db8:0000:0000:0000:0000:0000:0001");

    TIn6_addr mask = Groups({0xffff, 0xff00});
    // The operators work group by group: 0x0db8 & 0xff00 = 0x0d00, and 0x0db8 | 0x00ff = 0x0dff.
    EXPECT_EQ(a & mask, Groups({0x2001, 0x0d00}));
    EXPECT_EQ(a | ~mask, Groups({0x2001, 0x0dff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
    // Lo holds groups 0 to 3 and Hi holds groups 4 to 7, each as a big-endian 64-bit value.
    EXPECT_EQ(a.Lo(), htobe64(0x20010db800000000));
    EXPECT_EQ(a.Hi(), htobe64(1));
}

TEST(IPUtilTest, LayoutIsZeroBehindIPv4) {
    TIPAddr v4(htonl(0x0A000001));
    const auto* raw = reinterpret_cast<const uint8_t*>(&v4);
    // The IPv4 octets start at byte offset 4, and bytes 8 to 19 must be zero.
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[4], 10);
    EXPECT_TRUE(std::all_of(raw + 8, raw + 20, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(TIPAddr().IsEmpty());
    EXPECT_TRUE(TIPAddr::Parse("::").IsEmpty());
    EXPECT_FALSE(TIPAddr::Parse("::1").IsEmpty());

    // 0.0.0.0 and :: are different values.
    EXPECT_NE(TIPAddr(), TIPAddr::Parse("::"));
    std::unordered_set<TIPAddr> set{TIPAddr(), TIPAddr::Parse("::"), TIPAddr::Parse("0.0.0.0")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(IPUtilTest, RangeAndOrdering) {
    auto ip = [](const char* s) { return TIPAddr::Parse(s); };
    struct Case {
        const char* a;
        const char* low;
        const char* high;
        bool in;
    };
    // Bounds are inclusive and compared as numbers. An address and a range of different versions
    // never match. For "1::", the upper 64 bits alone decide.
    const Case cases[] = {
        {"10.0.0.255", "10.0.0.0", "10.0.1.0", true},  // numeric, not byte-wise little-endian
        {"10.0.1.1", "10.0.0.0", "10.0.1.0", false},
        {"10.0.0.0", "10.0.0.0", "10.0.0.0", true},
        {"10.0.0.5", "::", "ffff::", false},  // mixed versions
        {"::5", "0.0.0.0", "255.255.255.254", false},
        {"2001:db8::ff", "2001:db8::", "2001:db8::1:0", true},
        {"2001:db9::", "2001:db8::", "2001:db8:ffff::", false},
        {"1::", "::ffff", "2::", true},  // Hi-half decides
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TIPAddr::InRange(ip(c.a), ip(c.low), ip(c.high)), c.in) << c.a;
    }

    // Sorted order: IPv4 numerically, then IPv6 numerically.
    const std::vector<TIPAddr> sorted{
        ip("0.0.0.0"), ip("9.255.255.255"), ip("10.0.0.1"), ip("255.255.255.255"),
        ip("::"),      ip("::1"),           ip("::1:0"),    ip("ff02::1")};
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j) {
            int expected = (i > j) - (i < j);
            EXPECT_EQ(TIPAddr::Compare(sorted[i], sorted[j]), expected) << i << " " << j;
            EXPECT_EQ(TIPAddr::GreaterThan(sorted[i], sorted[j]), expected > 0);
            EXPECT_EQ(TIPAddr::LessThan(sorted[i], sorted[j]), expected < 0);
            EXPECT_EQ(sorted[i] < sorted[j], expected < 0);
            EXPECT_EQ(sorted[i] == sorted[j], expected == 0);
        }
    }
}

TEST(IPUtilTest, ValidIPv4Text) {
    for (const char* good : {"1.2.3.4", "127.0.0.1", "10.77.0.255"}) {
        EXPECT_TRUE(TIPAddr::IsValidIPv4Text(good)) << good;
    }
    for (const char* bad : {"0.0.0.0", "255.255.255.255", "", "1.2.3.4.5", "1.2.3.256", "a.b",
                            "10.1", "0x7f.0.0.1"}) {
        EXPECT_FALSE(TIPAddr::IsValidIPv4Text(bad)) << bad;
    }
    EXPECT_FALSE(TIPAddr::IsValidIPv4Text(std::string_view("1.2.3.4\0x", 9)));
}

TEST(IPUtilTest, HardwareAddresses) {
    const THWAddr expected(THWAddr::THWBytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    // Separators are dropped wherever they stand, so "0:01a-2b::3c4d5e" leaves the same 12 hex
    // digits; a space is not a separator.
    for (const char* text :
         {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001A2B3C4D5E", "0:01a-2b::3c4d5e"}) {
        THWAddr a;
        EXPECT_TRUE(a.Parse(text)) << text;
        EXPECT_EQ(a, expected) << text;
    }
    for (const char* text : {"001A2B3C4D", "001A2B3C4D5E6F", "001A2B3C4DXY", "", "0 1A2B3C4D5E"}) {
        // Starts from broadcast to show that a failed Parse resets the address to zero.
        THWAddr a = THWAddr::kBroadcast;
        EXPECT_FALSE(a.Parse(text)) << text;
        EXPECT_EQ(a, THWAddr::kZero) << text;
    }
    // Prints upper case; ':' and '-' are inserted between bytes, while '.' yields no separator.
    EXPECT_EQ(expected.AsString(), "001A2B3C4D5E");
    EXPECT_EQ(expected.AsString('-'), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(expected.AsString(':'), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(expected.AsString('.'), "001A2B3C4D5E");
    EXPECT_EQ(THWAddr::kBroadcast.AsString(), "FFFFFFFFFFFF");

    // 48-bit big-endian: byte 0 is the most significant.
    THWAddr low, high;
    ASSERT_TRUE(low.Parse("00FFFFFFFFFF"));
    ASSERT_TRUE(high.Parse("010000000000"));
    EXPECT_EQ(THWAddr::Compare(low, high), -1);
    EXPECT_EQ(THWAddr::Compare(high, low), 1);
    EXPECT_EQ(THWAddr::Compare(high, high), 0);
    EXPECT_TRUE(THWAddr::GreaterThan(THWAddr::kBroadcast, high));
    EXPECT_TRUE(THWAddr::LessThan(THWAddr::kZero, low));
    EXPECT_TRUE(low < high);
}

TEST(IPUtilTest, SockInfo) {
    TSockInfo v4(TIPAddr::Parse("10.0.0.1"), 8701);
    // 16 and 28 bytes are the sizes of sockaddr_in and sockaddr_in6; the ports are stored in
    // network order.
    ASSERT_EQ(v4.SockSize(), 16u);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(v4.SockAddr());
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin->sin_port), 8701);
    EXPECT_EQ(sin->sin_addr.s_addr, htonl(0x0A000001));

    TSockInfo v6(TIPAddr::Parse("::1"), 80);
    ASSERT_EQ(v6.SockSize(), 28u);
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6.SockAddr());
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sin6->sin6_port), 80);
    EXPECT_EQ(sin6->sin6_addr.s6_addr[15], 1);
}

TEST(IPUtilTest, VLANHelpersCheckTheFrameLength) {
    // Bytes 12 and 13, 0x8100, mark the tag. The ID is the low 12 bits of bytes 14 and 15: 0xA123
    // & 0x0FFF = 0x123.
    const uint8_t tagged[] = {0, 1,  2,  3,    4,    5,    6,    7,    8,
                              9, 10, 11, 0x81, 0x00, 0xA1, 0x23, 0x08, 0x00};
    EXPECT_TRUE(IsVLANFrame(tagged));
    EXPECT_EQ(GetVLANID(tagged), 0x123);

    const uint8_t untagged[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00, 0x45, 0x00};
    EXPECT_FALSE(IsVLANFrame(untagged));

    std::span<const uint8_t> frame(tagged);
    // Detecting the tag needs 14 bytes; reading the ID needs 16, and any shorter frame, even an
    // empty one, gives 0.
    EXPECT_FALSE(IsVLANFrame(frame.first(13)));
    EXPECT_TRUE(IsVLANFrame(frame.first(14)));
    EXPECT_EQ(GetVLANID(frame.first(15)), 0);
    EXPECT_EQ(GetVLANID(frame.first(16)), 0x123);
    EXPECT_EQ(GetVLANID({}), 0);
}

TEST(IPUtilTest, SystemHelpers) {
    TIPAddrList list{TIPAddr::Parse("1.2.3.4")};
    list.GetLocal(true, true);
    EXPECT_NE(std::find(list.begin(), list.end(), TIPAddr::Parse("127.0.0.1")), list.end());
    EXPECT_EQ(std::find(list.begin(), list.end(), TIPAddr::Parse("1.2.3.4")), list.end());
    // IPv4 entries come before IPv6 ones.
    EXPECT_TRUE(
        std::is_partitioned(list.begin(), list.end(), [](const TIPAddr& a) { return a.IsIPv4(); }));

    // With false as the first argument, no IPv4 entries remain.
    list.GetLocal(false, true);
    EXPECT_TRUE(
        std::none_of(list.begin(), list.end(), [](const TIPAddr& a) { return a.IsIPv4(); }));

    EXPECT_FALSE(GetLocalComputerName().empty());
}

}  // namespace
}  // namespace qb
