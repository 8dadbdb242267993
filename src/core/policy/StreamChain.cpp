/*
 * Keeps sets of streams in arrays whose members record their own chain and index, and spreads the
 * streams whose samples may still change over a wheel of such chains, one slot per tick of a
 * second. Each stream carries two links, and a chain's kind picks which one it uses, so a stream
 * can be in an active chain and a wheel slot at once. Adopt stamps a stream's phase, Enter puts it
 * in its slot, and Tick samples one slot and drops the streams left all zero.
 */
#include "core/policy/StreamChain.h"

#include <algorithm>
#include <numeric>

#include "core/policy/Stream.h"

namespace qb {

// --- TStreamChain -----------------------------------------------------------------------

TStreamLink& TStreamChain::LinkOf(TCoreRuleStreamItem& stream) const {
    return kind_ == TStreamChainKind::ckActive ? stream.active_link_ : stream.sample_link_;
}

const TStreamLink& TStreamChain::LinkOf(const TCoreRuleStreamItem& stream) const {
    return kind_ == TStreamChainKind::ckActive ? stream.active_link_ : stream.sample_link_;
}

bool TStreamChain::Contains(const TCoreRuleStreamItem& stream) const {
    return LinkOf(stream).chain == this;
}

// Pushing a stream this chain already holds changes nothing; otherwise its index is the array size
// before the push, e.g. 3 for a fourth stream.
void TStreamChain::PushBack(TCoreRuleStreamItem& stream) {
    TStreamLink& link = LinkOf(stream);
    if (link.chain == this) return;
    link.chain = this;
    link.index = items_.size();
    items_.push_back(&stream);
}

void TStreamChain::Remove(TCoreRuleStreamItem& stream) {
    TStreamLink& link = LinkOf(stream);
    if (link.chain != this) return;
    // Swap-remove: with [a, b, c] and b at index 1, c moves to index 1 and its link says so. When
    // the stream is itself the last one, it is written over itself and then popped, and its link
    // is cleared afterwards.
    TCoreRuleStreamItem* last = items_.back();
    items_[link.index] = last;
    LinkOf(*last).index = link.index;
    items_.pop_back();
    link.chain = nullptr;
    link.index = 0;
}

void TStreamChain::Clear() {
    // Links are reset before the array is emptied, so no stream is left pointing at this chain;
    // the destructor relies on this.
    for (TCoreRuleStreamItem* stream : items_) {
        TStreamLink& link = LinkOf(*stream);
        link.chain = nullptr;
        link.index = 0;
    }
    items_.clear();
}

// --- TSampleWheel -----------------------------------------------------------------------

namespace {

// An empty sample window counts as silent.
bool SamplesSilent(const TCoreRealTimeSamples& samples) {
    const auto& values = samples.Samples();
    return std::all_of(values.begin(), values.end(), [](int64_t v) { return v == 0; });
}

}  // namespace

TSampleWheel::TSampleWheel(uint32_t period_ms) { Resize(SlotCount(period_ms)); }

// A stream's clock advances by the period every tick and samples once it
// reaches a second: every ceil(1000 / period) ticks.
size_t TSampleWheel::SlotCount(uint32_t period_ms) {
    // A period of 0 is taken as 1 ms; 100 ms gives 10 slots, 300 ms gives ceil(1000 / 300) = 4.
    const uint32_t period = std::max<uint32_t>(period_ms, 1);
    return (1000 + period - 1) / period;
}

size_t TSampleWheel::Count() const {
    return std::accumulate(slots_.begin(), slots_.end(), size_t{0},
                           [](size_t sum, const auto& slot) { return sum + slot->Count(); });
}

void TSampleWheel::Resize(size_t slots) {
    std::vector<TCoreRuleStreamItem*> waiting;
    for (const auto& slot : slots_) {
        for (size_t i = 0; i < slot->Count(); ++i) waiting.push_back(slot->At(i));
        slot->Clear();
    }
    slots_.clear();
    for (size_t i = 0; i < slots; ++i) {
        slots_.push_back(std::make_unique<TStreamChain>(TStreamChainKind::ckSample));
    }
    // Each waiting stream goes to slot sampled_at_ modulo the new count, so its phase is kept
    // against the new tick length.
    for (TCoreRuleStreamItem* s : waiting) slots_[s->sampled_at_ % slots]->PushBack(*s);
}

void TSampleWheel::Adopt(TCoreRuleStreamItem& stream) {
    Release(stream);
    stream.wheel_ = this;
    stream.sampled_at_ = ticks_;
}

void TSampleWheel::Release(TCoreRuleStreamItem& stream) {
    if (stream.sample_link_.chain != nullptr) stream.sample_link_.chain->Remove(stream);
    stream.wheel_ = nullptr;
}

void TSampleWheel::Enter(TCoreRuleStreamItem& stream) {
    if (stream.sample_link_.chain != nullptr) return;
    // The seconds that ended while the stream was out of the wheel were
    // silent: they only count as samples taken.
    const uint64_t slots = slots_.size();
    // Whole seconds since the last sample: with 10 slots, sampled_at_ 3 and ticks_ 27, missed is
    // 2, sampled_at_ becomes 23, and the stream waits in slot 3 until tick 33.
    const uint64_t missed = (ticks_ - stream.sampled_at_) / slots;
    if (missed != 0) {
        stream.CoreRecvSamples().SkipSilentSamples(missed);
        stream.CoreSendSamples().SkipSilentSamples(missed);
        stream.sampled_at_ += missed * slots;
    }
    slots_[stream.sampled_at_ % slots]->PushBack(stream);
}

void TSampleWheel::Tick(uint32_t period_ms, TDateTime today) {
    const size_t slots = SlotCount(period_ms);
    if (slots != slots_.size()) Resize(slots);
    // The tick is counted before the slot is picked, so a stream adopted at tick t is first due at
    // t + slots.
    ++ticks_;
    TStreamChain& due = *slots_[ticks_ % slots];
    // Remove moves the last stream to index i, so i advances only when the current stream stays.
    for (size_t i = 0; i < due.Count();) {
        TCoreRuleStreamItem* s = due.At(i);
        s->SampleSecond(today);
        s->sampled_at_ = ticks_;
        if (SamplesSilent(s->CoreRecvSamples()) && SamplesSilent(s->CoreSendSamples())) {
            due.Remove(*s);
        } else {
            ++i;
        }
    }
}

}  // namespace qb
