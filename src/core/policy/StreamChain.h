#pragma once

// The streams that the token tick has work for, so that a tick costs what the
// busy streams cost and not what every stream the rules track costs (a flood
// of new addresses leaves thousands of streams that never send again):
// - TStreamChain: a set of streams that know their place in it. Each rule
//   keeps one of the streams that need refills or hold queued frames; the
//   tick and the dequeue round walk only those.
// - TSampleWheel: the streams whose one-second samples can still change, in
//   one slot per tick of a second, so that a tick samples only the streams
//   whose second ends then. A stream's second keeps the phase it had when it
//   was made, as if every tick had visited it.
//
// A stream leaves a chain by itself when it is destroyed. Neither type locks:
// both are guarded by the rule list lock, like the streams.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/DateTime.h"

namespace qb {

class TCoreRuleStreamItem;
class TStreamChain;

// Which of a stream's two links a chain threads.
enum class TStreamChainKind : uint8_t { ckActive, ckSample };

// A stream's place in one chain. A copied stream is in no chain.
struct TStreamLink {
    TStreamChain* chain = nullptr;
    size_t index = 0;  // in the chain's array

    TStreamLink() = default;
    TStreamLink(const TStreamLink&) {}
    TStreamLink& operator=(const TStreamLink&) { return *this; }
};

// A set of streams in an array, each knowing its index, so that adding and
// removing cost O(1) and a walk reads the streams in parallel rather than
// chasing links from one stream to the next. Removing moves the last stream
// into the gap: the order is that of arrival only until the first removal.
class TStreamChain {
public:
    explicit TStreamChain(TStreamChainKind kind) : kind_(kind) {}
    // Streams still held are taken out, not destroyed.
    ~TStreamChain() { Clear(); }
    TStreamChain(const TStreamChain&) = delete;
    TStreamChain& operator=(const TStreamChain&) = delete;

    bool IsEmpty() const { return items_.empty(); }
    size_t Count() const { return items_.size(); }
    bool Contains(const TCoreRuleStreamItem& stream) const;

    // Adds the stream unless this chain holds it already. A stream is in at
    // most one chain of each kind: it must not be in another.
    void PushBack(TCoreRuleStreamItem& stream);
    // Takes the stream out; the last stream takes its index. A stream this
    // chain does not hold is left alone.
    void Remove(TCoreRuleStreamItem& stream);
    void Clear();

    // Walk: for (i = 0; i < Count();) { s = At(i); ...; Remove(*s) or ++i }.
    TCoreRuleStreamItem* At(size_t index) const { return items_[index]; }

private:
    TStreamLink& LinkOf(TCoreRuleStreamItem& stream) const;
    const TStreamLink& LinkOf(const TCoreRuleStreamItem& stream) const;

    const TStreamChainKind kind_;
    std::vector<TCoreRuleStreamItem*> items_;
};

// One-second samples by phase. A stream takes its samples every TicksPerSecond
// ticks from the tick it was adopted at, as long as its samples may change
// (it counted bytes since its last sample, or a sample is not zero yet).
// Between those times it is not visited: its due seconds, all of them silent,
// are caught up when it counts again.
class TSampleWheel {
public:
    explicit TSampleWheel(uint32_t period_ms);

    // Ticks since the wheel was made.
    uint64_t Ticks() const { return ticks_; }
    uint32_t TicksPerSecond() const { return static_cast<uint32_t>(slots_.size()); }
    // Streams waiting for a sample.
    size_t Count() const;

    // A new stream: its seconds start now. Counting on it enters it.
    void Adopt(TCoreRuleStreamItem& stream);
    // Out of the wheel for good (its rule left the list).
    void Release(TCoreRuleStreamItem& stream);
    // The stream counted bytes: unless it waits already, it catches up the
    // silent seconds it missed and waits for its next one.
    void Enter(TCoreRuleStreamItem& stream);

    // One tick of period_ms: the streams whose second ends now take their
    // samples (today marks them last active); those whose samples are all
    // zero afterwards leave. A new period sorts the waiting streams into a
    // wheel of the new size.
    void Tick(uint32_t period_ms, TDateTime today);

private:
    static size_t SlotCount(uint32_t period_ms);
    void Resize(size_t slots);

    uint64_t ticks_ = 0;
    std::vector<std::unique_ptr<TStreamChain>> slots_;
};

}  // namespace qb
