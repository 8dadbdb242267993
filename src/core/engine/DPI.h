#pragma once

// Application-protocol detection: the twelve protocol groups that rules name
// by bit, the set of protocols that currently count as detected, and the
// engine that feeds the first frames of every connection to the detection
// library until it names the protocol or gives up.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/Settings.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"

struct ndpi_detection_module_struct;
struct ndpi_flow_struct;

namespace qb {

// A group: its bit in a rule's DPI mask, its name and the library's numbers of
// the protocols it holds (all at most kMaxDPIProtocol). A number may belong to
// two groups.
struct TDPIGroup {
    uint32_t bit;
    std::string_view name;
    std::span<const uint16_t> protocols;
};

// The twelve groups in bit order.
std::span<const TDPIGroup> DPIGroupTable();

// The bits of the groups that hold the protocol; 0 for 0 and for numbers above
// kMaxDPIProtocol, which no group holds.
uint32_t DPIGroupsOfProtocol(uint16_t protocol);

// The union of the protocols of the groups whose bits are in the mask.
TDPIProtocolSet DPIProtocolsOfGroups(uint32_t mask);

// The set of protocols that count while the rules ask for the groups in
// `mask`: the protocols of those groups less the ones switched off.
inline TDPIProtocolSet DPIActiveSet(uint32_t mask, const TDPIProtocolSet& switched_off) {
    return DPIProtocolsOfGroups(mask) & ~switched_off;
}

// What detection knows of a frame's connection. `protocol` is the library's
// number (0: not known); `final` is set once the answer cannot change any more
// while the connection lives (named, or given up on).
struct TDPIDetection {
    uint16_t protocol = 0;
    bool final = false;
};

// One connection's detection record: the library's flow record, the frames
// given to it and the protocol found. Lives 60 ticks after its last inspected
// frame.
class TDPIConnection : public TCoreGenericCacheItem {
public:
    static constexpr uint32_t kTimeToLive = 60;

    // Allocates a zeroed flow record; throws std::bad_alloc.
    explicit TDPIConnection(const TTickSource& ticks);
    ~TDPIConnection() override;
    uint32_t TimeToLive() const override { return kTimeToLive; }

    ndpi_flow_struct* Flow() { return flow_; }
    uint64_t FramesInspected() const { return frames_; }
    void CountFrame() { ++frames_; }
    uint16_t Protocol() const { return protocol_; }
    void SetProtocol(uint16_t protocol) { protocol_ = protocol; }
    bool GivenUp() const { return given_up_; }
    void SetGivenUp() { given_up_ = true; }

private:
    ndpi_flow_struct* flow_;
    uint64_t frames_ = 0;
    uint16_t protocol_ = 0;
    bool given_up_ = false;
};

// The connection table: a 64-bit key of the connection's two endpoints, the
// same for both directions, to its record.
class TDPIConnectionTable : public TCoreGenericAssocCache<TDPIConnection, uint64_t> {
public:
    using TCoreGenericAssocCache::TCoreGenericAssocCache;
};

// The connection key of a frame with kHasPorts: both endpoints (address and
// port) in a fixed order and the IP protocol, hashed to 64 bits.
uint64_t DPIConnKey(const TFrameInfo& info);

// The engine. Every library call runs under the connection table's lock, so
// the library's module is never used by two threads at once.
class TDPIEngine {
public:
    // Frames of a connection given to the library before it gives up.
    static constexpr uint64_t kMaxInspectedFrames = 10;

    // `ticks` stamps the connection records (seconds) and must outlive the
    // engine. Throws EHardException when the library cannot be set up.
    explicit TDPIEngine(const TTickSource& ticks);
    ~TDPIEngine();
    TDPIEngine(const TDPIEngine&) = delete;
    TDPIEngine& operator=(const TDPIEngine&) = delete;

    // Detection for the frame's connection, the frame given to the library
    // when the connection's protocol is still open: the first
    // kMaxInspectedFrames frames with TCP or UDP payload are inspected, the
    // next one ends detection with the library's give-up answer. A frame
    // without ports or without payload is not inspected and leaves the
    // connection as it is. `time_ms` is the library's clock; the other form
    // takes the engine's stopwatch.
    TDPIDetection Detect(const TFrameInfo& info, std::span<const uint8_t> frame);
    TDPIDetection Detect(const TFrameInfo& info, std::span<const uint8_t> frame, uint64_t time_ms);

    // The groups a detected protocol counts for: those that hold it, when it
    // is in the active set; 0 otherwise.
    uint32_t ActiveGroups(uint16_t protocol) const;

    // Replaces the active set. Readers on the packet path see each 64-bit
    // word change at once, without a lock.
    void SetActiveSet(const TDPIProtocolSet& set);
    TDPIProtocolSet ActiveSet() const;

    // Frees the records of connections silent for their time to live.
    void Purge() { table_.PurgeExpired(); }
    int ConnectionCount();
    // Frames given to the library, give-ups included, since creation.
    uint64_t LibraryCalls() const { return library_calls_.load(std::memory_order_relaxed); }

    // The library's name of a protocol number ("Unknown" for 0).
    std::string ProtocolName(uint16_t protocol) const;
    // The number of the protocol the library calls `name` (any case), or -1
    // when it knows none by that name.
    int ProtocolByName(const std::string& name) const;

private:
    ndpi_detection_module_struct* module_ = nullptr;
    TDPIConnectionTable table_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::array<std::atomic<uint64_t>, 4> active_{};
    std::atomic<uint64_t> library_calls_{0};
};

}  // namespace qb
