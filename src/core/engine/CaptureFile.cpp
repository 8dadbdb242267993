/*
 * Reads classic pcap and pcapng captures frame by frame and turns each frame into an Ethernet
 * frame with a microsecond timestamp. The constructor reads the magic to choose the format, byte
 * order and time unit. Next dispatches to NextPcap or NextPcapNG, which read record headers
 * through Read and the order-aware U16/U32, then hand each payload to ToEthernet. frames_ counts
 * frames returned, and reading_ names the frame in progress so that truncation errors can cite it.
 * pcapng interface descriptions collect in interfaces_ and are dropped at each section header;
 * every error leaves through Fail as ECaptureError.
 */
#include "core/engine/CaptureFile.h"

#include <algorithm>
#include <cstring>

namespace qb {
namespace {

constexpr uint32_t kLinkBSDLoopback = 0;  // address family in the capturing host's order
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkOpenBSDLoopback = 108;  // address family in network order
constexpr uint32_t kLinkLinuxCooked = 113;
constexpr uint32_t kLinkLinuxCooked2 = 276;
constexpr uint32_t kLinkRawIP = 101;
constexpr uint32_t kLinkRawIPv4 = 228;
constexpr uint32_t kLinkRawIPv6 = 229;

// Only the single link type of a classic pcap is checked here. pcapng link types come per
// interface and are rejected later, in ToEthernet.
bool Supported(uint32_t link_type) {
    return link_type == kLinkBSDLoopback || link_type == kLinkOpenBSDLoopback ||
           link_type == kLinkEthernet || link_type == kLinkLinuxCooked ||
           link_type == kLinkLinuxCooked2 || link_type == kLinkRawIP || link_type == kLinkRawIPv4 ||
           link_type == kLinkRawIPv6;
}

// This type value reads the same in either byte order, so a section header is recognised before
// its byte order is known.
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 1;
constexpr uint32_t kBlockSimplePacket = 3;
constexpr uint32_t kBlockEnhancedPacket = 6;

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// The EtherType of a loopback frame's address family: IPv4 is 2 everywhere,
// IPv6 is 10 (Linux), 24, 28 or 30 (the BSDs and their kin). The value is
// read in both byte orders, as the capturing host's order is not recorded.
// 0 for any other family: the frame is counted, not inspected.
uint16_t LoopbackEtherType(uint32_t family) {
    // A family of 2 written by a host of the other byte order reads as 0x02000000 and matches on
    // the swapped pass.
    for (const uint32_t f : {family, Swap32(family)}) {
        if (f == 2) return 0x0800;
        if (f == 10 || f == 24 || f == 28 || f == 30) return 0x86DD;
    }
    return 0;
}

}  // namespace

TCaptureReader::TCaptureReader(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw ECaptureError(Format("The capture %s cannot be opened", path.c_str()));
    uint8_t magic[4];
    // Only a file with no bytes at all counts as empty; one to three bytes fail as a truncated
    // header.
    if (!Read(magic, sizeof magic, true)) Fail("The capture is empty");
    uint32_t value = 0;
    // The raw value is compared in memory order, which is why each pcap magic appears below in
    // both byte orders.
    std::memcpy(&value, magic, 4);
    if (value == kBlockSectionHeader) {
        pcapng_ = true;
        // The block's length and the byte-order magic follow.
        uint8_t rest[8];
        Read(rest, sizeof rest, false);
        uint32_t order = 0;
        std::memcpy(&order, rest + 4, 4);
        if (order == 0x1A2B3C4D) {
            swapped_ = false;
        } else if (order == 0x4D3C2B1A) {
            swapped_ = true;
        } else {
            Fail("The capture's section header has no valid byte-order mark");
        }
        // The length is read only after swapped_ is set, because U32 depends on it.
        const uint32_t length = U32(rest);
        // 28 bytes is the smallest section header; blocks are padded to multiples of 4.
        if (length < 28 || length > kMaxRecord || length % 4 != 0) {
            Fail("The capture's section header has an invalid length");
        }
        // Type, length and byte-order mark, 12 bytes in all, are already consumed, so a 28-byte
        // header leaves a 16-byte body.
        std::vector<uint8_t> body(length - 12);
        Read(body.data(), body.size(), false);
        ReadSectionHeader(body);
        return;
    }
    switch (value) {
        case 0xA1B2C3D4:
            break;
        case 0xD4C3B2A1:
            swapped_ = true;
            break;
        case 0xA1B23C4D:
            nanoseconds_ = true;
            break;
        case 0x4D3CB2A1:
            swapped_ = nanoseconds_ = true;
            break;
        default:
            Fail("The file is neither a pcap nor a pcapng capture");
    }
    uint8_t header[20];
    Read(header, sizeof header, false);
    // The global header has 20 bytes after the magic, with the link type at offset 16; only its
    // low 16 bits name the link type.
    link_type_ = U32(header + 16) & 0xFFFF;
    if (!Supported(link_type_)) {
        Fail(
            Format("The capture's link type %u is not supported (Ethernet, Linux cooked, "
                   "loopback and raw IP captures are)",
                   link_type_));
    }
}

bool TCaptureReader::Next(TCaptureFrame& frame) {
    return pcapng_ ? NextPcapNG(frame) : NextPcap(frame);
}

bool TCaptureReader::NextPcap(TCaptureFrame& frame) {
    uint8_t header[16];
    // reading_ is set before the read so that a cut-off record is reported as this frame; frames_
    // grows only once a header has arrived.
    reading_ = frames_ + 1;
    if (!Read(header, sizeof header, true)) return false;
    ++frames_;
    // The 16-byte record header holds seconds, fraction, captured length and original length; the
    // original length is not used.
    const uint32_t seconds = U32(header);
    const uint32_t fraction = U32(header + 4);
    const uint32_t captured = U32(header + 8);
    // The cap is checked before allocating, so a corrupt length cannot request a huge buffer.
    if (captured > kMaxRecord) {
        Fail(Format("Frame %llu claims %u captured bytes: the capture is broken",
                    static_cast<unsigned long long>(frames_), captured));
    }
    std::vector<uint8_t> data(captured);
    Read(data.data(), data.size(), false);
    frame.number = frames_;
    // For seconds 5 and fraction 250000 this gives 5,250,000 µs. In a nanosecond file, a fraction
    // of 250,000,000 is divided by 1000 to give the same result.
    frame.time_us = uint64_t{seconds} * 1'000'000 + (nanoseconds_ ? fraction / 1000 : fraction);
    ToEthernet(link_type_, data.data(), data.size(), frame);
    return true;
}

bool TCaptureReader::NextPcapNG(TCaptureFrame& frame) {
    for (;;) {
        uint8_t header[8];
        // A block that breaks off is taken as the next frame's.
        reading_ = frames_ + 1;
        if (!Read(header, sizeof header, true)) return false;
        uint32_t type = U32(header);
        uint32_t length = U32(header + 4);
        if (type == kBlockSectionHeader) {
            // A new section may change the byte order; the length is read
            // again once the order is known.
            uint8_t order_bytes[4];
            Read(order_bytes, sizeof order_bytes, false);
            uint32_t order = 0;
            std::memcpy(&order, order_bytes, 4);
            if (order == 0x1A2B3C4D) {
                swapped_ = false;
            } else if (order == 0x4D3C2B1A) {
                swapped_ = true;
            } else {
                Fail(Format("The section header after frame %llu has no valid byte-order mark",
                            static_cast<unsigned long long>(frames_)));
            }
            // The length is read again here because the first read used the previous section's
            // byte order.
            length = U32(header + 4);
            if (length < 28 || length > kMaxRecord || length % 4 != 0) {
                Fail(Format("The section header after frame %llu has an invalid length",
                            static_cast<unsigned long long>(frames_)));
            }
            std::vector<uint8_t> body(length - 12);
            Read(body.data(), body.size(), false);
            ReadSectionHeader(body);
            continue;
        }
        // 12 bytes is the smallest block: type, length and the trailing repeated length.
        if (length < 12 || length > kMaxRecord || length % 4 != 0) {
            Fail(
                Format("The block after frame %llu has an invalid length (%u bytes): the capture "
                       "is broken",
                       static_cast<unsigned long long>(frames_), length));
        }
        // A 32-byte block gives a 24-byte body, whose last 4 bytes repeat the length, leaving 20
        // bytes of content.
        std::vector<uint8_t> body(length - 8);
        Read(body.data(), body.size(), false);
        // The body ends with the block length repeated.
        const size_t content = body.size() - 4;
        if (U32(body.data() + content) != length) {
            Fail(
                Format("The block after frame %llu does not end where its length says: the "
                       "capture is broken",
                       static_cast<unsigned long long>(frames_)));
        }
        if (type == kBlockInterface) {
            body.resize(content);
            ReadInterface(body);
            continue;
        }
        // Other block types are skipped, but only after their length has been validated.
        if (type != kBlockEnhancedPacket && type != kBlockSimplePacket) continue;

        ++frames_;
        frame.number = frames_;
        uint32_t interface = 0;
        uint64_t stamp = 0;
        size_t offset = 0;
        size_t captured = 0;
        if (type == kBlockEnhancedPacket) {
            // Enhanced packet layout: interface (0), timestamp high and low words (4, 8), captured
            // length (12), original length (16), data from 20.
            if (content < 20)
                Fail(Format("Frame %llu is cut short", static_cast<unsigned long long>(frames_)));
            interface = U32(body.data());
            stamp = (uint64_t{U32(body.data() + 4)} << 32) | U32(body.data() + 8);
            captured = U32(body.data() + 12);
            offset = 20;
        } else {
            if (content < 4)
                Fail(Format("Frame %llu is cut short", static_cast<unsigned long long>(frames_)));
            // A simple packet records only the original length, so the captured size is whatever
            // data the block holds, up to that length.
            captured = std::min<size_t>(U32(body.data()), content - 4);
            offset = 4;
        }
        if (captured > content - offset) {
            Fail(Format("Frame %llu claims more bytes than its block holds: the capture is broken",
                        static_cast<unsigned long long>(frames_)));
        }
        // Simple packets leave interface at 0, so they need at least one interface description in
        // the section.
        if (interface >= interfaces_.size()) {
            Fail(Format("Frame %llu names interface %u, which the capture does not describe",
                        static_cast<unsigned long long>(frames_), interface));
        }
        const TInterface& from = interfaces_[interface];
        // At 1,000,000,000 units per second a stamp is divided by 1000; at 1000 units it is
        // multiplied by 1000. ReadInterface accepts only divisors or multiples of a million, so
        // both branches are exact and neither divides by zero.
        frame.time_us = from.units_per_second >= 1'000'000
                            ? stamp / (from.units_per_second / 1'000'000)
                            : stamp * (1'000'000 / from.units_per_second);
        ToEthernet(from.link_type, body.data() + offset, captured, frame);
        return true;
    }
}

// Returns false only when end_allowed is set and nothing was read, which is a clean end of file. A
// partial read always fails.
bool TCaptureReader::Read(void* data, size_t size, bool end_allowed) {
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    const auto got = static_cast<size_t>(in_.gcount());
    if (got == size) return true;
    if (got == 0 && end_allowed) return false;
    // reading_ is still 0 while the file header is being read, so the error names the header
    // rather than a frame.
    if (reading_ == 0) Fail("The capture is truncated in its header");
    Fail(Format("The capture is truncated in frame %llu",
                static_cast<unsigned long long>(reading_)));
}

uint16_t TCaptureReader::U16(const uint8_t* p) const {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return swapped_ ? __builtin_bswap16(v) : v;
}

uint32_t TCaptureReader::U32(const uint8_t* p) const {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return swapped_ ? Swap32(v) : v;
}

// The section body is not inspected; only the interface table is reset.
void TCaptureReader::ReadSectionHeader(const std::vector<uint8_t>& /*body*/) {
    // Interface numbers start afresh in every section.
    interfaces_.clear();
}

void TCaptureReader::ReadInterface(const std::vector<uint8_t>& body) {
    // The fixed part is the link type, 2 reserved bytes and the snapshot length; options start at
    // offset 8.
    if (body.size() < 8) Fail("An interface description is cut short");
    TInterface interface;
    interface.link_type = U16(body.data());
    // Options: code, length, value padded to 4 bytes; if_tsresol is code 9.
    size_t at = 8;
    while (at + 4 <= body.size()) {
        const uint16_t code = U16(body.data() + at);
        const uint16_t length = U16(body.data() + at + 2);
        at += 4;
        // Code 0 ends the options. An option that overruns the body also stops the scan, keeping
        // whatever was parsed before it.
        if (code == 0 || at + length > body.size()) break;
        // When the high bit is set the exponent is a power of 2; otherwise it is a power of 10.
        // For example, 6 means 10^6 and 0x8A means 2^10.
        if (code == 9 && length >= 1) {
            const uint8_t resolution = body[at];
            const uint8_t exponent = resolution & 0x7F;
            uint64_t units = 1;
            bool fits = true;
            for (uint8_t i = 0; i < exponent && fits; ++i) {
                // Multiplying stops once units exceed 2^40, so neither base can overflow 64 bits.
                if (units > (uint64_t{1} << 40)) fits = false;
                units *= (resolution & 0x80) != 0 ? 2 : 10;
            }
            // Resolutions finer than nanoseconds or coarser than seconds
            // that are not powers of ten are read as microseconds.
            if (fits && units >= 1 && (units % 1'000'000 == 0 || 1'000'000 % units == 0)) {
                interface.units_per_second = units;
            }
        }
        // Values are padded to 4 bytes, so a 1-byte value advances by 4 and a 5-byte value by 8.
        at += (static_cast<size_t>(length) + 3) & ~size_t{3};
    }
    interfaces_.push_back(interface);
}

void TCaptureReader::ToEthernet(uint32_t link_type, const uint8_t* data, size_t size,
                                TCaptureFrame& frame) {
    // frame may be reused between calls, so its old bytes are dropped first.
    frame.data.clear();
    switch (link_type) {
        case kLinkEthernet:
            frame.data.assign(data, data + size);
            return;
        case kLinkLinuxCooked:
        case kLinkLinuxCooked2: {
            // Linux cooked v1 has a 16-byte header with the protocol at offset 14; v2 has 20 bytes
            // with the protocol at offset 0. The protocol is copied as-is into the EtherType
            // position.
            const size_t header = link_type == kLinkLinuxCooked ? 16 : 20;
            const size_t protocol_at = link_type == kLinkLinuxCooked ? 14 : 0;
            if (size < header) {
                Fail(Format("Frame %llu is shorter than its link header",
                            static_cast<unsigned long long>(frames_)));
            }
            // Destination and source unknown (zero); the protocol as EtherType.
            frame.data.assign(12, 0);
            frame.data.push_back(data[protocol_at]);
            frame.data.push_back(data[protocol_at + 1]);
            frame.data.insert(frame.data.end(), data + header, data + size);
            return;
        }
        case kLinkBSDLoopback:
        case kLinkOpenBSDLoopback: {
            if (size < 4) {
                Fail(Format("Frame %llu is shorter than its link header",
                            static_cast<unsigned long long>(frames_)));
            }
            uint32_t family = 0;
            // The family is copied raw rather than through U32, because LoopbackEtherType tries
            // both byte orders itself.
            std::memcpy(&family, data, 4);
            const uint16_t ether_type = LoopbackEtherType(family);
            frame.data.assign(12, 0);
            frame.data.push_back(static_cast<uint8_t>(ether_type >> 8));
            frame.data.push_back(static_cast<uint8_t>(ether_type));
            frame.data.insert(frame.data.end(), data + 4, data + size);
            return;
        }
        case kLinkRawIP:
        case kLinkRawIPv4:
        case kLinkRawIPv6: {
            // The EtherType from the IP version.
            const bool v6 = size > 0 && (data[0] >> 4) == 6;
            frame.data.assign(12, 0);
            frame.data.push_back(v6 ? 0x86 : 0x08);
            frame.data.push_back(v6 ? 0xDD : 0x00);
            frame.data.insert(frame.data.end(), data, data + size);
            return;
        }
        default:
            Fail(
                Format("Frame %llu has the link type %u, which is not supported (Ethernet, Linux "
                       "cooked, loopback and raw IP captures are)",
                       static_cast<unsigned long long>(frames_), link_type));
    }
}

// Every reader error, including truncation and unsupported link types, leaves through this single
// throw.
void TCaptureReader::Fail(const std::string& what) const { throw ECaptureError(what); }

}  // namespace qb
