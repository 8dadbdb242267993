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

void TStreamChain::PushBack(TCoreRuleStreamItem& stream) {
    TStreamLink& link = LinkOf(stream);
    if (link.chain == this) return;
    link.chain = this;
    link.prev = tail_;
    link.next = nullptr;
    if (tail_ != nullptr) {
        LinkOf(*tail_).next = &stream;
    } else {
        head_ = &stream;
    }
    tail_ = &stream;
    ++count_;
}

void TStreamChain::Remove(TCoreRuleStreamItem& stream) {
    TStreamLink& link = LinkOf(stream);
    if (link.chain != this) return;
    if (link.prev != nullptr) {
        LinkOf(*link.prev).next = link.next;
    } else {
        head_ = link.next;
    }
    if (link.next != nullptr) {
        LinkOf(*link.next).prev = link.prev;
    } else {
        tail_ = link.prev;
    }
    link.chain = nullptr;
    link.prev = link.next = nullptr;
    --count_;
}

void TStreamChain::Clear() {
    TCoreRuleStreamItem* stream = head_;
    while (stream != nullptr) {
        TStreamLink& link = LinkOf(*stream);
        stream = link.next;
        link.chain = nullptr;
        link.prev = link.next = nullptr;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
}

TCoreRuleStreamItem* TStreamChain::Next(const TCoreRuleStreamItem& stream) const {
    return LinkOf(stream).next;
}

// --- TSampleWheel -----------------------------------------------------------------------

namespace {

bool SamplesSilent(const TCoreRealTimeSamples& samples) {
    const auto& values = samples.Samples();
    return std::all_of(values.begin(), values.end(), [](int64_t v) { return v == 0; });
}

}  // namespace

TSampleWheel::TSampleWheel(uint32_t period_ms) { Resize(SlotCount(period_ms)); }

// A stream's clock advances by the period every tick and samples once it
// reaches a second: every ceil(1000 / period) ticks.
size_t TSampleWheel::SlotCount(uint32_t period_ms) {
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
        for (TCoreRuleStreamItem* s = slot->Front(); s != nullptr; s = slot->Next(*s)) {
            waiting.push_back(s);
        }
        slot->Clear();
    }
    slots_.clear();
    for (size_t i = 0; i < slots; ++i) {
        slots_.push_back(std::make_unique<TStreamChain>(TStreamChainKind::ckSample));
    }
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
    ++ticks_;
    TStreamChain& due = *slots_[ticks_ % slots];
    TCoreRuleStreamItem* next = nullptr;
    for (TCoreRuleStreamItem* s = due.Front(); s != nullptr; s = next) {
        next = due.Next(*s);
        s->SampleSecond(today);
        s->sampled_at_ = ticks_;
        if (SamplesSilent(s->CoreRecvSamples()) && SamplesSilent(s->CoreSendSamples())) {
            due.Remove(*s);
        }
    }
}

}  // namespace qb
