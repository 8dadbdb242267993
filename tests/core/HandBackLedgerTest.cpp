// The ledger's arithmetic for connections handed back under a rule: what
// the system counted, merged packets included, as the wire frames the
// shaped path would have counted, and the connection a frame names.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "core/platform/HandBackLedger.h"

namespace qb {
namespace {

TEST(HandBackLedgerTest, SystemCountsBecomeWireFrames) {
    struct TCase {
        const char* what;
        uint64_t bytes;
        uint64_t packets;
        bool tcp;
        uint64_t wire_bytes;
        uint64_t frames;
    };
    // IPv4 TCP with time stamps: 52 bytes of headers, 1448 of payload a
    // segment on a 1500-byte MTU.
    const std::vector<TCase> cases = {
        {"one full segment", 1500, 1, true, 1514, 1},
        // 45 segments merged into one packet of 65,160 + 52 bytes.
        {"a merged packet", 45 * 1448 + 52, 1, true, 45 * 1514, 45},
        // A merged packet whose last segment is short.
        {"a merged packet with a short tail", 2 * 1448 + 100 + 52, 1, true,
         2 * 1514 + 100 + 52 + 14, 3},
        {"pure acknowledgements", 100 * 52, 100, true, 100 * 66, 100},
        {"three merged packets", 3 * (10 * 1448 + 52), 3, true, 30 * 1514, 30},
        {"UDP is never merged", 10 * 1028, 10, false, 10 * 1042, 10},
        {"nothing", 0, 0, true, 0, 0},
    };
    for (const TCase& c : cases) {
        const TWireCount wire = WireFrames(c.bytes, c.packets, c.tcp, 52, 1448);
        EXPECT_EQ(wire.bytes, c.wire_bytes) << c.what;
        EXPECT_EQ(wire.frames, c.frames) << c.what;
    }
}

std::vector<uint8_t> TcpPacket(bool syn, std::vector<uint8_t> options) {
    std::vector<uint8_t> p(20 + 20 + options.size(), 0);
    p[0] = 0x45;
    p[9] = 6;
    const uint8_t src[] = {10, 77, 1, 2};
    const uint8_t dst[] = {10, 77, 2, 2};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    p[20] = 0xA0;  // 41000
    p[21] = 0x28;
    p[22] = 0x14;  // 5201
    p[23] = 0x51;
    p[32] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
    p[33] = syn ? 0x02 : 0x10;
    std::copy(options.begin(), options.end(), p.begin() + 40);
    return p;
}

TEST(HandBackLedgerTest, FrameTellsItsConnectionAndTheHeadersOfItsSegments) {
    // SYN with MSS, SACK permitted, time stamp, NOP, window scale (20 bytes):
    // data segments carry only the 12 bytes of the time stamp.
    const std::vector<uint8_t> syn_options = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0,
                                              0, 1, 0, 0,    0, 0, 1, 3,  3, 7};
    std::optional<THandBackFrame> syn = ReadHandBackFrame(TcpPacket(true, syn_options));
    ASSERT_TRUE(syn);
    EXPECT_TRUE(syn->tcp);
    EXPECT_EQ(syn->header_bytes, 52u);
    EXPECT_EQ(syn->tuple.src.AsString(), "10.77.1.2");
    EXPECT_EQ(syn->tuple.dst.AsString(), "10.77.2.2");
    EXPECT_EQ(syn->tuple.src_port, 41000);
    EXPECT_EQ(syn->tuple.dst_port, 5201);
    EXPECT_EQ(syn->tuple.Swapped().src_port, 5201);

    // A SYN without a time stamp: plain 40 bytes.
    std::optional<THandBackFrame> bare = ReadHandBackFrame(TcpPacket(true, {2, 4, 5, 0xb4}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->header_bytes, 40u);

    // Any other segment: its own header length.
    std::optional<THandBackFrame> ack =
        ReadHandBackFrame(TcpPacket(false, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header_bytes, 52u);

    // A fragment, a truncated header and ICMP name no connection.
    std::vector<uint8_t> fragment = TcpPacket(false, {});
    fragment[7] = 0x10;
    EXPECT_FALSE(ReadHandBackFrame(fragment));
    const std::vector<uint8_t> whole = TcpPacket(false, {});
    EXPECT_FALSE(ReadHandBackFrame(std::span(whole).subspan(0, 30)));
    std::vector<uint8_t> icmp = TcpPacket(false, {});
    icmp[9] = 1;
    EXPECT_FALSE(ReadHandBackFrame(icmp));
}

}  // namespace
}  // namespace qb
