/*
 * Holds the parts of the packet driver that do not depend on a backend: replacing a frame's bytes,
 * checking LAN ranges, dropping held frames in batches, keeping the last error text, choosing a
 * backend by name, and helpers that empty event descriptors and read IP header fields. DropFrames
 * passes packet ids to each backend's DropPackets in chunks. The IP helpers parse raw bytes and
 * never read past the span they are given.
 */
#include "core/platform/PacketDriver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/MemoryDriver.h"
#include "core/platform/NfqueueDriver.h"
#include "lib/Protocols.h"

namespace qb {

bool TDriverFrame::Assign(std::span<const uint8_t> bytes) {
    // When the bytes do not fit, the frame keeps its old bytes, length and modified flag.
    if (bytes.size() > data.size()) return false;
    std::memcpy(data.data(), bytes.data(), bytes.size());
    length = static_cast<uint32_t>(bytes.size());
    modified = true;
    return true;
}

bool TLanFilterRange::IsValid() const {
    // A range that mixes IPv4 and IPv6, or whose ends are reversed, is invalid; first equal to
    // last is a single address.
    return first.Ver() == last.Ver() && !TIPAddr::GreaterThan(first, last);
}

void TPacketDriver::DropFrames(std::span<const TDriverFrame> frames) {
    std::array<uint64_t, kMaxFrameBatch> ids{};
    size_t n = 0;
    for (const TDriverFrame& frame : frames) {
        // Id 0 means no packet is held behind the frame, as with wire copies, so there is nothing
        // to drop; e.g. 300 held frames give one call with 256 ids and one with 44.
        if (frame.packet_id == 0) continue;
        ids[n++] = frame.packet_id;
        // Flushing when the array is full keeps it from overflowing, however many frames come in.
        if (n == ids.size()) {
            DropPackets(ids);
            n = 0;
        }
    }
    if (n > 0) DropPackets(std::span(ids.data(), n));
}

std::string TPacketDriver::LastError() const {
    TMutexGuard guard(error_lock_);
    return last_error_;
}

void TPacketDriver::SetLastError(std::string text) const {
    TMutexGuard guard(error_lock_);
    last_error_ = std::move(text);
}

std::unique_ptr<TPacketDriver> CreatePacketDriver(std::string_view backend,
                                                  TDriverSettings settings) {
    if (backend == "nfqueue") {
        TNfqueueOptions options;
        // Only these four settings carry over; every other nfqueue option keeps its default, such
        // as first_queue 7700.
        options.hand_back_mask = settings.hand_back_mask;
        options.queues_per_adapter = settings.queues_per_adapter;
        options.state_dir = std::move(settings.state_dir);
        options.warn = std::move(settings.warn);
        return std::make_unique<TNfqueueDriver>(std::move(options));
    }
    if (backend == "memory") return std::make_unique<TMemoryDriver>();
    return nullptr;
}

void DrainEventFd(int fd) {
    if (fd < 0) return;
    uint64_t buf[64];
    // Bounded: an eventfd empties in one read, a pipe in a few.
    for (int i = 0; i < 64; ++i) {
        ssize_t got = read(fd, buf, sizeof buf);
        // The loop goes on after data or an EINTR interruption; a zero read or any other failure
        // ends it.
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
}

std::optional<size_t> IPPacketLength(std::span<const uint8_t> ip_packet) {
    if (ip_packet.empty()) return std::nullopt;
    const unsigned version = ip_packet[0] >> 4;
    if (version == kIPVersion4) {
        if (ip_packet.size() < kIPv4HeaderLength) return std::nullopt;
        // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        const size_t header = static_cast<size_t>(ip_packet[0] & 0x0F) * 4;
        const size_t total = (static_cast<size_t>(ip_packet[2]) << 8) | ip_packet[3];
        // The total must cover the header and fit in the span; bytes past the total, such as
        // Ethernet padding, are allowed.
        if (header < kIPv4HeaderLength || total < header || total > ip_packet.size())
            return std::nullopt;
        return total;
    }
    if (version == kIPVersion6) {
        if (ip_packet.size() < kIPv6HeaderLength) return std::nullopt;
        const size_t payload = (static_cast<size_t>(ip_packet[4]) << 8) | ip_packet[5];
        // Payload length 0 is a jumbogram (or a bare header with nothing
        // behind it); neither fits a frame, so it counts as unreadable.
        if (payload == 0 || payload + kIPv6HeaderLength > ip_packet.size()) return std::nullopt;
        return payload + kIPv6HeaderLength;
    }
    return std::nullopt;
}

std::optional<TIPEnds> IPPacketEnds(std::span<const uint8_t> ip_packet) {
    if (ip_packet.empty()) return std::nullopt;
    const unsigned version = ip_packet[0] >> 4;
    // Only the fixed header has to be present here; neither length field is checked.
    if (version == kIPVersion4 && ip_packet.size() >= kIPv4HeaderLength) {
        uint32_t src;
        uint32_t dst;
        std::memcpy(&src, ip_packet.data() + 12, 4);
        std::memcpy(&dst, ip_packet.data() + 16, 4);
        return TIPEnds{TIPAddr(src), TIPAddr(dst)};
    }
    if (version == kIPVersion6 && ip_packet.size() >= kIPv6HeaderLength) {
        TIn6_addr src;
        TIn6_addr dst;
        std::memcpy(src.bytes.data(), ip_packet.data() + 8, 16);
        std::memcpy(dst.bytes.data(), ip_packet.data() + 24, 16);
        return TIPEnds{TIPAddr(src), TIPAddr(dst)};
    }
    return std::nullopt;
}

}  // namespace qb
