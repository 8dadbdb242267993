#pragma once

// A rule of the core: the common rule with its streams, the streams the
// shaping rounds have work for, and what it carried since it was loaded.
// Guarded by the rule list lock (core/policy/Rule.h) once it is in the list.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/Rule.h"
#include "core/base/Types.h"
#include "core/policy/Stream.h"
#include "core/policy/StreamChain.h"

namespace qb {

// Why the core dropped frames of a rule: the decision's reasons (blocked,
// penalty factor 0, queue full) and frames that waited in a queue that was
// emptied (the stream was blocked, suspended, reset or deleted).
enum class TRuleDropKind : uint8_t { dkBlocked, dkPenalty, dkQueueFull, dkDiscarded };
inline constexpr size_t kRuleDropKinds = 4;

// What a rule carried since it was loaded; the frames a stream counts and the
// frames the packet path drops for it. Guarded by the rule list lock.
struct TRuleTraffic {
    uint64_t received_bytes = 0;
    uint64_t received_frames = 0;
    uint64_t sent_bytes = 0;
    uint64_t sent_frames = 0;
    std::array<uint64_t, kRuleDropKinds> dropped{};
};

// A rule with its streams. The streams are written after the published
// properties under "streams" but never read from XML: a rule read or edited
// from the console keeps the streams it has.
class TCoreRuleItem : public TCommonRuleItem {
public:
    // `ticks` stamps the connection tables of the rule's streams; the list
    // gives its rules its own source when they are added.
    explicit TCoreRuleItem(const TTickSource& ticks = StoppedTicks());

    TCoreRuleStreamList& Streams() { return streams_; }
    const TCoreRuleStreamList& Streams() const { return streams_; }
    // The streams the token tick refills and the dequeue round serves: those
    // for which NeedsTicks may hold (the tick drops the others).
    TStreamChain& ActiveStreams() { return active_streams_; }
    const TStreamChain& ActiveStreams() const { return active_streams_; }

    void SaveToXML(TXMLWriter& writer) const override;

    TRuleTraffic& Traffic() { return traffic_; }
    const TRuleTraffic& Traffic() const { return traffic_; }
    void CountDrop(TRuleDropKind kind, uint64_t frames = 1) {
        traffic_.dropped[static_cast<size_t>(kind)] += frames;
    }

    // A clock that never moves, for rules made outside a list.
    static const TTickSource& StoppedTicks();

private:
    // Before the streams, which leave it when they go.
    TStreamChain active_streams_{TStreamChainKind::ckActive};
    TCoreRuleStreamList streams_;
    TRuleTraffic traffic_;
};

}  // namespace qb
