#include "core/platform/HandBackControl.h"

#include "core/platform/Conntrack.h"

namespace qb {

THandBackControl::TLayout THandBackControl::LayoutFor(uint32_t mask) {
    TLayout layout;
    if (mask == 0) return layout;
    const int low = __builtin_ctz(mask);
    const int bits = __builtin_popcount(mask);
    // One run of at least 8 bits: flag, 4 generation bits, a slot or more.
    if (bits < 8 || (uint64_t{mask} >> low) != (uint64_t{1} << bits) - 1) return layout;
    layout.mask = mask;
    layout.flag = uint32_t{1} << (low + bits - 1);
    layout.generation_shift = low + bits - 5;
    layout.generation_mask = uint32_t{0xF} << layout.generation_shift;
    layout.hook_shift = low;
    layout.hook_mask = ((uint32_t{1} << (bits - 5)) - 1) << low;
    layout.slots = (bits - 5) / 2;
    return layout;
}

THandBackControl::THandBackControl(uint32_t mask, std::chrono::milliseconds settle_timeout,
                                   TApplyChains apply_chains,
                                   std::function<void(std::string)> on_error,
                                   std::string accounting_record)
    : layout_(LayoutFor(mask)),
      settle_timeout_(settle_timeout),
      apply_chains_(std::move(apply_chains)),
      on_error_(std::move(on_error)),
      accounting_record_(std::move(accounting_record)) {}

THandBackControl::~THandBackControl() {
    Stop();
    StopLedger();
}

std::pair<uint32_t, uint32_t> THandBackControl::HookBits(int slot) const {
    return {uint32_t{1} << (layout_.hook_shift + 2 * slot),
            uint32_t{1} << (layout_.hook_shift + 2 * slot + 1)};
}

uint32_t THandBackControl::GenerationMark(uint32_t generation) const {
    return ((generation - 1) % 15 + 1) << layout_.generation_shift;
}

void THandBackControl::Start() {
    if (layout_.mask != 0) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void THandBackControl::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }
    in_force_ = 0;
    wanted_now_ = 0;
    std::lock_guard guard(lock_);
    wanted_ = 0;
}

void THandBackControl::SetGeneration(uint32_t generation) {
    if (layout_.mask == 0) return;
    {
        std::lock_guard guard(lock_);
        wanted_ = generation;
        // Frames decided before stop handing back at once; the chains follow.
        wanted_now_.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
}

void THandBackControl::Settle() {
    if (layout_.mask == 0 || !thread_.joinable()) return;
    SetGeneration(0);
    const auto deadline = std::chrono::steady_clock::now() + settle_timeout_;
    while ((in_force_.load() >> 32) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void THandBackControl::Run(std::stop_token stop) {
    uint32_t last_mark = 0;
    for (;;) {
        uint32_t wanted = 0;
        {
            std::unique_lock guard(lock_);
            const uint32_t current = static_cast<uint32_t>(in_force_.load() >> 32);
            if (!wake_.wait(guard, stop, [&] { return wanted_ != current; })) return;
            wanted = wanted_;
        }
        const uint32_t mark = wanted == 0 ? 0 : GenerationMark(wanted);
        bool applied = false;
        auto switch_chains = [&] {
            // The marks go round: connections that kept an old one lose it
            // before it comes into force again.
            if (mark != 0 && mark <= last_mark) ClearMarks();
            if (mark != 0) {
                last_mark = mark;
                used_ = true;
            }
            applied = apply_chains_(mark);
        };
        // Connections booked to a rule are booked up to the switch, and
        // come back to the core with the others.
        if (ledger_) {
            ledger_->Renew(switch_chains);
        } else {
            switch_chains();
        }
        // The ledger (and the system's connection counters it switches on)
        // only once the chains took a mark: chains that refuse it, for lack of
        // connmark support or because other rules use the bits, leave the
        // system as it was.
        if (applied && mark != 0 && !ledger_ && !ledger_failed_) StartLedger();
        // Refused: nothing is handed back, and the same generation is not
        // tried again.
        in_force_.store(
            applied && mark != 0 ? (uint64_t{wanted} << 32) | mark : uint64_t{wanted} << 32,
            std::memory_order_release);
    }
}

THandBackControl::TInForce THandBackControl::InForceNow() const {
    const uint64_t in_force = in_force_.load(std::memory_order_acquire);
    return {static_cast<uint32_t>(in_force >> 32), static_cast<uint32_t>(in_force)};
}

bool THandBackControl::MayHandBack(const TDriverFrame& frame, TInForce in_force) const {
    return in_force.bits != 0 && frame.hand_back == in_force.generation &&
           in_force.generation == wanted_now_.load(std::memory_order_acquire);
}

std::optional<uint32_t> THandBackControl::RepeatMark(const TDriverFrame& frame,
                                                     TAdapterHandle adapter, uint32_t hook,
                                                     TInForce in_force) {
    if (frame.hand_back_rule != 0) {
        // Booked to a rule: the ledger marks the connection once it has its
        // counters; until then its frames keep coming.
        if (THandBackLedger* ledger = ledger_ptr_.load(std::memory_order_acquire)) {
            ledger->Ask(frame, adapter, hook, in_force.bits);
        }
        return std::nullopt;
    }
    // The connection's bits as the chains put them in the packet mark: the
    // hooks handed back before count in this generation only.
    const uint32_t ours = frame.mark & layout_.mask;
    const uint32_t hooks =
        (ours & layout_.generation_mask) == in_force.bits ? ours & layout_.hook_mask : 0;
    return (frame.mark & ~layout_.mask) | layout_.flag | in_force.bits | hooks | hook;
}

void THandBackControl::StartLedger() {
    THandBackLedger::TLayout layout;
    layout.kept = layout_.mask & ~layout_.flag;
    layout.generation_mask = layout_.generation_mask;
    layout.hook_mask = layout_.hook_mask;
    auto ledger = std::make_unique<THandBackLedger>(
        layout, [this] { return static_cast<uint32_t>(in_force_.load(std::memory_order_acquire)); },
        accounting_record_);
    std::string error;
    if (!ledger->Start(&error)) {
        // Connections under a rule keep coming; those no rule takes still
        // bypass the core.
        on_error_("Connections under Unlimited rules are not handed back: " + error);
        ledger_failed_ = true;
        return;
    }
    ledger_ = std::move(ledger);
    ledger_ptr_.store(ledger_.get(), std::memory_order_release);
}

std::vector<THandBackUsage> THandBackControl::TakeUsage() {
    THandBackLedger* ledger = ledger_ptr_.load(std::memory_order_acquire);
    return ledger != nullptr ? ledger->TakeUsage() : std::vector<THandBackUsage>{};
}

void THandBackControl::StopLedger() {
    ledger_ptr_.store(nullptr, std::memory_order_release);
    if (ledger_) ledger_->Stop();
    ledger_.reset();
    ledger_failed_ = false;
}

void THandBackControl::ClearMarks() {
    if (layout_.mask == 0) return;
    std::string error;
    if (!ClearConnectionMarks(layout_.mask, &error)) on_error_(error);
}

void THandBackControl::ClearMarksIfUsed() {
    if (used_.exchange(false)) ClearMarks();
}

}  // namespace qb
