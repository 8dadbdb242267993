// Merged super-frames and frames with a checksum left to the hardware, as a
// packet socket on a bridged adapter reads them, made into wire frames.

#include <gtest/gtest.h>

#include <vector>

#include "core/engine/Frame.h"
#include "core/platform/WireFrames.h"

namespace qb {
namespace {

constexpr size_t kHeaders = 14 + 20 + 20;

// A TCP/IPv4 frame 10.77.3.1:40000 -> 10.77.3.2:5201 with `payload` bytes
// (byte i = i % 251), sequence 1000, IP ID 7, the flags given; its TCP
// checksum field holds the pseudo-header's sum, as a sender that leaves the
// checksum to the hardware writes it.
std::vector<uint8_t> TcpSuperFrame(size_t payload, uint8_t flags) {
    std::vector<uint8_t> f(kHeaders + payload);
    const uint8_t head[] = {
        0x02, 0, 0,  0,  0,    0x02,  0x02, 0,    0,    0,    0, 0x01, 0x08, 0x00,  //
        0x45, 0, 0,  0,  0,    7,     0x40, 0,    64,   6,    0, 0,    10,   77,
        3,    1, 10, 77, 3,    2,     0x9C, 0x40, 0x14, 0x51, 0, 0,    0x03, 0xE8,
        0,    0, 0,  0,  0x50, flags, 0xFF, 0xFF, 0,    0,    0, 0};
    std::copy(std::begin(head), std::end(head), f.begin());
    for (size_t i = 0; i < payload; ++i) f[kHeaders + i] = static_cast<uint8_t>(i % 251);
    const size_t ip_total = f.size() - 14;
    f[16] = static_cast<uint8_t>(ip_total >> 8);
    f[17] = static_cast<uint8_t>(ip_total);
    // Pseudo header: addresses, protocol, TCP length.
    uint32_t sum = 0x0A4D + 0x0301 + 0x0A4D + 0x0302 + 6 + static_cast<uint32_t>(20 + payload);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[50] = static_cast<uint8_t>(sum >> 8);
    f[51] = static_cast<uint8_t>(sum);
    return f;
}

// Whether the IPv4 header and TCP checksums of a frame verify.
bool ChecksumsHold(const TDriverFrame& frame) {
    const std::span<const uint8_t> bytes = frame.Bytes();
    if (InternetChecksum(bytes.subspan(14, 20)) != 0) return false;
    const size_t tcp_length = bytes.size() - 34;
    std::vector<uint8_t> pseudo(bytes.begin() + 26, bytes.begin() + 34);
    pseudo.insert(pseudo.end(),
                  {0, 6, static_cast<uint8_t>(tcp_length >> 8), static_cast<uint8_t>(tcp_length)});
    pseudo.insert(pseudo.end(), bytes.begin() + 34, bytes.end());
    return InternetChecksum(pseudo) == 0;
}

uint32_t Seq(const TDriverFrame& frame) {
    const uint8_t* p = frame.data.data() + 38;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(WireFramesTest, TcpSuperFrameIsCutIntoWireSegments) {
    // 4000 payload bytes at 1448 a segment: 1448, 1448, 1104; FIN and PSH
    // only on the last, CWR only on the first.
    std::vector<uint8_t> super = TcpSuperFrame(4000, 0x80 | 0x18 | 0x01);
    TVnetHeader header;
    header.flags = kVnetNeedsCsum;
    header.gso_type = kVnetGsoTCPv4;
    header.gso_size = 1448;
    header.csum_start = 34;
    header.csum_offset = 16;
    std::vector<TDriverFrame> out;
    ASSERT_EQ(SplitWireFrame(header, super, out), TWireSplit::wsDone);
    ASSERT_EQ(out.size(), 3u);
    const size_t sizes[] = {1448, 1448, 1104};
    size_t offset = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        const TDriverFrame& f = out[i];
        EXPECT_TRUE(f.wire_copy);
        EXPECT_EQ(f.packet_id, 0u);
        EXPECT_EQ(f.device_flags, kFrameReceived);
        ASSERT_EQ(f.length, kHeaders + sizes[i]);
        EXPECT_EQ((f.data[16] << 8) | f.data[17], 40 + sizes[i]) << "IP total length";
        EXPECT_EQ((f.data[18] << 8) | f.data[19], 7 + i) << "IP ID";
        EXPECT_EQ(Seq(f), 1000 + offset);
        EXPECT_EQ(f.data[47], i == 0 ? 0x90 : i == 2 ? 0x19 : 0x10) << "TCP flags";
        EXPECT_TRUE(std::equal(f.data.begin() + kHeaders, f.data.begin() + f.length,
                               super.begin() + kHeaders + offset));
        EXPECT_TRUE(ChecksumsHold(f));
        offset += sizes[i];
    }
}

TEST(WireFramesTest, PartialChecksumIsCompletedAndOtherFramesPassAsTheyAre) {
    std::vector<uint8_t> frame = TcpSuperFrame(100, 0x18);
    // The IPv4 header checksum is the sender's job; fill it in as it would.
    const uint16_t ip_sum = InternetChecksum(std::span(frame).subspan(14, 20));
    frame[24] = static_cast<uint8_t>(ip_sum >> 8);
    frame[25] = static_cast<uint8_t>(ip_sum);
    TVnetHeader header;
    header.flags = kVnetNeedsCsum;
    header.csum_start = 34;
    header.csum_offset = 16;
    std::vector<TDriverFrame> out;
    ASSERT_EQ(SplitWireFrame(header, frame, out), TWireSplit::wsDone);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(ChecksumsHold(out[0]));

    // A complete frame (an ARP request) is copied unchanged.
    std::vector<uint8_t> arp(42, 0x11);
    arp[12] = 0x08;
    arp[13] = 0x06;
    out.clear();
    ASSERT_EQ(SplitWireFrame(TVnetHeader{}, arp, out), TWireSplit::wsDone);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::equal(arp.begin(), arp.end(), out[0].data.begin()));
    EXPECT_EQ(out[0].length, 42u);
}

TEST(WireFramesTest, WhatCannotBecomeWireFramesIsRefusedWithoutOutput) {
    struct TCase {
        const char* what;
        TVnetHeader header;
        std::vector<uint8_t> frame;
        TWireSplit result;
    };
    TVnetHeader ufo;
    ufo.gso_type = kVnetGsoUDP;
    ufo.gso_size = 1472;
    TVnetHeader tcp6_on_ipv4;
    tcp6_on_ipv4.gso_type = kVnetGsoTCPv6;
    tcp6_on_ipv4.gso_size = 1448;
    TVnetHeader big_segments;
    big_segments.gso_type = kVnetGsoTCPv4;
    big_segments.gso_size = 8948;
    TVnetHeader checksum_outside;
    checksum_outside.flags = kVnetNeedsCsum;
    checksum_outside.csum_start = 60;
    checksum_outside.csum_offset = 16;
    const TCase cases[] = {
        {"fragmenting UDP merge", ufo, TcpSuperFrame(3000, 0x10), TWireSplit::wsUnsupported},
        {"merge type and header disagree", tcp6_on_ipv4, TcpSuperFrame(3000, 0x10),
         TWireSplit::wsUnsupported},
        {"jumbo segments", big_segments, TcpSuperFrame(20000, 0x10), TWireSplit::wsTooLong},
        {"jumbo frame", TVnetHeader{}, TcpSuperFrame(8000, 0x10), TWireSplit::wsTooLong},
        {"checksum beyond the frame", checksum_outside, TcpSuperFrame(0, 0x10),
         TWireSplit::wsUnsupported},
        {"header cut short", tcp6_on_ipv4, std::vector<uint8_t>(20, 0), TWireSplit::wsUnsupported},
        {"the virtio header alone", TVnetHeader{}, {}, TWireSplit::wsUnsupported},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = c.frame;
        std::vector<TDriverFrame> out(1);
        EXPECT_EQ(SplitWireFrame(c.header, frame, out), c.result);
        EXPECT_EQ(out.size(), 1u);
    }
}

}  // namespace
}  // namespace qb
