/*
 * Moves frames out of the core. TCoreFrameSender maps each adapter handle to a pair of sender
 * threads. Send finds the pair under lock_ and copies the frame onto the ring that matches its
 * direction. Each sender thread wakes on its event and drains its ring in batches to the driver,
 * outside the queue lock. Any frame that is not taken is counted and handed to DropPackets.
 * RemoveAdapter requests the stop under lock_ and joins the threads outside it. TDequeueThread
 * runs its round callback each time it consumes the token event.
 */
#include "core/engine/Sender.h"

#include <algorithm>
#include <cerrno>

#include "common/Error.h"
#include "core/engine/Bridges.h"
#include "core/engine/ThreadInfo.h"

namespace qb {

// Each field is loaded on its own, so counts added concurrently may show in some fields and not
// yet in others.
TFrameCounts TFrameCounters::Snapshot() const {
    TFrameCounts counts;
    counts.read_received = read_received.load(std::memory_order_relaxed);
    counts.read_sent = read_sent.load(std::memory_order_relaxed);
    counts.to_stack = to_stack.load(std::memory_order_relaxed);
    counts.to_network = to_network.load(std::memory_order_relaxed);
    counts.dropped_received = dropped_received.load(std::memory_order_relaxed);
    counts.dropped_sent = dropped_sent.load(std::memory_order_relaxed);
    counts.send_errors = send_errors.load(std::memory_order_relaxed);
    return counts;
}

void DropHeldFrame(TPacketDriver& driver, const TDriverFrame& frame) {
    // A frame the core made itself holds no packet.
    if (frame.packet_id != 0) driver.DropPackets({&frame.packet_id, 1});
}

// ---------------------------------------------------------------------------
// TCoreFrameSenderThread

TCoreFrameSenderThread::TCoreFrameSenderThread(TPacketDriver& driver, TAdapterHandle adapter,
                                               bool to_stack, TFrameCounters& counters,
                                               size_t capacity, TErrorSink error_sink)
    : TWaitableThread(std::move(error_sink)),
      driver_(driver),
      adapter_(adapter),
      to_stack_(to_stack),
      counters_(counters),
      capacity_(std::max<size_t>(capacity, 1)),
      ring_(std::min(capacity_, kInitialRingSize)),
      batch_(kMaxFrameBatch) {}

// Only stops the thread; frames left in the ring are dropped by the pair's Stop, not here.
TCoreFrameSenderThread::~TCoreFrameSenderThread() { Stop(); }

bool TCoreFrameSenderThread::Enqueue(const TDriverFrame& frame) {
    bool wake = false;
    {
        TMutexGuard guard(queue_lock_);
        // A full ring first tries to grow; with capacity 10000 it goes 512, 1024, ... 8192, then
        // 10000, and only then refuses.
        if (count_ >= ring_.size() && !Grow()) return false;
        ring_[write_index_] = frame;
        write_index_ = (write_index_ + 1) % ring_.size();
        // The thread drains until the ring is empty, so only the first frame
        // after an empty ring needs to wake it.
        wake = count_++ == 0;
    }
    if (wake) wake_.Set();
    return true;
}

bool TCoreFrameSenderThread::Grow() {
    if (ring_.size() >= capacity_) return false;
    // Doubling is capped at the capacity, so the last step may be smaller than double.
    std::vector<TDriverFrame> bigger(std::min(capacity_, ring_.size() * 2));
    // Unrolls the ring oldest first: with size 4, read_index_ 2 and count 4, the old slots 2, 3, 0
    // and 1 land in slots 0 to 3.
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(read_index_ + i) % ring_.size()];
    ring_.swap(bigger);
    read_index_ = 0;
    // Grow is only called on a full ring, so count_ equals the old size and writing resumes just
    // after the copied frames.
    write_index_ = count_;
    return true;
}

size_t TCoreFrameSenderThread::QueuedCount() {
    TMutexGuard guard(queue_lock_);
    return count_;
}

void TCoreFrameSenderThread::DropQueued() {
    std::vector<uint64_t> ids;
    uint64_t frames = 0;
    // The to-stack ring holds received frames only, the other ring the rest.
    const uint32_t device_flags = to_stack_ ? kFrameReceived : kFrameSent;
    {
        TMutexGuard guard(queue_lock_);
        ids.reserve(count_);
        // Walks every queued frame from the oldest, collecting held packet IDs and leaving count_
        // at zero.
        for (; count_ > 0; --count_) {
            const TDriverFrame& frame = ring_[read_index_];
            if (frame.packet_id != 0) ids.push_back(frame.packet_id);
            ++frames;
            read_index_ = (read_index_ + 1) % ring_.size();
        }
        // With the ring emptied, both indices point at the same slot, which keeps the empty state
        // consistent for any later Enqueue.
        write_index_ = read_index_;
    }
    // DropPackets and the counters are called after the queue lock is released.
    if (!ids.empty()) driver_.DropPackets(ids);
    if (frames > 0) counters_.CountDropped(device_flags, frames);
}

void TCoreFrameSenderThread::Drain() {
    // A requested stop ends the loop with frames possibly still queued; the pair's Stop drops them
    // with DropQueued.
    while (!Terminated()) {
        size_t n = 0;
        {
            TMutexGuard guard(queue_lock_);
            // batch_ was sized to kMaxFrameBatch, so one driver call takes at most that many
            // frames.
            n = std::min(count_, batch_.size());
            for (size_t i = 0; i < n; ++i) {
                batch_[i] = ring_[read_index_];
                read_index_ = (read_index_ + 1) % ring_.size();
            }
            count_ -= n;
        }
        // An empty ring ends the drain; the next Enqueue then sees count_ 0 and sets the wake
        // event.
        if (n == 0) return;
        // Outside the queue lock: producers never wait for the driver.
        const std::span<const TDriverFrame> frames(batch_.data(), n);
        const bool sent = to_stack_ ? driver_.SendToStack(adapter_, frames)
                                    : driver_.SendToNetwork(adapter_, frames);
        // A failed call counts all n frames of the batch as send errors.
        if (!sent) {
            counters_.send_errors.fetch_add(n, std::memory_order_relaxed);
        } else {
            (to_stack_ ? counters_.to_stack : counters_.to_network)
                .fetch_add(n, std::memory_order_relaxed);
        }
    }
}

void TCoreFrameSenderThread::Execute() {
    while (!Terminated()) {
        pollfd wake{wake_.Fd(), POLLIN, 0};
        const TWaitResult result = WaitForStopOr({&wake, 1}, kWaitInfinite);
        if (result == TWaitResult::wrStopped) break;
        if (result != TWaitResult::wrSignaled) {
            // Any wait result other than stop or signal is fatal for the thread; errno is shown in
            // hex.
            throw EHardException(Format("Error while waiting for object (%x)", errno));
        }
        // The event is consumed before draining, so a Set made during Drain stays pending and
        // causes another pass instead of being lost.
        wake_.TryConsume();
        Drain();
    }
}

// ---------------------------------------------------------------------------
// TCoreFrameSenderThreadPair

TCoreFrameSenderThreadPair::TCoreFrameSenderThreadPair(TPacketDriver& driver,
                                                       TAdapterHandle adapter, size_t capacity,
                                                       const TErrorSink& error_sink)
    : to_stack_(std::make_unique<TCoreFrameSenderThread>(driver, adapter, true, counters_, capacity,
                                                         error_sink)),
      to_network_(std::make_unique<TCoreFrameSenderThread>(driver, adapter, false, counters_,
                                                           capacity, error_sink)) {
    // Both threads run from construction; counters_ is built before them because it is declared
    // first.
    to_stack_->Start();
    to_network_->Start();
}

TCoreFrameSenderThreadPair::~TCoreFrameSenderThreadPair() { Stop(); }

void TCoreFrameSenderThreadPair::Stop() {
    // Both threads are asked to stop before either is joined, so they wind down at the same time.
    RequestStop();
    for (TCoreFrameSenderThread* thread : {to_stack_.get(), to_network_.get()}) {
        thread->Stop();
        // Frames are dropped only after the thread is joined, so no sender reads the ring
        // meanwhile; a repeated Stop finds the ring already empty.
        thread->DropQueued();
    }
}

void TCoreFrameSenderThreadPair::RequestStop() {
    to_stack_->RequestStop();
    to_network_->RequestStop();
}

// ---------------------------------------------------------------------------
// TCoreFrameSender

TCoreFrameSender::TCoreFrameSender(TPacketDriver& driver, TErrorSink error_sink, size_t capacity)
    : driver_(driver), error_sink_(std::move(error_sink)), capacity_(capacity) {}

// The pairs are moved out under lock_ and destroyed after it is released, so their thread joins
// never hold lock_.
TCoreFrameSender::~TCoreFrameSender() {
    std::map<TAdapterHandle, std::unique_ptr<TCoreFrameSenderThreadPair>> pairs;
    {
        TMutexGuard guard(lock_);
        pairs.swap(pairs_);
    }
    pairs.clear();
}

TFrameCounters& TCoreFrameSender::AddAdapter(TAdapterHandle adapter) {
    TMutexGuard guard(lock_);
    if (pairs_.contains(adapter)) throw EListError("Duplicates not allowed");
    auto pair =
        std::make_unique<TCoreFrameSenderThreadPair>(driver_, adapter, capacity_, error_sink_);
    // The reference is taken before the pair moves into the map; the pair stays on the heap until
    // RemoveAdapter frees it.
    TFrameCounters& counters = pair->Counters();
    pairs_.emplace(adapter, std::move(pair));
    return counters;
}

std::optional<TFrameCounts> TCoreFrameSender::RemoveAdapter(TAdapterHandle adapter) {
    std::unique_ptr<TCoreFrameSenderThreadPair> pair;
    {
        TMutexGuard guard(lock_);
        auto it = pairs_.find(adapter);
        if (it == pairs_.end()) return std::nullopt;
        // Requested under the lock, so a frame sent after this finds no pair
        // and a sender busy with the driver stops after its batch.
        it->second->RequestStop();
        pair = std::move(it->second);
        pairs_.erase(it);
    }
    // The threads are joined outside the map lock: a sender blocked in the
    // driver must not hold up the other adapters.
    pair->Stop();
    // Taken after Stop, so the counts include the frames DropQueued discarded.
    return pair->Counters().Snapshot();
}

bool TCoreFrameSender::HasAdapter(TAdapterHandle adapter) {
    TMutexGuard guard(lock_);
    return pairs_.contains(adapter);
}

std::optional<TFrameCounts> TCoreFrameSender::Counts(TAdapterHandle adapter) {
    TMutexGuard guard(lock_);
    auto it = pairs_.find(adapter);
    if (it == pairs_.end()) return std::nullopt;
    return it->second->Counters().Snapshot();
}

void TCoreFrameSender::Send(TAdapterHandle adapter, const TDriverFrame& frame) {
    {
        // Held while enqueuing, so the pair cannot be freed under us.
        TMutexGuard guard(lock_);
        auto it = pairs_.find(adapter);
        if (it != pairs_.end()) {
            // For picks the ring by device_flags; a successful enqueue returns without dropping
            // anything.
            if (it->second->For(frame).Enqueue(frame)) return;
            // A full ring counts the frame as dropped in its direction, then falls through to the
            // drop below.
            it->second->Counters().CountDropped(frame.device_flags);
        } else {
            // Without a pair there are no counters to use, so only the process-wide orphan count
            // grows.
            orphan_drops_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Reached only on the two failure paths above, after lock_ is released.
    DropHeldFrame(driver_, frame);
}

void TCoreFrameSender::ForwardFrame(const TFrameOrigin& origin, TRuleRef rule,
                                    TDriverFrame& frame) {
    // A wire copy read off a bridged adapter crosses to the bridge partner;
    // it never goes up to this machine, so it is never mapped.
    if (frame.wire_copy && !origin.bridged) {
        BridgeToPartner(origin, frame);
        return;
    }
    if (!origin.bridged) {
        // The acquire load pairs with the release store in SetMapper.
        if (TFrameMapper* mapper = mapper_.load(std::memory_order_acquire)) {
            mapper->MapIncoming(origin, rule, frame);
        }
    }
    // A frame that crossed a bridge leaves by the adapter it crossed to; every
    // other frame by its own adapter.
    Send(origin.handle, frame);
}

void TCoreFrameSender::BridgeToPartner(const TFrameOrigin& origin, TDriverFrame& frame) {
    // A wire copy holds no packet: one that crosses nowhere simply vanishes.
    std::optional<uint32_t> partner;
    if (bridges_ != nullptr) {
        // The bridge list's lock is held only for the partner lookup, not for the hand-off.
        TLockableGuard guard(*bridges_);
        partner = bridges_->Partner(origin.adapter_id);
    }
    // The partner's capture thread decides the frame as one its adapter sends.
    frame.device_flags = kFrameSent;
    frame.packet_flags |= kPacketFlagBridged;
    // Short-circuits: with no partner or no thread list, BridgeFrame is never called and the frame
    // only counts as a bridge drop.
    if (!partner || threads_ == nullptr || !threads_->BridgeFrame(*partner, frame)) {
        bridge_drops_.fetch_add(1, std::memory_order_relaxed);
    }
}

void TCoreFrameSender::DropFrame(TAdapterHandle adapter, const TDriverFrame& frame) {
    {
        TMutexGuard guard(lock_);
        auto it = pairs_.find(adapter);
        // An unknown adapter counts nothing, but the frame's packet is still dropped below.
        if (it != pairs_.end()) it->second->Counters().CountDropped(frame.device_flags);
    }
    DropHeldFrame(driver_, frame);
}

// ---------------------------------------------------------------------------
// TDequeueThread

TDequeueThread::TDequeueThread(TEvent& new_tokens_added, TDequeueRound round, TErrorSink error_sink)
    : TWaitableThread(std::move(error_sink)),
      new_tokens_added_(new_tokens_added),
      round_(std::move(round)) {}

TDequeueThread::~TDequeueThread() { Stop(); }

void TDequeueThread::Execute() {
    while (!Terminated()) {
        pollfd tokens{new_tokens_added_.Fd(), POLLIN, 0};
        const TWaitResult result = WaitForStopOr({&tokens, 1}, kWaitInfinite);
        if (result == TWaitResult::wrStopped) break;
        if (result != TWaitResult::wrSignaled) {
            throw EHardException(Format("Error while waiting for object (%x)", errno));
        }
        // Another waiter may have taken the signal meanwhile.
        if (!new_tokens_added_.TryConsume()) continue;
        wake_ups_.fetch_add(1, std::memory_order_relaxed);
        // An empty round function is skipped, so the thread only counts wake-ups.
        if (round_) round_();
    }
}

}  // namespace qb
