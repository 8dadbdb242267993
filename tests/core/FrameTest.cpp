/*
 * Tests frame decoding and re-encoding, flow and connection keys, connection tracking, the
 * hardware-address map and replay of real pcap captures. TFrameBuild assembles Ethernet frames and
 * fills their checksums with the local OnesSum and Fold helpers, so DecodeFrame and EncodeFrame
 * are checked against an independent computation. The kDecodeCases table drives the header-field,
 * truncation and unchanged-encode tests. Short and captured frames are copied into exactly-sized
 * heap buffers by THeapFrame so that any access past the last byte is caught by the address
 * sanitizer. EncodeFrame is always fed a record that DecodeFrame produced, sometimes with fields
 * changed, and its output is decoded again or checksum-checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Captures.h"
#include "common/Hash.h"
#include "core/engine/Frame.h"
#include "core/engine/HWMap.h"

namespace qb {
namespace {

using TBytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Test frames, built with their own checksum code so that the code under test
// is checked against an independent computation.

uint32_t OnesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // Adds bytes as big-endian 16-bit words: even offsets are high bytes and odd offsets low
    // bytes, so a trailing odd byte counts as a word padded with zero. For example, {0x01, 0x02,
    // 0x03} sums to 0x0102 + 0x0300 = 0x0402. Carries pile up in 32 bits for Fold, and the
    // starting sum lets a pseudo-header sum be chained in.
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] << 8 : p[i];
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void Put16(TBytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const TBytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Takes the leading 16 bytes of the address storage for IPv6 and the leading 4 bytes of the same
// storage for IPv4.
TBytes AddrBytes(const std::string& text) {
    const TIPAddr a = TIPAddr::Parse(text);
    const auto& bytes = a.V6Addr().bytes;
    return TBytes(bytes.begin(), bytes.begin() + (a.IsIPv6() ? 16 : 4));
}

struct TFrameBuild {
    int vlan = -1;  // -1: untagged
    bool ipv6 = false;
    uint16_t ether_type = 0;  // 0: from ipv6
    uint8_t proto = kIPProtoTCP;
    std::string src = "192.0.2.1";
    std::string dst = "198.51.100.7";
    uint16_t sport = 40000;
    uint16_t dport = 443;
    uint8_t tcp_flags = 0x18;
    uint8_t tcp_doff = 5;
    uint8_t ihl = 5;
    uint8_t tos = 0x10;
    uint8_t ttl = 64;
    // Payload bytes are 'a', 'b', ... repeating every 26, so the first payload byte is always 'a'.
    size_t payload = 11;
    size_t eth_padding = 0;  // bytes behind the IP packet
    size_t cut = 0;          // > 0: the frame ends after this many bytes

    // Where the IP header starts.
    size_t IPOffset() const { return vlan >= 0 ? 18 : 14; }

    TBytes Build() const {
        // Destination 02:00:00:00:00:02, then source 02:00:00:00:00:01, matching the strings
        // HeaderFields expects.
        TBytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
        const uint16_t type = ether_type != 0 ? ether_type : (ipv6 ? 0x86DD : 0x0800);
        if (vlan >= 0) {
            f.resize(16);
            Put16(f, 12, 0x8100);
            // 0xA000 puts 5 in the top three bits of the tag control word; vlan must fit the low
            // 12 bits.
            Put16(f, 14, static_cast<uint16_t>(0xA000 | vlan));  // priority 5
        }
        // The EtherType follows the tag when there is one, so it lands at offset 16 instead of 12.
        f.resize(f.size() + 2);
        Put16(f, f.size() - 2, type);

        TBytes l4;
        if (proto == kIPProtoTCP) {
            // The header takes tcp_doff words but never fewer than 20 bytes. A tcp_doff below 5
            // therefore still yields a full header whose data-offset field understates its size,
            // and extra words are zero.
            l4.assign(std::max<size_t>(tcp_doff, 5) * 4, 0);
            Put16(l4, 0, sport);
            Put16(l4, 2, dport);
            l4[4] = 0x12;  // sequence number
            // The data offset is the upper nibble of byte 12.
            l4[12] = static_cast<uint8_t>(tcp_doff << 4);
            l4[13] = tcp_flags;
            Put16(l4, 14, 8192);
        } else if (proto == kIPProtoUDP) {
            l4.assign(8, 0);
            Put16(l4, 0, sport);
            Put16(l4, 2, dport);
            // The UDP length covers the 8-byte header plus the payload.
            Put16(l4, 4, static_cast<uint16_t>(8 + payload));
        } else {
            // Any other protocol gets 8 filler bytes and no checksum.
            l4.assign(8, 0x08);  // an ICMP echo, say
        }
        for (size_t i = 0; i < payload; ++i) l4.push_back(static_cast<uint8_t>('a' + i % 26));

        const TBytes s = AddrBytes(src);
        const TBytes d = AddrBytes(dst);
        TBytes ip;
        uint32_t pseudo = 0;
        if (ipv6) {
            ip.assign(40, 0);
            // The traffic class is split across two bytes: its high nibble goes under version 6 in
            // byte 0, its low nibble into the top of byte 1. For tos 0xB9 these bytes are 0x6B and
            // 0x90.
            ip[0] = 0x60 | (tos >> 4);
            ip[1] = static_cast<uint8_t>(tos << 4);
            Put16(ip, 4, static_cast<uint16_t>(l4.size()));
            ip[6] = proto;
            ip[7] = ttl;
            std::copy(s.begin(), s.end(), ip.begin() + 8);
            std::copy(d.begin(), d.end(), ip.begin() + 24);
            // IPv6 pseudo-header sum: the 32 address bytes at offset 8, the upper-layer length and
            // the next-header value.
            pseudo = OnesSum(ip.data() + 8, 32) + static_cast<uint32_t>(l4.size()) + proto;
        } else {
            ip.assign(20, 0);
            // The header takes ihl words but never fewer than 20 bytes, with the extra bytes set
            // to 0x01 (NOP options). A smaller ihl still writes 20 bytes, and the raw ihl goes
            // into the header below, so decoding sees the stated length.
            ip.resize(std::max<size_t>(ihl, 5) * 4, 0x01);  // options: NOPs
            ip[0] = static_cast<uint8_t>(0x40 | ihl);
            ip[1] = tos;
            // The total length is the IP header plus the transport part; Ethernet padding is
            // excluded.
            Put16(ip, 2, static_cast<uint16_t>(ip.size() + l4.size()));
            ip[8] = ttl;
            ip[9] = proto;
            std::copy(s.begin(), s.end(), ip.begin() + 12);
            std::copy(d.begin(), d.end(), ip.begin() + 16);
            // Computed while the checksum field is still zero, then stored as the complement of
            // the folded sum.
            Put16(ip, 10, static_cast<uint16_t>(~Fold(OnesSum(ip.data(), ip.size()))));
            // IPv4 pseudo-header sum: the 8 address bytes at offset 12, the protocol and the
            // transport length.
            pseudo = OnesSum(ip.data() + 12, 8) + proto + static_cast<uint32_t>(l4.size());
        }
        // The TCP checksum sits at offset 16 and the UDP checksum at offset 6.
        const size_t checksum_at = proto == kIPProtoTCP ? 16 : 6;
        if (proto == kIPProtoTCP || proto == kIPProtoUDP) {
            Put16(l4, checksum_at,
                  static_cast<uint16_t>(~Fold(OnesSum(l4.data(), l4.size(), pseudo))));
        }
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), l4.begin(), l4.end());
        f.insert(f.end(), eth_padding, 0xEE);
        // Truncation comes last, so a cut frame keeps the header values and checksums of the
        // complete frame.
        if (cut > 0) f.resize(cut);
        return f;
    }
};

// Checks the IPv4 header checksum and the TCP/UDP checksum of a well-formed
// frame built above (its IP header at `ip`), over the lengths its IP header gives.
void ExpectChecksumsValid(const TBytes& f, size_t ip) {
    size_t l4 = 0;
    size_t l4_length = 0;
    uint32_t pseudo = 0;
    uint8_t proto = 0;
    // The version nibble picks the layout; the covered lengths come from the header, not from the
    // frame size, so Ethernet padding is never summed.
    if ((f[ip] >> 4) == 4) {
        const size_t header = (f[ip] & 0x0F) * 4u;
        EXPECT_EQ(Fold(OnesSum(&f[ip], header)), 0xFFFF) << "IPv4 header checksum";
        proto = f[ip + 9];
        l4 = ip + header;
        l4_length = Get16(f, ip + 2) - header;
        pseudo = OnesSum(&f[ip + 12], 8) + proto + static_cast<uint32_t>(l4_length);
    } else {
        proto = f[ip + 6];
        l4 = ip + 40;
        l4_length = Get16(f, ip + 4);
        pseudo = OnesSum(&f[ip + 8], 32) + static_cast<uint32_t>(l4_length) + proto;
    }
    if (proto == kIPProtoTCP || proto == kIPProtoUDP) {
        // A hard stop, so that a length field larger than the frame cannot make OnesSum read past
        // the vector.
        ASSERT_LE(l4 + l4_length, f.size());
        EXPECT_EQ(Fold(OnesSum(&f[l4], l4_length, pseudo)), 0xFFFF) << "transport checksum";
    }
}

// An exactly-sized heap copy, so that the address sanitizer sees any read or
// write behind the frame's last byte.
struct THeapFrame {
    explicit THeapFrame(const uint8_t* data, size_t n) : bytes(new uint8_t[n]), size(n) {
        if (n > 0) std::memcpy(bytes.get(), data, n);
    }
    // A span over exactly size bytes, with no slack a decoder could stray into unnoticed.
    std::span<uint8_t> Span() { return {bytes.get(), size}; }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// ---------------------------------------------------------------------------
// Decoding

struct TDecodeCase {
    const char* name;
    TFrameBuild build;
    // The kHasIP and kHasPorts bits the decoder is expected to set.
    uint8_t flags;
    uint16_t ether_type;  // host order
    uint16_t vlan_id;
    uint8_t ip_proto;
    uint16_t sport;
    uint16_t dport;
    uint8_t tcp_flags;
    int payload_offset;  // -1: the frame's length
};

// Udp and Ipv6 change a copy and return it, so they compose, as in Udp(Ipv6({})).
TFrameBuild Udp(TFrameBuild b) {
    b.proto = kIPProtoUDP;
    b.sport = 5353;
    b.dport = 53;
    return b;
}

TFrameBuild Ipv6(TFrameBuild b) {
    b.ipv6 = true;
    b.src = "2001:db8::1";
    b.dst = "2001:db8:ffff::2:3";
    return b;
}

// Builds a default frame description and lets a lambda change it, for cases that Udp and Ipv6 do
// not cover.
template <class F>
TFrameBuild With(F change) {
    TFrameBuild b;
    change(b);
    return b;
}

constexpr uint8_t kIP = TFrameInfo::kHasIP;
constexpr uint8_t kIPPorts = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;

// For well-formed frames, payload_offset is the Ethernet header (14, or 18 when tagged) plus the
// IP and transport headers; for example, ihl 7 gives 14 + 28 + 20 = 62. Cases without ports expect
// 0. The two bad data-offset cases still expect ports but put the payload at the frame's end.
const TDecodeCase kDecodeCases[] = {
    {"IPv4 TCP", {}, kIPPorts, 0x0800, 0, 6, 40000, 443, 0x18, 14 + 20 + 20},
    {"IPv4 UDP", Udp({}), kIPPorts, 0x0800, 0, 17, 5353, 53, 0, 14 + 20 + 8},
    {"IPv6 UDP", Udp(Ipv6({})), kIPPorts, 0x86DD, 0, 17, 5353, 53, 0, 14 + 40 + 8},
    {"IPv6 TCP", Ipv6({}), kIPPorts, 0x86DD, 0, 6, 40000, 443, 0x18, 14 + 40 + 20},
    {"802.1Q IPv4 TCP", With([](auto& b) { b.vlan = 0x123; }), kIPPorts, 0x0800, 0x123, 6, 40000,
     443, 0x18, 18 + 20 + 20},
    {"802.1Q IPv6 UDP", With([](auto& b) {
         b = Udp(Ipv6(b));
         b.vlan = 7;
     }),
     kIPPorts, 0x86DD, 7, 17, 5353, 53, 0, 18 + 40 + 8},
    {"IPv4 with options", With([](auto& b) { b.ihl = 7; }), kIPPorts, 0x0800, 0, 6, 40000, 443,
     0x18, 14 + 28 + 20},
    {"TCP with options", With([](auto& b) { b.tcp_doff = 8; }), kIPPorts, 0x0800, 0, 6, 40000, 443,
     0x18, 14 + 20 + 32},
    {"IPv4 ICMP: no ports", With([](auto& b) { b.proto = 1; }), kIP, 0x0800, 0, 1, 0, 0, 0, 0},
    {"ARP: EtherType only", With([](auto& b) { b.ether_type = 0x0806; }), 0, 0x0806, 0, 0, 0, 0, 0,
     0},
    {"IHL below 5: no ports", With([](auto& b) { b.ihl = 4; }), kIP, 0x0800, 0, 6, 0, 0, 0, 0},
    {"IHL past the frame", With([](auto& b) {
         // ihl 15 claims a 60-byte header, but the frame is cut after 56 header bytes. Only kIP is
         // expected: the IP fields are still read, while the ports are not.
         b.ihl = 15;
         b.cut = 14 + 56;
     }),
     kIP, 0x0800, 0, 6, 0, 0, 0, 0},
    {"TCP data offset below 5: empty payload", With([](auto& b) { b.tcp_doff = 2; }), kIPPorts,
     0x0800, 0, 6, 40000, 443, 0x18, -1},
    {"TCP data offset past the frame: empty payload", With([](auto& b) {
         // A 60-byte TCP header is claimed but only 40 bytes follow the IP header. The ports are
         // still decoded, and the payload offset becomes the frame length.
         b.tcp_doff = 15;
         b.cut = 14 + 20 + 40;
     }),
     kIPPorts, 0x0800, 0, 6, 40000, 443, 0x18, -1},
};

TEST(FrameDecode, HeaderFields) {
    for (const TDecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const TBytes f = c.build.Build();
        // The direction argument is stored unchanged in the record.
        const TFrameInfo info = DecodeFrame(f, 2);
        EXPECT_EQ(info.direction, 2u);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.EtherTypeValue(), c.ether_type);
        EXPECT_EQ(info.vlan_id, c.vlan_id);
        EXPECT_EQ(info.ip_proto, c.ip_proto);
        EXPECT_EQ(info.src_port_num, c.sport);
        EXPECT_EQ(info.dst_port_num, c.dport);
        EXPECT_EQ(info.tcp_flags, c.tcp_flags);
        const size_t expected_offset =
            c.payload_offset < 0 ? f.size() : static_cast<size_t>(c.payload_offset);
        EXPECT_EQ(info.payload_offset, expected_offset);
        EXPECT_EQ(info.dst_hw_addr.AsString(), "020000000002");
        EXPECT_EQ(info.src_hw_addr.AsString(), "020000000001");
        if (info.HasIP()) {
            EXPECT_EQ(info.src_ip_addr, TIPAddr::Parse(c.build.src));
            EXPECT_EQ(info.dst_ip_addr, TIPAddr::Parse(c.build.dst));
            EXPECT_EQ(info.ttl, c.build.ttl);
            // IPv6: the traffic class from its two header halves.
            EXPECT_EQ(info.tos, c.build.tos);
        } else {
            // Without the kHasIP flag, the address and TTL fields are zero.
            EXPECT_EQ(info.src_ip_addr, TIPAddr());
            EXPECT_EQ(info.ttl, 0);
        }
    }
}

TEST(FrameDecode, EtherTypeIsKeptInNetworkOrder) {
    TFrameBuild b;
    b.vlan = 42;
    const TFrameInfo info = DecodeFrame(b.Build(), 1);
    const uint8_t expected[2] = {0x08, 0x00};
    // ether_type holds the raw bytes 08 00 rather than a host-order number; with a tag it is the
    // inner type, and the tag's id goes to vlan_id.
    EXPECT_EQ(std::memcmp(&info.ether_type, expected, 2), 0);
    EXPECT_EQ(info.vlan_id, 42);
}

// Every prefix of every frame decodes without touching a byte behind it, keeps
// only flags the full frame has, never claims a payload beyond its end, and
// whatever it did decode agrees with the full frame.
TEST(FrameDecode, TruncatedFramesStayInside) {
    for (const TDecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const TBytes full = c.build.Build();
        const TFrameInfo whole = DecodeFrame(full, 1);
        for (size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            // The first n bytes of the frame, including n = 0 and the full length.
            THeapFrame copy(full.data(), n);
            const TFrameInfo info = DecodeFrame(copy.Span(), 1);
            // A prefix may lose flags but never gain one the full frame lacks.
            EXPECT_EQ(info.flags & ~whole.flags, 0);
            if (info.HasPorts()) {
                EXPECT_LE(info.payload_offset, n);
                EXPECT_EQ(info.src_port_num, whole.src_port_num);
                EXPECT_EQ(info.dst_port_num, whole.dst_port_num);
            }
            if (info.HasIP()) {
                EXPECT_EQ(info.dst_ip_addr, whole.dst_ip_addr);
            }
            // The MAC addresses are complete at 12 bytes; any shorter prefix leaves the source
            // address zero.
            if (n >= 12) {
                EXPECT_EQ(info.src_hw_addr, whole.src_hw_addr);
            }
            if (n < 12) {
                EXPECT_EQ(info.src_hw_addr, THWAddr::kZero);
            }
            if (n < 14) {
                EXPECT_EQ(info.ether_type, 0);
            }
            if (n == full.size()) {
                // memcmp over the whole record also requires any padding bytes inside TFrameInfo
                // to match, so decoding must set every byte the same way on each call.
                EXPECT_EQ(std::memcmp(&info, &whole, sizeof info), 0);
            }

            // Writing the full record into the short frame stays inside it too.
            EncodeFrame(copy.Span(), whole);
        }
    }
}

TEST(FrameDecode, Payload) {
    TFrameBuild b = Udp({});
    // Five payload bytes plus three padding bytes: FramePayload runs to the frame's end, padding
    // included, giving 8 bytes.
    b.payload = 5;
    b.eth_padding = 3;
    const TBytes f = b.Build();
    const TFrameInfo info = DecodeFrame(f, 1);
    const auto payload = FramePayload(f, info);
    ASSERT_EQ(payload.size(), 8u);
    EXPECT_EQ(payload[0], 'a');
    // A record that does not fit the frame, or one without ports, has none.
    EXPECT_TRUE(FramePayload(std::span(f).first(info.payload_offset - 1), info).empty());
    TFrameBuild icmp;
    icmp.proto = 1;
    const TBytes g = icmp.Build();
    EXPECT_TRUE(FramePayload(g, DecodeFrame(g, 1)).empty());
}

TEST(FrameDecode, TagWithoutRoomForItsEtherType) {
    TFrameBuild b;
    b.vlan = 5;
    const TBytes full = b.Build();
    // Sixteen bytes hold both MAC addresses and the tag with its control word, but not the inner
    // EtherType.
    THeapFrame copy(full.data(), 16);
    const TFrameInfo info = DecodeFrame(copy.Span(), 1);
    // The tag type is kept as the EtherType, and vlan_id stays 0 although the control word is
    // present.
    EXPECT_EQ(info.EtherTypeValue(), kEtherTypeVLAN);
    EXPECT_EQ(info.vlan_id, 0);
    EXPECT_EQ(info.flags, 0);
}

// The flow key covers addresses and ports but not TTL, ToS, TCP flags or the
// payload; and its bytes are fully determined by the frame.
TEST(FrameDecode, FlowKey) {
    TFrameBuild a;
    TFrameBuild same_flow = a;
    same_flow.ttl = 3;
    same_flow.tos = 0;
    same_flow.tcp_flags = 0x10;
    same_flow.payload = 300;
    TFrameBuild other_port = a;
    other_port.sport = 40001;
    TFrameBuild other_vlan = a;
    other_vlan.vlan = 9;

    const TFrameInfo info = DecodeFrame(a.Build(), 1);
    // The key's hash is the hash of the record's first 76 bytes.
    EXPECT_EQ(info.FlowKeyHash(), HashBytes(&info, 76));
    EXPECT_EQ(info.FlowKeyHash(), DecodeFrame(same_flow.Build(), 1).FlowKeyHash());
    EXPECT_NE(info.FlowKeyHash(), DecodeFrame(other_port.Build(), 1).FlowKeyHash());
    EXPECT_NE(info.FlowKeyHash(), DecodeFrame(other_vlan.Build(), 1).FlowKeyHash());
    // The direction is part of the key: the same frame decoded as direction 2 gives a different
    // hash.
    EXPECT_NE(info.FlowKeyHash(), DecodeFrame(a.Build(), 2).FlowKeyHash());

    // An ARP frame: every key byte behind the Ethernet fields is zero.
    TFrameBuild arp;
    arp.ether_type = 0x0806;
    const TFrameInfo arp_info = DecodeFrame(arp.Build(), 1);
    const auto key = arp_info.FlowKey();
    // For a non-IP frame, the key is zero from byte 28 onward and in bytes 1 to 3.
    EXPECT_TRUE(std::all_of(key.begin() + 28, key.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(key.begin() + 1, key.begin() + 4, [](uint8_t v) { return v == 0; }));
}

// ---------------------------------------------------------------------------
// Encoding

TEST(FrameEncode, UnchangedRecordLeavesAValidFrameAsItIs) {
    for (const TDecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        // Only complete, well-formed frames with ports are used, because for truncated or
        // inconsistent frames the record does not describe every header byte.
        if (c.flags != kIPPorts || c.payload_offset < 0 || c.build.cut > 0) continue;
        const TBytes original = c.build.Build();
        TBytes f = original;
        EncodeFrame(f, DecodeFrame(f, 1));
        EXPECT_EQ(f, original);
    }
}

TEST(FrameEncode, RewrittenFieldsRoundTripWithValidChecksums) {
    TFrameBuild options;
    options.ihl = 6;
    options.tcp_doff = 7;
    TFrameBuild tagged = Udp({});
    tagged.vlan = 100;
    TFrameBuild odd = Udp({});
    odd.payload = 13;
    TFrameBuild padded = Udp({});  // a short packet padded to the Ethernet minimum
    padded.payload = 2;
    padded.eth_padding = 16;
    // The builds are default TCP, UDP, both over IPv6, IPv4 and TCP options, a tagged frame, an
    // odd transport length (13 payload bytes, so the sum ends on a half word) and a padded frame.
    const TFrameBuild builds[] = {{},      Udp({}), Ipv6({}), Udp(Ipv6({})),
                                  options, tagged,  odd,      padded};

    for (size_t i = 0; i < std::size(builds); ++i) {
        SCOPED_TRACE(i);
        const TFrameBuild& b = builds[i];
        const TBytes original = b.Build();
        TBytes f = original;
        TFrameInfo info = DecodeFrame(f, 2);
        ASSERT_TRUE(info.HasPorts());
        // Every field EncodeFrame writes is changed, so each of them must round-trip.
        info.dst_hw_addr = THWAddr::kBroadcast;
        info.src_ip_addr = TIPAddr::Parse(b.ipv6 ? "fd00::99" : "10.1.2.3");
        info.dst_ip_addr = TIPAddr::Parse(b.ipv6 ? "fe80::1:2" : "172.16.254.1");
        info.src_port_num = 3128;
        info.dst_port_num = 65535;
        info.ttl = 1;
        info.tos = 0x2E;
        // TCP flags only exist in a TCP header.
        if (info.ip_proto == kIPProtoTCP) info.tcp_flags = 0x02;

        EncodeFrame(f, info);
        // Encoding rewrites in place and never resizes.
        ASSERT_EQ(f.size(), original.size());
        const TFrameInfo again = DecodeFrame(f, 2);
        // The decoded record matches the written one byte for byte, direction included.
        EXPECT_EQ(std::memcmp(&again, &info, sizeof info), 0);
        ExpectChecksumsValid(f, b.IPOffset());
        // The payload and the Ethernet padding are untouched.
        EXPECT_TRUE(std::equal(f.begin() + info.payload_offset, f.end(),
                               original.begin() + info.payload_offset));
    }
}

// The IPv6 traffic class straddles the version and the flow label: both are
// kept when a new class is written.
TEST(FrameEncode, Ipv6TrafficClassKeepsVersionAndFlowLabel) {
    TFrameBuild b = Ipv6({});
    b.tos = 0xB9;
    TBytes f = b.Build();
    const size_t ip = b.IPOffset();
    // Together with the 0x90 that tos 0xB9 left in byte 1, this sets the flow label to 0xABCDE.
    f[ip + 1] |= 0x0A;  // flow label 0xABCDE
    f[ip + 2] = 0xBC;
    f[ip + 3] = 0xDE;
    TFrameInfo info = DecodeFrame(f, 2);
    EXPECT_EQ(info.tos, 0xB9);
    info.tos = 0x2E;
    EncodeFrame(f, info);
    // The new class 0x2E splits into 0x2 under version 6, giving 0x62, and 0xE over the kept label
    // nibble A, giving 0xEA.
    EXPECT_EQ(f[ip], 0x62);
    EXPECT_EQ(f[ip + 1], 0xEA);
    EXPECT_EQ(f[ip + 2], 0xBC);
    EXPECT_EQ(f[ip + 3], 0xDE);
    EXPECT_EQ(DecodeFrame(f, 2).tos, 0x2E);
}

// The IP lengths decide what a checksum covers; when they point outside the
// frame (or are too short to be real), the transport header is left alone,
// while the IP header, which lies inside, is still rewritten.
TEST(FrameEncode, TransportOutsideTheFrameIsLeftAlone) {
    struct Case {
        const char* name;
        bool ipv6;
        int length_field;  // new IPv4 total length or IPv6 payload length
    };
    const Case cases[] = {
        {"IPv4 total length past the frame", false, 20 + 20 + 11 + 1},
        {"IPv4 total length below the header", false, 12},
        {"IPv4 transport shorter than a TCP header", false, 20 + 19},
        {"IPv6 payload length past the frame", true, 20 + 11 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFrameBuild b = c.ipv6 ? Ipv6({}) : TFrameBuild{};
        TBytes f = b.Build();
        // Total length is at IP offset 2 and payload length at offset 4. The IPv4 header checksum
        // is now stale; the encoder recomputes it below.
        Put16(f, 14 + (c.ipv6 ? 4 : 2), static_cast<uint16_t>(c.length_field));
        const size_t l4 = 14 + (c.ipv6 ? 40 : 20);
        // Transport bytes saved to show the encoder does not touch them.
        const TBytes transport_before(f.begin() + static_cast<long>(l4), f.end());

        TFrameInfo info = DecodeFrame(f, 1);
        info.src_port_num = 1;
        info.ttl = 9;
        // A heap copy of exact size, so any write past the frame is caught.
        THeapFrame copy(f.data(), f.size());
        EncodeFrame(copy.Span(), info);
        const TBytes after(copy.bytes.get(), copy.bytes.get() + copy.size);

        EXPECT_TRUE(std::equal(transport_before.begin(), transport_before.end(),
                               after.begin() + static_cast<long>(l4)));
        // The TTL change still lands, since the IP header lies inside the frame.
        EXPECT_EQ(DecodeFrame(after, 1).ttl, 9);
        if (!c.ipv6) {
            // The recomputed IPv4 header checksum is valid over the 20 header bytes.
            EXPECT_EQ(Fold(OnesSum(&after[14], 20)), 0xFFFF);
        }
    }
}

// In UDP a checksum field of 0 means no checksum, so a checksum that computes to 0 must be sent as
// 0xFFFF, which is the same value in ones' complement.
TEST(FrameEncode, ComputedZeroUdpChecksumIsSentAsAllOnes) {
    TBytes f = Udp({}).Build();
    TFrameInfo info = DecodeFrame(f, 1);
    // A first encode makes the frame exactly what the encoder would write, before the payload is
    // adjusted.
    EncodeFrame(f, info);
    // Adjust one payload word so that the checksum comes out as zero: the sum
    // over everything with checksum 0 must become 0xFFFF.
    const size_t l4 = 14 + 20;
    const size_t l4_length = Get16(f, 14 + 2) - 20u;
    // Zeroes the checksum and the first payload word, then sets that word to 0xFFFF minus the
    // rest. The sum then folds to 0xFFFF with a checksum of 0, so the correct checksum is ~0xFFFF
    // = 0.
    Put16(f, l4 + 6, 0);
    Put16(f, l4 + 8, 0);
    const uint32_t pseudo =
        OnesSum(&f[14 + 12], 8) + kIPProtoUDP + static_cast<uint32_t>(l4_length);
    const uint16_t rest = Fold(OnesSum(&f[l4], l4_length, pseudo));
    Put16(f, l4 + 8, static_cast<uint16_t>(0xFFFF - rest));
    ASSERT_EQ(Fold(OnesSum(&f[l4], l4_length, pseudo)), 0xFFFF);

    EncodeFrame(f, info);
    EXPECT_EQ(Get16(f, l4 + 6), 0xFFFF);
    ExpectChecksumsValid(f, 14);
}

TEST(FrameEncode, InternetChecksumOfKnownHeader) {
    // A well-known IPv4 header with its checksum (0xB861) zeroed.
    const uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(InternetChecksum(header), 0xB861);
    const uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
    // ~0x0402 is 0xFBFD.
    EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~0x0402));
}

// ---------------------------------------------------------------------------
// Connection table

TFrameInfo Flow(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    // Zero-initialised so that only the addresses and ports can affect ConnKey.
    TFrameInfo info{};
    info.src_ip_addr = TIPAddr::Parse(src);
    info.dst_ip_addr = TIPAddr::Parse(dst);
    info.src_port_num = sport;
    info.dst_port_num = dport;
    return info;
}

TEST(FrameConnKey, SymmetricSumOfAddressesAndPorts) {
    const TFrameInfo v4 = Flow("10.0.0.1", 1234, "10.0.0.2", 80);
    EXPECT_EQ(ConnKey(v4), ConnKey(Flow("10.0.0.2", 80, "10.0.0.1", 1234)));
    // Addition commutes, so swapping the source and destination sides gives the same key.
    EXPECT_EQ(ConnKey(v4), v4.src_ip_addr.V4Addr() + v4.dst_ip_addr.V4Addr() + 1234u + 80u);
    EXPECT_NE(ConnKey(v4), ConnKey(Flow("10.0.0.1", 1235, "10.0.0.2", 80)));

    const TFrameInfo v6 = Flow("2001:db8::1", 5000, "2001:db8::ffff:2", 443);
    EXPECT_EQ(ConnKey(v6), ConnKey(Flow("2001:db8::ffff:2", 443, "2001:db8::1", 5000)));
    // For IPv6, the four 32-bit words of each address are added to the two ports.
    uint32_t expected = 5000 + 443;
    for (int i = 0; i < 4; ++i) {
        expected += v6.src_ip_addr.V6Addr().DWord(i) + v6.dst_ip_addr.V6Addr().DWord(i);
    }
    EXPECT_EQ(ConnKey(v6), expected);

    // Mixed versions: the ports alone.
    EXPECT_EQ(ConnKey(Flow("10.0.0.1", 7, "2001:db8::1", 9)), 16u);
    // Additions wrap.
    EXPECT_EQ(ConnKey(Flow("255.255.255.255", 1, "0.0.0.0", 0)), 0u);
}

TEST(FrameConnTrack, LiveUsageWindowAcrossTickWrap) {
    // The difference 1000 - 941 = 59 is inside the window and 60 is outside. Across the wrap, 10 -
    // 0xFFFFFFF0 is 26 in unsigned arithmetic, while the reverse gives 2^32 - 26, far outside.
    EXPECT_TRUE(IsLiveUsageWatched(1000, 941));
    EXPECT_FALSE(IsLiveUsageWatched(1000, 940));
    EXPECT_TRUE(IsLiveUsageWatched(10, 0xFFFFFFF0u));   // 26 ticks across the wrap
    EXPECT_FALSE(IsLiveUsageWatched(0xFFFFFFF0u, 10));  // a request "in the future"
}

TEST(FrameConnTrack, BothDirectionsFeedOneEntryThatExpires) {
    TManualTickSource ticks(100);
    TCoreRuleConnTrackCache table(ticks);
    const TFrameInfo out = Flow("192.168.1.10", 50000, "203.0.113.5", 443);
    const TFrameInfo in = Flow("203.0.113.5", 443, "192.168.1.10", 50000);

    ConnTrackAdd(table, ConnKey(out), 100);
    ticks.Advance(3);
    // The reverse direction has the same key, so it feeds the same entry: bytes 100 + 1500,
    // created at tick 100, touched at 103.
    ConnTrackAdd(table, ConnKey(in), 1500);
    ASSERT_EQ(table.Count(), 1);
    const TCoreRuleConnTrackItem* item = table.Item(ConnKey(out));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Bytes(), 1600u);
    EXPECT_EQ(item->Created(), 100u);
    EXPECT_EQ(item->LastTouched(), 103u);

    // A different source port gives a different key and a second entry, also touched at 103.
    ConnTrackAdd(table, ConnKey(Flow("192.168.1.10", 50001, "203.0.113.5", 443)), 60);
    ASSERT_EQ(table.Count(), 2);

    // At tick 107 both entries are 4 ticks old and kept; at 108 they are 5 ticks old and purged.
    ticks.Advance(4);  // both were last touched 4 ticks ago: still alive
    table.PurgeExpired();
    EXPECT_EQ(table.Count(), 2);
    ticks.Advance(1);
    table.PurgeExpired();
    EXPECT_EQ(table.Count(), 0);
}

// ---------------------------------------------------------------------------
// Hardware-address map

TEST(FrameHWMap, KeyLayout) {
    const uint8_t bytes[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const THWAddr hw(bytes);
    // The MAC bytes fill the low 48 bits with the first byte lowest; the IPv6 key differs only by
    // a 1 in bit 48.
    EXPECT_EQ(THWMap::Key(hw, TAddrType::atIPv4), 0x00005E4D3C2B1A00ull);
    EXPECT_EQ(THWMap::Key(hw, TAddrType::atIPv6), 0x00015E4D3C2B1A00ull);
}

TEST(FrameHWMap, RebuildKeepsTheFirstAddressPerVersion) {
    THWAddr a;
    THWAddr b;
    ASSERT_TRUE(a.Parse("02-00-00-00-00-0A"));
    ASSERT_TRUE(b.Parse("02-00-00-00-00-0B"));
    const THWMap::TEntry entries[] = {
        {THWAddr::kZero, TIPAddr::Parse("127.0.0.1")},  // loopback: no hardware address
        {a, TIPAddr::Parse("fe80::a")},
        {a, TIPAddr::Parse("10.0.0.1")},
        {a, TIPAddr::Parse("10.0.0.2")},
        {b, TIPAddr::Parse("10.0.1.1")},
        {a, TIPAddr::Parse("2001:db8::a")},
    };
    THWMap map;
    map.Rebuild(entries);
    // Reads are made under the map's lock.
    TLockableGuard guard(map);
    EXPECT_EQ(map.Count(), 3);
    EXPECT_EQ(map.Lookup(a, TAddrType::atIPv4), TIPAddr::Parse("10.0.0.1"));
    EXPECT_EQ(map.Lookup(a, TAddrType::atIPv6), TIPAddr::Parse("fe80::a"));
    EXPECT_EQ(map.Lookup(b, TAddrType::atIPv4), TIPAddr::Parse("10.0.1.1"));
    EXPECT_EQ(map.Lookup(b, TAddrType::atIPv6), std::nullopt);
    EXPECT_EQ(map.Lookup(THWAddr::kZero, TAddrType::atIPv4), std::nullopt);

    // A rebuild replaces everything.
    map.Rebuild(std::span(entries).subspan(4, 1));
    EXPECT_EQ(map.Count(), 1);
    EXPECT_EQ(map.Lookup(a, TAddrType::atIPv4), std::nullopt);
}

TEST(FrameHWMap, SystemRebuildGivesConsistentEntries) {
    THWMap map;
    // Filled from whatever the system reports; the count may be zero, in which case the loop
    // checks nothing.
    map.Rebuild();
    TLockableGuard guard(map);
    for (int i = 0; i < map.Count(); ++i) {
        const uint64_t key = map.KeyAt(i);
        EXPECT_NE(key & 0xFFFFFFFFFFFFull, 0u);
        // Byte 6 of each key, above the 48 MAC bits, equals the Ver of the stored address.
        EXPECT_EQ(static_cast<uint8_t>(key >> 48), static_cast<uint8_t>(map.ValueAt(i).Ver()));
    }
}

// ---------------------------------------------------------------------------
// Real captures

// Frames of a classic pcap file with Ethernet link type, or nothing for any
// other file. A record that runs past the end of the file ends the list.
std::optional<std::vector<TBytes>> ReadEthernetPcap(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty buffer and then nullopt.
    const TBytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (file.size() < 24) return std::nullopt;
    uint32_t magic = 0;
    std::memcpy(&magic, file.data(), 4);
    bool swap = false;
    // The classic pcap magic numbers, in microsecond and nanosecond form, read in the host's byte
    // order or swapped.
    if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
        swap = false;
    } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
        swap = true;
    } else {
        return std::nullopt;
    }
    // Reads a 32-bit field at a byte offset in the file's byte order.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    if (u32(20) != 1) return std::nullopt;  // LINKTYPE_ETHERNET
    std::vector<TBytes> frames;
    size_t at = 24;
    // Each record is a 16-byte header whose word at offset 8 is the captured length, followed by
    // that many bytes. at never exceeds the file size, so the subtractions cannot wrap.
    while (file.size() - at >= 16) {
        const size_t length = u32(at + 8);
        at += 16;
        if (length > file.size() - at) break;
        frames.emplace_back(file.begin() + static_cast<long>(at),
                            file.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

TEST(FrameCaptures, ReplayDecodesInsideEveryFrame) {
    struct Capture {
        const char* file;
        int min_dns;   // frames with UDP port 53
        int min_vlan;  // tagged frames with ports
        int min_ipv6;  // IPv6 frames with ports
    };
    const Capture captures[] = {
        {"bad-dns-traffic.pcap", 100, 0, 0},
        {"bfd.pcap", 0, 10, 0},  // every frame tagged with VLAN 13
        {"quic-27.pcap", 0, 0, 20},
        {"ja3_lots_of_cipher_suites_2_anon.pcap", 0, 0, 0},  // frames cut short
        {"fuzz-2006-06-26-2594.pcap", 0, 0, 0},              // damaged headers
        {"BGP_redist.pcap", 0, 0, 0},                        // not Ethernet: skipped
    };
    for (const Capture& capture : captures) {
        SCOPED_TRACE(capture.file);
        const auto frames = ReadEthernetPcap(test::CapturePath(capture.file));
        // A missing, short or non-Ethernet file is skipped without failing.
        if (!frames) continue;
        EXPECT_FALSE(frames->empty());
        int dns = 0;
        int vlan = 0;
        int ipv6 = 0;
        for (const TBytes& bytes : *frames) {
            // Each frame gets an exact-size heap copy, so damaged headers that lead the decoder
            // past the end are caught.
            THeapFrame frame(bytes.data(), bytes.size());
            const TFrameInfo info = DecodeFrame(frame.Span(), 2);
            if (info.HasPorts()) {
                ASSERT_LE(info.payload_offset, frame.size);
                // 14 + 20 + 8 is the smallest Ethernet, IPv4 and UDP header stack that yields
                // ports.
                ASSERT_GE(info.payload_offset, 14 + 20 + 8);
                ASSERT_TRUE(info.HasIP());
                if (info.ip_proto == kIPProtoUDP &&
                    (info.src_port_num == 53 || info.dst_port_num == 53)) {
                    ++dns;
                }
                if (info.vlan_id != 0) ++vlan;
                if (info.src_ip_addr.IsIPv6()) ++ipv6;
            }
            if (capture.min_vlan > 0) {
                // Only the tagged capture sets min_vlan, and every one of its frames carries VLAN
                // 13.
                EXPECT_EQ(info.vlan_id, 13);
            }
            // Writing the decoded record back must stay inside the frame, even for cut or damaged
            // frames.
            EncodeFrame(frame.Span(), info);
            // Writing back what was read changes no Ethernet byte.
            const auto ethernet_end = bytes.begin() + std::min<long>(bytes.size(), 14);
            EXPECT_TRUE(std::equal(bytes.begin(), ethernet_end, frame.bytes.get()));
        }
        EXPECT_GE(dns, capture.min_dns);
        EXPECT_GE(vlan, capture.min_vlan);
        EXPECT_GE(ipv6, capture.min_ipv6);
    }
}

}  // namespace
}  // namespace qb
