#pragma once

// Capture threads: one per adapter. Each puts its adapter into tunnel mode,
// waits for the driver's frame event, reads frames in batches of up to
// kMaxFrameBatch into buffers of its own and hands every frame to
// ProcessFrame. When the driver spreads the adapter over several queues, a
// queue reader of its own reads each further queue the same way, so the
// adapter's frames are decided on that many cores. It registers its adapter's sender pair while it
// exists, and its mailbox with the thread-info map: while a bridge names its adapter it holds the
// adapter promiscuous and decides the frames bridged to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "core/base/Types.h"
#include "core/engine/Sender.h"
#include "core/engine/ThreadInfo.h"
#include "core/platform/PacketDriver.h"

namespace qb {

// What a capture thread keeps of its adapter.
struct TCoreThreadAdapter {
    uint32_t id = 0;   // HashBytes of the driver's adapter name
    std::string name;  // the friendly name, for messages
    THWAddr hw_addr;
    TAdapterHandle handle = 0;
};

// The adapter as the driver lists it.
TCoreThreadAdapter ThreadAdapterFrom(const TDriverAdapter& adapter);

// Writes an entry to the event log (in the service) or wherever a test wants.
using TCoreLogSink = std::function<void(TLogItemSeverity severity, const std::string& text)>;

// What every capture thread works with; all of it outlives the threads.
struct TCoreThreadContext {
    TPacketDriver& driver;
    TCoreFrameSender& sender;
    TFrameHandler& processor;
    // Set while the capture threads are restarted after an adapter change:
    // failing driver calls at stop are then expected and not logged.
    const std::atomic<bool>& adapters_restarting;
    TCoreLogSink log;
    TErrorSink error_sink;
};

// Reads one further queue of an adapter (TPacketDriver::QueueCount) for its
// capture thread, which starts it once the adapter is in tunnel mode and
// stops it before leaving tunnel mode.
class TCoreQueueReader final : public TWaitableThread {
public:
    TCoreQueueReader(const TCoreThreadContext& context, const TCoreThreadAdapter& adapter,
                     const TFrameOrigin& origin, TFrameCounters& counters, int queue, int fd);
    ~TCoreQueueReader() override;

protected:
    void Execute() override;

private:
    void FrameFailed(const char* what);

    const TCoreThreadContext& context_;
    const TCoreThreadAdapter& adapter_;
    const TFrameOrigin& origin_;
    TFrameCounters& counters_;
    const int queue_;
    const int fd_;
    std::vector<TDriverFrame> frames_;
    uint64_t failed_frames_ = 0;
    std::chrono::steady_clock::time_point failure_logged_{};
};

class TCoreThread final : public TWaitableThread {
public:
    // Registers the adapter's sender pair (and, when the sender bridges, the
    // thread's mailbox); Start() runs the thread. The adapter must not have a
    // pair yet (EListError "Duplicates not allowed").
    TCoreThread(const TCoreThreadContext& context, TCoreThreadAdapter adapter);
    // Stops the thread (tunnel mode off, queue flushed), removes the sender
    // pair and logs the adapter's frame counts.
    ~TCoreThread() override;

    const TCoreThreadAdapter& Adapter() const { return adapter_; }
    // Whether the thread holds its adapter promiscuous for a bridge.
    bool IsBridged() const { return bridged_.load(std::memory_order_relaxed); }
    TFrameCounts Counts() const { return counters_.Snapshot(); }

    // The information entry written when a capture thread stops.
    static std::string CountsText(const std::string& adapter_name, const TFrameCounts& counts);

protected:
    void Execute() override;

private:
    void Log(TLogItemSeverity severity, const std::string& text) const;
    // Reads and processes until the driver has nothing more or a stop is requested.
    void ReadLoop();
    // A frame whose processing failed (it was dropped): logged as an error at
    // most once every ten seconds, with the count so far.
    void FrameFailed(const char* what);
    void LeaveTunnelMode();
    // Puts the adapter into promiscuous mode when a bridge names it, or back
    // to its former reception when none does any more.
    void EvaluateBridge();
    // Withdraws the promiscuous request; false when the driver refused.
    bool RestoreFilter();
    // Decides the frames other threads bridged to this adapter.
    void ProcessInbox();
    // Whether the driver still lists the adapter.
    bool AdapterListed() const;
    // Ends the thread before capture with one warning naming the adapter.
    void LeaveAdapterOut(const std::string& reason);
    // Starts a reader for every further queue of the adapter, or stops them.
    void StartQueueReaders();
    void StopQueueReaders();

    const TCoreThreadContext context_;
    const TCoreThreadAdapter adapter_;
    const TFrameOrigin origin_;
    TFrameCounters& counters_;  // the sender pair's; valid until the destructor removes it
    // Set once tunnel mode was switched on, so the clean-up knows what to undo.
    bool tunnel_on_ = false;
    // The readers of the adapter's further queues, and how many queues it has.
    std::vector<std::unique_ptr<TCoreQueueReader>> queue_readers_;
    int queue_count_ = 1;
    std::vector<TDriverFrame> frames_;
    TCoreThreadMailbox mailbox_;
    // Where frames bridged to this adapter come from: it, as their sender.
    const TFrameOrigin bridged_origin_;
    std::vector<TDriverFrame> inbox_frames_;
    // Written by this thread only.
    std::atomic<bool> bridged_{false};
    // The hardware filter found when the adapter joined a bridge (0 when it
    // could not be read, which means normal reception).
    uint32_t saved_filter_ = 0;
    uint64_t failed_frames_ = 0;
    std::chrono::steady_clock::time_point failure_logged_{};
};

}  // namespace qb
