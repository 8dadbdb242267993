#pragma once

// Hand-back in the `nfqueue` driver (see NfqueueDriver.h): the layout of
// the hand-back bits in the packet and connection marks, the generation the
// rules want and the one in force in the chains, the thread that switches
// the chains from one to the other, the ledger of connections handed back
// under a rule, and the mark a passed frame gets when its connection is
// handed back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/HandBackLedger.h"
#include "core/platform/PacketDriver.h"

namespace qb {

class THandBackControl {
public:
    // The layout of the hand-back bits (all 0 when hand-back is off).
    struct TLayout {
        uint32_t mask = 0;
        uint32_t flag = 0;
        uint32_t generation_mask = 0;
        int generation_shift = 0;
        uint32_t hook_mask = 0;
        int hook_shift = 0;
        int slots = 0;
    };
    // The layout of `mask`: one run of at least 8 set bits, the highest the
    // flag, the next 4 the generation, the rest two per adapter slot. Any
    // other mask switches hand-back off.
    static TLayout LayoutFor(uint32_t mask);

    // Puts `bits` (a generation's mark, 0: none) into the chains; true when
    // they took it. Called on the hand-back thread.
    using TApplyChains = std::function<bool(uint32_t bits)>;

    // `settle_timeout` bounds Settle; `on_error` takes the texts of failures;
    // `accounting_record` is the ledger's (THandBackLedger).
    THandBackControl(uint32_t mask, std::chrono::milliseconds settle_timeout,
                     TApplyChains apply_chains, std::function<void(std::string)> on_error,
                     std::string accounting_record = {});
    ~THandBackControl();
    THandBackControl(const THandBackControl&) = delete;
    THandBackControl& operator=(const THandBackControl&) = delete;

    bool Enabled() const { return layout_.mask != 0; }
    const TLayout& Layout() const { return layout_; }
    // The received and sent hook bits of an adapter slot (below Layout().slots).
    std::pair<uint32_t, uint32_t> HookBits(int slot) const;

    // Starts the thread that follows SetGeneration (when hand-back is on).
    void Start();
    // Ends the thread; nothing is wanted or in force afterwards.
    void Stop();
    // The generation the rules want (0: none). Frames decided before stop
    // handing back at once; the chains follow on the thread.
    void SetGeneration(uint32_t generation);
    // Takes every connection back and waits (bounded) until the chains hold
    // no generation.
    void Settle();
    // The generation in force in the chains (0: none).
    uint32_t InForce() const { return static_cast<uint32_t>(in_force_.load() >> 32); }

    // The generation in force with its mark, read once per batch of verdicts.
    struct TInForce {
        uint32_t generation = 0;
        uint32_t bits = 0;
    };
    TInForce InForceNow() const;
    // True when a frame passed unmodified may have its connection handed
    // back: the core marked it with the generation in force, and the rules
    // have not moved on since.
    bool MayHandBack(const TDriverFrame& frame, TInForce in_force) const;
    // For a frame that MayHandBack, at a hook with bits `hook` of `adapter`:
    // the packet mark for the "repeat" verdict that hands its connection
    // back, or nullopt for a plain accept. A connection booked to a rule goes
    // to the ledger instead, which marks it once it has its counters; until
    // then its frames keep coming.
    std::optional<uint32_t> RepeatMark(const TDriverFrame& frame, TAdapterHandle adapter,
                                       uint32_t hook, TInForce in_force);

    std::vector<THandBackUsage> TakeUsage();
    // Reads what connections booked to a rule carried, and ends the ledger.
    void StopLedger();
    // Clears the hand-back bits of every connection.
    void ClearMarks();
    // ClearMarks, when a mark went into the chains since the last call.
    void ClearMarksIfUsed();

private:
    // The bits of a generation within the hand-back bits (never 0).
    uint32_t GenerationMark(uint32_t generation) const;
    void Run(std::stop_token stop);
    void StartLedger();

    const TLayout layout_;
    const std::chrono::milliseconds settle_timeout_;
    const TApplyChains apply_chains_;
    const std::function<void(std::string)> on_error_;
    const std::string accounting_record_;

    // The generation the rules want, and the one in force in the chains with
    // its mark (generation << 32 | mark; 0: none).
    std::mutex lock_;
    std::condition_variable_any wake_;
    uint32_t wanted_ = 0;  // under lock_
    std::atomic<uint32_t> wanted_now_{0};
    std::atomic<uint64_t> in_force_{0};
    // Set once a mark went into the chains.
    std::atomic<bool> used_{false};
    std::jthread thread_;
    // Made and dropped by the thread (and StopLedger, after it); the packet
    // path reads the pointer.
    std::unique_ptr<THandBackLedger> ledger_;
    std::atomic<THandBackLedger*> ledger_ptr_{nullptr};
    bool ledger_failed_ = false;
};

}  // namespace qb
