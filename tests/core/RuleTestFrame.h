/*
 * Builds raw Ethernet frames byte by byte so tests can feed them to the frame decoder. Build
 * writes both MAC addresses and then either an ARP ethertype with a zero-filled body, or an IPv4
 * or IPv6 header followed by a bare TCP or UDP header carrying only the ports. Decode runs those
 * bytes through DecodeFrame and sets the adapter afterwards. Reply gives the mirrored frame of the
 * same flow. All multi-byte fields go out in network byte order, and checksums, identification and
 * flow label stay zero.
 */
#pragma once

// Frames for the rule-list and stream tests, built byte by byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/Frame.h"
#include "lib/IPUtil.h"

namespace qb {

// An Ethernet frame with IPv4 or IPv6 and TCP or UDP, or an ARP request.
struct TTestFrame {
    std::string src = "10.0.0.5";
    std::string dst = "1.2.3.4";
    uint16_t sport = 1234;
    uint16_t dport = 80;
    uint8_t proto = kIPProtoTCP;
    uint8_t tos = 0;
    uint8_t ttl = 64;
    bool arp = false;
    std::string src_mac = "02000000000A";
    std::string dst_mac = "02000000000B";
    uint32_t direction = 1;  // 1 sent, 2 received
    uint32_t adapter_id = 7;

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> f;
        auto put_mac = [&f](const std::string& text) {
            THWAddr mac;
            // A text that does not parse fails the test, but EXPECT_TRUE does not stop Build, so
            // bytes are still appended.
            EXPECT_TRUE(mac.Parse(text));
            f.insert(f.end(), mac.Value().begin(), mac.Value().end());
        };
        auto put16 = [&f](uint16_t v) {
            f.push_back(static_cast<uint8_t>(v >> 8));
            f.push_back(static_cast<uint8_t>(v));
        };
        put_mac(dst_mac);
        put_mac(src_mac);
        if (arp) {
            put16(kEtherTypeARP);
            // An ARP body for Ethernet and IPv4 is 28 bytes long. Every field is left zero.
            f.resize(f.size() + 28, 0);
            return f;
        }
        const TIPAddr s = TIPAddr::Parse(src);
        const TIPAddr d = TIPAddr::Parse(dst);
        // The family comes from src alone, so dst must be an address of the same kind.
        const bool v6 = s.IsIPv6();
        put16(v6 ? kEtherTypeIPv6 : kEtherTypeIPv4);
        // TCP's header without options is 20 bytes and UDP's is 8. The frames carry no payload.
        const size_t l4 = proto == kIPProtoTCP ? 20 : 8;
        if (v6) {
            // Version 6 goes in the top nibble, and the traffic class is split across two bytes.
            // For example, tos 0xB8 gives 0x6B then 0x80.
            f.push_back(static_cast<uint8_t>(0x60 | (tos >> 4)));
            f.push_back(static_cast<uint8_t>(tos << 4));
            put16(0);
            // The payload length counts only the L4 header.
            put16(static_cast<uint16_t>(l4));
            f.push_back(proto);
            f.push_back(ttl);
            f.insert(f.end(), s.V6Addr().bytes.begin(), s.V6Addr().bytes.end());
            f.insert(f.end(), d.V6Addr().bytes.begin(), d.V6Addr().bytes.end());
        } else {
            // Version 4 with a header length of five 32-bit words, so 20 bytes and no options.
            f.push_back(0x45);
            f.push_back(tos);
            // The total length is 40 for TCP and 28 for UDP.
            put16(static_cast<uint16_t>(20 + l4));
            put16(0);
            put16(0);
            f.push_back(ttl);
            f.push_back(proto);
            put16(0);
            // The IPv4 address is taken from the first four bytes of the address storage.
            f.insert(f.end(), s.V6Addr().bytes.begin(), s.V6Addr().bytes.begin() + 4);
            f.insert(f.end(), d.V6Addr().bytes.begin(), d.V6Addr().bytes.begin() + 4);
        }
        put16(sport);
        put16(dport);
        // The ports filled the first 4 bytes, so TCP is padded by 16 more bytes and UDP by 4.
        f.resize(f.size() + l4 - 4, 0);
        // The TCP header starts 20 bytes from the end, and its data offset byte sits at offset 12,
        // which is size minus 8. The value 0x50 means 5 words.
        if (proto == kIPProtoTCP) f[f.size() - 8] = 0x50;  // data offset 5
        return f;
    }

    // The adapter is the capture thread's to fill in.
    TFrameInfo Decode() const {
        TFrameInfo info = DecodeFrame(Build(), direction);
        info.adapter_id = adapter_id;
        return info;
    }

    // The same flow seen the other way round.
    TTestFrame Reply() const {
        // Protocol, tos, ttl and adapter are copied unchanged. Only the endpoints and the
        // direction flip.
        TTestFrame r = *this;
        std::swap(r.src, r.dst);
        std::swap(r.sport, r.dport);
        std::swap(r.src_mac, r.dst_mac);
        r.direction = direction == 1 ? 2 : 1;
        return r;
    }
};

}  // namespace qb
