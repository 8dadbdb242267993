#pragma once

// The books of connections handed back under a rule. Such a connection
// bypasses the core at one point where the core sees traffic (an adapter's
// received or sent frames), yet its rule still counts what it carries: the
// ledger marks the connection in the system's connection table itself (so
// the bypass starts at a moment it knows), takes the connection's counters
// right after as the starting point, and from then on reads the counters of
// every connection it keeps, once a second, into usage reports.
//
// The system counts a merged packet (GSO) once, with one set of headers;
// the shaped path counts the frames it becomes on the wire. The ledger turns
// the system's counts into wire frames with the connection's header size and
// the adapter's MTU (see WireFrames).
//
// Packets that were already queued when the mark was set reach the core and
// are counted there; they are in the starting point, so nothing is counted
// twice. A connection whose counters the system does not keep (made before
// accounting was switched on) is never handed back this way.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/platform/Conntrack.h"
#include "core/platform/PacketDriver.h"

namespace qb {

// Wire bytes (IP length + 14 per segment) and segments of `packets` IP
// packets of `bytes` as the system counted them. TCP packets may be merged:
// their payload (bytes less one header each) is split into segments of at
// most `segment_bytes`, each with its own `header_bytes` of IP and TCP
// header; a packet is at least one segment. Other packets are one frame each.
struct TWireCount {
    uint64_t bytes = 0;
    uint64_t frames = 0;
};
TWireCount WireFrames(uint64_t bytes, uint64_t packets, bool tcp, uint32_t header_bytes,
                      uint32_t segment_bytes);

// One frame's connection as the ledger needs it; nullopt for a frame that is
// not TCP or UDP over IP.
struct THandBackFrame {
    TConnTuple tuple;
    uint32_t header_bytes = 0;  // IP and TCP header of a data segment
    bool tcp = false;
};
std::optional<THandBackFrame> ReadHandBackFrame(std::span<const uint8_t> ip_packet);

class THandBackLedger {
public:
    // The bits of the connection mark the chains use: those kept in the
    // connection mark, the generation's and the hooks'.
    struct TLayout {
        uint32_t kept = 0;
        uint32_t generation_mask = 0;
        uint32_t hook_mask = 0;
    };
    // `in_force` gives the generation bits the chains hold now (0: none);
    // `accounting_record` keeps the system's switch as found while the
    // ledger has it on (empty: not kept, tests).
    THandBackLedger(TLayout layout, std::function<uint32_t()> in_force,
                    std::string accounting_record = {});
    ~THandBackLedger();
    THandBackLedger(const THandBackLedger&) = delete;
    THandBackLedger& operator=(const THandBackLedger&) = delete;

    // Switches the system's connection counters on and starts the ledger's
    // thread. False (with the reason) when the table or the switch cannot
    // be used: connections under a rule then keep coming to the core.
    bool Start(std::string* error);
    // Books what is left and switches the counters back as they were.
    void Stop();

    // From the packet path: the frame (passed by the core with its rule) may
    // hand its connection back at the hook with bit `hook_bit`, under the
    // generation bits `generation_bits`. Cheap when the connection was asked
    // for before.
    void Ask(const TDriverFrame& frame, TAdapterHandle adapter, uint32_t hook_bit,
             uint32_t generation_bits);
    // Around a change of the generation in the chains: books every
    // connection, runs `apply`, books them again (what passed meanwhile) and
    // forgets them all: they come back to the core.
    void Renew(const std::function<void()>& apply);
    // Books every connection now (otherwise once a second).
    void BookNow();
    std::vector<THandBackUsage> TakeUsage();
    // Connections booked at one hook or more (tests).
    size_t Connections();

private:
    struct TRequest {
        uint64_t key = 0;
        uint32_t rule_id = 0;
        TAdapterHandle adapter = 0;
        uint32_t device_flags = 0;
        uint32_t hook_bit = 0;
        uint32_t generation_bits = 0;
        THandBackFrame frame;
        std::vector<uint8_t> head;
    };
    struct TBooked {
        uint64_t key = 0;
        uint32_t rule_id = 0;
        TAdapterHandle adapter = 0;
        uint32_t device_flags = 0;
        uint32_t hook_bit = 0;
        bool reply = false;
        bool tcp = false;
        uint32_t header_bytes = 0;
        uint32_t segment_bytes = 0;
        TConnCounters last;
        uint64_t seen = 0;  // the poll that found it last
        std::vector<uint8_t> head;
    };

    void Run(std::stop_token stop);
    void Serve(const TRequest& request);
    void Poll();
    void Forget(uint64_t key);
    static uint32_t SegmentBytes(TAdapterHandle adapter, uint32_t header_bytes);

    const TLayout layout_;
    const std::function<uint32_t()> in_force_;

    // Asked for by the packet path, and what waits for the thread.
    std::mutex ask_lock_;
    std::condition_variable_any ask_wake_;
    std::unordered_set<uint64_t> asked_;  // under ask_lock_
    std::vector<TRequest> requests_;      // under ask_lock_
    bool book_now_ = false;               // under ask_lock_

    // The thread's own state, also taken by Renew, BookNow and Stop.
    std::mutex work_lock_;
    TConntrack table_;                                           // under work_lock_
    std::unordered_map<uint32_t, std::vector<TBooked>> booked_;  // by connection id
    uint32_t booked_generation_ = 0;                             // under work_lock_
    uint64_t polls_ = 0;                                         // under work_lock_
    // Connections not found yet, by key, and how often.
    std::unordered_map<uint64_t, uint8_t> misses_;  // under work_lock_
    // What was booked and not yet taken.
    std::mutex usage_lock_;
    std::unordered_map<uint64_t, THandBackUsage> usage_;  // under usage_lock_
    std::string last_error_;                              // under work_lock_
    std::optional<int> former_accounting_;
    const std::string accounting_record_;
    std::jthread thread_;
};

}  // namespace qb
