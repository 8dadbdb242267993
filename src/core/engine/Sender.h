#pragma once

// The way out of the packet path. Every adapter has two sender threads, one
// that hands frames up to the machine's protocol stack and one that hands them
// down to the network, each behind a ring of frame copies; frames leave in
// batches of up to kMaxFrameBatch per driver call, so producers (capture
// threads, the dequeue thread, bridges) never wait for the driver. The
// dequeue thread releases queued frames on every token tick.
//
// Every frame that vanishes here (ring full, no sender for its adapter, still
// in a ring when the sender stops) is handed to the driver's DropPackets: a
// held packet is never forgotten.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "core/base/Types.h"
#include "core/platform/PacketDriver.h"

namespace qb {

class TCoreBridgeList;
class TCoreThreadInfoList;

// Frame counts of one adapter, by direction. "Received" frames arrived from
// the network, "sent" frames were sent by the machine.
struct TFrameCounts {
    uint64_t read_received = 0;
    uint64_t read_sent = 0;
    uint64_t to_stack = 0;    // handed up to the protocol stack
    uint64_t to_network = 0;  // handed down to the network
    uint64_t dropped_received = 0;
    uint64_t dropped_sent = 0;
    uint64_t send_errors = 0;  // frames in driver send calls that failed

    friend bool operator==(const TFrameCounts&, const TFrameCounts&) = default;
};

// The live counters behind TFrameCounts; any thread may add.
struct TFrameCounters {
    std::atomic<uint64_t> read_received{0};
    std::atomic<uint64_t> read_sent{0};
    std::atomic<uint64_t> to_stack{0};
    std::atomic<uint64_t> to_network{0};
    std::atomic<uint64_t> dropped_received{0};
    std::atomic<uint64_t> dropped_sent{0};
    std::atomic<uint64_t> send_errors{0};

    void CountRead(const TDriverFrame& frame) {
        (frame.device_flags == kFrameReceived ? read_received : read_sent)
            .fetch_add(1, std::memory_order_relaxed);
    }
    void CountDropped(uint32_t device_flags, uint64_t n = 1) {
        (device_flags == kFrameReceived ? dropped_received : dropped_sent)
            .fetch_add(n, std::memory_order_relaxed);
    }
    TFrameCounts Snapshot() const;
};

// Where a frame came from (or, for a bridged frame, the adapter it is to
// leave by): what ProcessFrame and ForwardFrame carry along with it.
struct TFrameOrigin {
    TAdapterHandle handle = 0;
    uint32_t adapter_id = 0;
    THWAddr hw_addr;
    bool bridged = false;
};

// The rule a passing frame matched, as the frame carries it on: its index in
// the rule list and its ID, so that whoever uses the rule later can tell
// whether the rule at that index is still the one (a rule deleted or moved
// meanwhile means "no rule"). Index -1: no rule.
struct TRuleRef {
    int32_t index = -1;
    uint32_t id = 0;
};

// Rewrites frames of mapped rules on their way out; the rule layer above
// implements it.
class TFrameMapper {
public:
    virtual ~TFrameMapper() = default;
    // Called by ForwardFrame for every frame that is not bridged, before it is
    // handed to a sender. May rewrite the frame (and mark it modified).
    // Never throws: a frame it cannot map leaves unchanged.
    virtual void MapIncoming(const TFrameOrigin& origin, TRuleRef rule,
                             TDriverFrame& frame) noexcept = 0;
};

// Where capture threads and bridges hand every frame they read. The rule
// layer above implements it; the engine never sees the rules themselves.
class TFrameHandler {
public:
    virtual ~TFrameHandler() = default;
    // Decides and acts on one frame. The frame stays the caller's: whatever is
    // kept is a copy, so the buffer may be reused as soon as this returns.
    // Never throws for what the frame contains.
    virtual void ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame) = 0;
};

// One sender thread: its ring of frame copies and the driver call it makes.
class TCoreFrameSenderThread final : public TWaitableThread {
public:
    // The ring's capacity in the service.
    static constexpr size_t kQueueCapacity = 10000;
    // The ring starts this small and doubles while frames arrive faster than
    // the driver takes them, up to its capacity; it never shrinks.
    static constexpr size_t kInitialRingSize = 512;

    TCoreFrameSenderThread(TPacketDriver& driver, TAdapterHandle adapter, bool to_stack,
                           TFrameCounters& counters, size_t capacity, TErrorSink error_sink);
    ~TCoreFrameSenderThread() override;

    // Copies the frame into the ring and wakes the thread. False when the ring
    // is full: the frame was not taken and the caller must drop it.
    bool Enqueue(const TDriverFrame& frame);
    // Hands every frame still in the ring to DropPackets and counts it. For
    // the owner, after Stop.
    void DropQueued();

    bool ToStack() const { return to_stack_; }
    size_t QueuedCount();

protected:
    void Execute() override;

private:
    // Sends batches until the ring is empty or a stop is requested.
    void Drain();
    // Doubles a full ring (up to the capacity), keeping the frames in order.
    bool Grow() REQUIRES(queue_lock_);

    TPacketDriver& driver_;
    const TAdapterHandle adapter_;
    const bool to_stack_;
    TFrameCounters& counters_;
    const size_t capacity_;
    TEvent wake_;

    // The ring of frame copies.
    TMutex queue_lock_;
    std::vector<TDriverFrame> ring_ GUARDED_BY(queue_lock_);
    size_t read_index_ GUARDED_BY(queue_lock_) = 0;
    size_t write_index_ GUARDED_BY(queue_lock_) = 0;
    size_t count_ GUARDED_BY(queue_lock_) = 0;

    // Used by the sender thread only.
    std::vector<TDriverFrame> batch_;
};

// The two sender threads of one adapter and its frame counters. Destroying
// the pair stops both threads after their current batch and drops what is
// left in their rings.
class TCoreFrameSenderThreadPair {
public:
    TCoreFrameSenderThreadPair(TPacketDriver& driver, TAdapterHandle adapter, size_t capacity,
                               const TErrorSink& error_sink);
    ~TCoreFrameSenderThreadPair();
    TCoreFrameSenderThreadPair(const TCoreFrameSenderThreadPair&) = delete;
    TCoreFrameSenderThreadPair& operator=(const TCoreFrameSenderThreadPair&) = delete;

    // Frames received from the network go to the stack, all others to the network.
    TCoreFrameSenderThread& For(const TDriverFrame& frame) {
        return frame.device_flags == kFrameReceived ? *to_stack_ : *to_network_;
    }
    void RequestStop();
    // Stops both threads (each after its current batch) and drops what is
    // left in their rings. Safe to repeat.
    void Stop();
    TFrameCounters& Counters() { return counters_; }

private:
    TFrameCounters counters_;  // declared first: the threads count into it
    std::unique_ptr<TCoreFrameSenderThread> to_stack_;
    std::unique_ptr<TCoreFrameSenderThread> to_network_;
};

// The process-wide map from adapter handle to its sender pair.
class TCoreFrameSender {
public:
    // `capacity` is each ring's size (smaller in tests); thread errors go to
    // `error_sink`.
    explicit TCoreFrameSender(TPacketDriver& driver, TErrorSink error_sink = {},
                              size_t capacity = TCoreFrameSenderThread::kQueueCapacity);
    // Removes every pair left.
    ~TCoreFrameSender();
    TCoreFrameSender(const TCoreFrameSender&) = delete;
    TCoreFrameSender& operator=(const TCoreFrameSender&) = delete;

    // Creates and starts the adapter's pair; an adapter already present raises
    // EListError "Duplicates not allowed". The counters stay valid until
    // RemoveAdapter.
    TFrameCounters& AddAdapter(TAdapterHandle adapter);
    // Stops and frees the adapter's pair (frames left in its rings are
    // dropped) and returns its final counts; nullopt for an unknown adapter.
    std::optional<TFrameCounts> RemoveAdapter(TAdapterHandle adapter);
    bool HasAdapter(TAdapterHandle adapter);
    std::optional<TFrameCounts> Counts(TAdapterHandle adapter);
    // Frames dropped because no pair existed for their adapter.
    uint64_t OrphanDrops() const { return orphan_drops_.load(std::memory_order_relaxed); }

    // Puts a copy of the frame on the adapter's sender of its direction. The
    // frame is dropped (DropPackets) when the adapter has no pair or the ring
    // is full.
    void Send(TAdapterHandle adapter, const TDriverFrame& frame);
    // The way every frame that may pass leaves the core. `rule` is the
    // matched rule (index -1: none). A wire copy read off a bridged adapter
    // crosses to the bridge partner (BridgeFrame); a frame that crossed a
    // bridge leaves by the adapter it crossed to; every other frame goes
    // through the mapper, then to its own adapter's sender.
    void ForwardFrame(const TFrameOrigin& origin, TRuleRef rule, TDriverFrame& frame);
    // The mapper ForwardFrame applies (not owned; null: none). Set before the
    // capture threads start and cleared after they stop.
    void SetMapper(TFrameMapper* mapper) { mapper_.store(mapper, std::memory_order_release); }

    // The bridges and the capture threads that frames cross by (not owned;
    // null: nothing crosses). Set before the capture threads start.
    void SetBridging(TCoreBridgeList* bridges, TCoreThreadInfoList* threads) {
        bridges_ = bridges;
        threads_ = threads;
    }
    TCoreBridgeList* Bridges() const { return bridges_; }
    TCoreThreadInfoList* ThreadInfo() const { return threads_; }
    // Wire copies that found no partner to cross to (no bridge, no capture
    // thread, or a full inbox).
    uint64_t BridgeDrops() const { return bridge_drops_.load(std::memory_order_relaxed); }
    // Gives a frame the drop verdict and counts it on the adapter.
    void DropFrame(TAdapterHandle adapter, const TDriverFrame& frame);

    TPacketDriver& Driver() { return driver_; }

private:
    // Hands a wire copy to the capture thread of its adapter's bridge partner.
    void BridgeToPartner(const TFrameOrigin& origin, TDriverFrame& frame);

    TPacketDriver& driver_;
    const TErrorSink error_sink_;
    const size_t capacity_;
    TMutex lock_;
    std::map<TAdapterHandle, std::unique_ptr<TCoreFrameSenderThreadPair>> pairs_ GUARDED_BY(lock_);
    std::atomic<uint64_t> orphan_drops_{0};
    std::atomic<TFrameMapper*> mapper_{nullptr};
    TCoreBridgeList* bridges_ = nullptr;
    TCoreThreadInfoList* threads_ = nullptr;
    std::atomic<uint64_t> bridge_drops_{0};
};

// Hands the held packet behind a frame (if any) to DropPackets.
void DropHeldFrame(TPacketDriver& driver, const TDriverFrame& frame);

// Releases queued frames: one round each time the token timer signals the
// "NewTokensAdded" event.
class TDequeueThread final : public TWaitableThread {
public:
    using TDequeueRound = std::function<void()>;

    // The event stays the caller's; `round` may be empty (nothing is queued).
    TDequeueThread(TEvent& new_tokens_added, TDequeueRound round, TErrorSink error_sink);
    ~TDequeueThread() override;

    // How many times the thread woke for new tokens.
    uint64_t WakeUps() const { return wake_ups_.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    TEvent& new_tokens_added_;
    TDequeueRound round_;
    std::atomic<uint64_t> wake_ups_{0};
};

}  // namespace qb
