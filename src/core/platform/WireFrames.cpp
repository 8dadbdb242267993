/*
 * Turns one received frame described by a TVnetHeader into wire-sized TDriverFrames appended to
 * `out`, each marked received and a wire copy. SplitWireFrame is the entry: a plain frame is
 * copied whole after any pending checksum is filled in, while a merged TCP or UDP frame goes to
 * Segment, which cuts the payload into gso_size pieces and rewrites each copy's IP and transport
 * headers and checksums. On failure `out` keeps its size from before the call, and the result
 * tells an unsupported frame from one that is too long.
 */
#include "core/platform/WireFrames.h"

#include <algorithm>
#include <cstring>

#include "lib/Protocols.h"

namespace qb {

namespace {

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t LoadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void StoreBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One's complement sum of 16-bit big-endian words (an odd last byte padded).
uint64_t Sum(const uint8_t* p, size_t n, uint64_t sum = 0) {
    for (; n >= 2; p += 2, n -= 2) sum += LoadBE16(p);
    // E.g. the bytes 12 34 56 add 0x1234 and 0x5600.
    if (n == 1) sum += static_cast<uint64_t>(p[0]) << 8;
    return sum;
}

// Adds the carries back in until the sum fits 16 bits, e.g. 0x12345 becomes 0x2345 + 0x1 = 0x2346.
uint16_t Fold(uint64_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The checksum to store: 0 is sent as 0xFFFF, as the system does when it
// completes a checksum (for UDP, 0 would mean "no checksum").
uint16_t Final(uint64_t sum) {
    const auto value = static_cast<uint16_t>(~Fold(sum));
    return value == 0 ? 0xFFFF : value;
}

// Where the IP header begins: behind the Ethernet header and one 802.1Q tag.
size_t NetworkOffset(std::span<const uint8_t> frame, uint16_t& ether_type) {
    // 0 means no usable offset, since a valid one is at least the Ethernet header length.
    if (frame.size() < kEthHeaderLength) return 0;
    ether_type = LoadBE16(frame.data() + 12);
    if (ether_type != kEtherTypeVLAN) return kEthHeaderLength;
    if (frame.size() < kEthHeaderLength + kVLANTagLength) return 0;
    // Only one tag is skipped; the EtherType behind it is what the caller checks.
    ether_type = LoadBE16(frame.data() + 16);
    return kEthHeaderLength + kVLANTagLength;
}

// emplace_back may move earlier elements, so the returned reference is used only until the next
// Append.
TDriverFrame& Append(std::vector<TDriverFrame>& out) {
    TDriverFrame& frame = out.emplace_back();
    frame.device_flags = kFrameReceived;
    frame.wire_copy = true;
    return frame;
}

// Cuts a TCP or UDP super-frame into segments of `mss` payload bytes each.
TWireSplit Segment(const TVnetHeader& header, std::span<uint8_t> frame,
                   std::vector<TDriverFrame>& out) {
    uint16_t ether_type = 0;
    const size_t l3 = NetworkOffset(frame, ether_type);
    if (l3 == 0) return TWireSplit::wsUnsupported;
    // The ECN bit is masked off so the type compares against the plain merge kinds.
    const uint8_t type = header.gso_type & static_cast<uint8_t>(~kVnetGsoECN);
    // A UDP merge may be IPv4 or IPv6; a TCP merge must match the family its type names.
    const bool ipv4 = type != kVnetGsoTCPv6 && ether_type == kEtherTypeIPv4;
    const bool ipv6 = ether_type == kEtherTypeIPv6;
    if (!ipv4 && !ipv6) return TWireSplit::wsUnsupported;
    if ((type == kVnetGsoTCPv4 && !ipv4) || (type == kVnetGsoTCPv6 && !ipv6)) {
        return TWireSplit::wsUnsupported;
    }
    const uint8_t* ip = frame.data() + l3;
    size_t ip_length = 0;
    uint8_t proto = 0;
    if (ipv4) {
        if (frame.size() < l3 + kIPv4HeaderLength) return TWireSplit::wsUnsupported;
        // IHL counts 32-bit words, e.g. 0x45 gives 20 bytes; a too-short header is rejected below.
        ip_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
        proto = ip[9];
    } else {
        ip_length = kIPv6HeaderLength;
        if (frame.size() < l3 + ip_length) return TWireSplit::wsUnsupported;
        proto = ip[6];  // extension headers are not walked
    }
    const bool tcp = type == kVnetGsoTCPv4 || type == kVnetGsoTCPv6;
    if (ip_length < kIPv4HeaderLength || proto != (tcp ? kIPProtoTCP : kIPProtoUDP)) {
        return TWireSplit::wsUnsupported;
    }
    const size_t l4 = l3 + ip_length;
    if (frame.size() < l4 + (tcp ? kTCPHeaderLength : kUDPHeaderLength)) {
        return TWireSplit::wsUnsupported;
    }
    // The TCP data offset is the high nibble of byte 12 in words, e.g. 0x50 gives 20 and 0x80
    // gives 32 with options.
    const size_t l4_length = tcp ? static_cast<size_t>(frame[l4 + 12] >> 4) * 4 : kUDPHeaderLength;
    const size_t headers = l4 + l4_length;
    const size_t mss = header.gso_size;
    if (l4_length < (tcp ? kTCPHeaderLength : kUDPHeaderLength) || frame.size() < headers ||
        mss == 0) {
        return TWireSplit::wsUnsupported;
    }
    // Every segment is the headers plus at most mss bytes and must fit one frame buffer.
    if (headers + mss > kFrameBufferSize) return TWireSplit::wsTooLong;

    // With no payload the do-while still emits one header-only segment.
    const size_t payload = frame.size() - headers;
    const uint16_t ip_id = ipv4 ? LoadBE16(ip + 4) : 0;
    const uint32_t seq = tcp ? LoadBE32(frame.data() + l4 + 4) : 0;
    const uint8_t flags = tcp ? frame[l4 + 13] : 0;
    size_t offset = 0;
    size_t index = 0;
    do {
        // E.g. 3000 payload bytes with mss 1448 give chunks of 1448, 1448 and 104, and only the
        // third is last.
        const size_t chunk = std::min(mss, payload - offset);
        const bool last = offset + chunk >= payload;
        TDriverFrame& segment = Append(out);
        uint8_t* p = segment.data.data();
        std::memcpy(p, frame.data(), headers);
        std::memcpy(p + headers, frame.data() + headers + offset, chunk);
        segment.length = static_cast<uint32_t>(headers + chunk);
        uint8_t* sip = p + l3;
        uint8_t* sl4 = p + l4;
        const size_t l4_total = l4_length + chunk;
        uint64_t pseudo = 0;
        if (ipv4) {
            // Total length per segment, e.g. 20 + 20 + 1448 = 1488; the IPv4 ID then grows by one
            // per segment.
            StoreBE16(sip + 2, static_cast<uint16_t>(ip_length + l4_total));
            StoreBE16(sip + 4, static_cast<uint16_t>(ip_id + index));
            // The header checksum field must be zero while the header is summed.
            StoreBE16(sip + 10, 0);
            StoreBE16(sip + 10, static_cast<uint16_t>(~Fold(Sum(sip, ip_length))));
            // The pseudo-header sum: both addresses, the protocol and the transport length,
            // carried into the transport checksum below.
            pseudo = Sum(sip + 12, 8) + proto + l4_total;
        } else {
            StoreBE16(sip + 4, static_cast<uint16_t>(l4_total));
            pseudo = Sum(sip + 8, 32) + proto + l4_total;
        }
        size_t checksum_at = 0;
        if (tcp) {
            // Each segment's sequence number is the first one plus its payload offset, wrapping
            // modulo 2^32.
            StoreBE32(sl4 + 4, seq + static_cast<uint32_t>(offset));
            uint8_t f = flags;
            if (!last) f &= static_cast<uint8_t>(~0x09);      // FIN and PSH end the merge only
            if (index > 0) f &= static_cast<uint8_t>(~0x80);  // CWR starts it only
            sl4[13] = f;
            checksum_at = 16;
        } else {
            StoreBE16(sl4 + 4, static_cast<uint16_t>(l4_total));
            checksum_at = 6;
        }
        StoreBE16(sl4 + checksum_at, 0);
        // The transport checksum covers this segment's header and payload, starting from the
        // pseudo-header sum, with the field zeroed first.
        StoreBE16(sl4 + checksum_at, Final(Sum(sl4, l4_total, pseudo)));
        offset += chunk;
        ++index;
    } while (offset < payload);
    return TWireSplit::wsDone;
}

}  // namespace

TWireSplit SplitWireFrame(const TVnetHeader& header, std::span<uint8_t> frame,
                          std::vector<TDriverFrame>& out) {
    if (frame.empty()) return TWireSplit::wsUnsupported;
    const uint8_t type = header.gso_type & static_cast<uint8_t>(~kVnetGsoECN);
    if (type == kVnetGsoTCPv4 || type == kVnetGsoTCPv6 || type == kVnetGsoUDPL4) {
        // A merge type with gso_size 0 that fits one buffer is handled as a plain frame.
        if (frame.size() <= kFrameBufferSize && header.gso_size == 0) {
            // Nothing to cut; only the checksum may be missing.
        } else {
            const size_t before = out.size();
            const TWireSplit result = Segment(header, frame, out);
            // Drops segments already appended so a failed cut leaves `out` unchanged.
            if (result != TWireSplit::wsDone) out.resize(before);
            return result;
        }
    } else if (type != kVnetGsoNone) {
        return TWireSplit::wsUnsupported;
    }
    if (frame.size() > kFrameBufferSize) return TWireSplit::wsTooLong;
    if ((header.flags & kVnetNeedsCsum) != 0) {
        const size_t start = header.csum_start;
        const size_t at = start + header.csum_offset;
        // Both the summed range and the two-byte field must lie inside the frame.
        if (start >= frame.size() || at + 2 > frame.size()) return TWireSplit::wsUnsupported;
        // The field holds the pseudo-header's sum already.
        const uint16_t value = Final(Sum(frame.data() + start, frame.size() - start));
        StoreBE16(frame.data() + at, value);
    }
    TDriverFrame& copy = Append(out);
    // The copy fits, since frames over kFrameBufferSize were rejected above.
    std::memcpy(copy.data.data(), frame.data(), frame.size());
    copy.length = static_cast<uint32_t>(frame.size());
    return TWireSplit::wsDone;
}

}  // namespace qb
