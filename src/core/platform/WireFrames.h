#pragma once

// Frames as a packet socket reads them, made into frames as they go on the
// wire. With the virtio header a packet socket hands out merged super-frames
// (a sender's segmentation offload, or receive merging) and frames whose
// checksum the sending side left for the hardware to fill in; the bridge path
// carries only complete wire-sized frames, so this cuts the first into
// segments and completes the checksum of the second.

#include <cstdint>
#include <span>
#include <vector>

#include "core/platform/PacketDriver.h"

namespace qb {

// The virtio header in front of every frame a packet socket with
// PACKET_VNET_HDR reads, in host byte order.
struct TVnetHeader {
    uint8_t flags = 0;
    uint8_t gso_type = 0;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};
static_assert(sizeof(TVnetHeader) == 10);

inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTCPv4 = 1;
inline constexpr uint8_t kVnetGsoUDP = 3;  // IP fragmentation; not cut here
inline constexpr uint8_t kVnetGsoTCPv6 = 4;
inline constexpr uint8_t kVnetGsoUDPL4 = 5;
inline constexpr uint8_t kVnetGsoECN = 0x80;

enum class TWireSplit : uint8_t {
    wsDone,         // frames appended
    wsTooLong,      // a resulting frame would not fit a frame buffer
    wsUnsupported,  // a merge this code cannot cut, headers that do not add up, no frame
};

// Appends the wire frames of `frame` to `out` (device flags kFrameReceived,
// wire_copy set, no packet id). `frame` is changed in place (its checksum
// completed). On any result but wsDone nothing is appended.
TWireSplit SplitWireFrame(const TVnetHeader& header, std::span<uint8_t> frame,
                          std::vector<TDriverFrame>& out);

}  // namespace qb
