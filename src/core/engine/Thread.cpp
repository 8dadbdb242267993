#include "core/engine/Thread.h"

#include <algorithm>
#include <cerrno>

#include "common/Error.h"
#include "common/Hash.h"
#include "core/engine/Bridges.h"

namespace qb {

TCoreThreadAdapter ThreadAdapterFrom(const TDriverAdapter& adapter) {
    TCoreThreadAdapter out;
    out.id = HashBytes(adapter.name.data(), adapter.name.size());
    out.name = adapter.friendly_name.empty() ? adapter.name : adapter.friendly_name;
    out.hw_addr = adapter.hw_addr;
    out.handle = adapter.handle;
    return out;
}

TCoreThread::TCoreThread(const TCoreThreadContext& context, TCoreThreadAdapter adapter)
    : TWaitableThread(context.error_sink),
      context_(context),
      adapter_(std::move(adapter)),
      origin_{adapter_.handle, adapter_.id, adapter_.hw_addr, false},
      counters_(context_.sender.AddAdapter(adapter_.handle)),
      frames_(kMaxFrameBatch),
      bridged_origin_{adapter_.handle, adapter_.id, THWAddr(), true} {
    if (TCoreThreadInfoList* threads = context_.sender.ThreadInfo()) {
        threads->Register(adapter_.id, {adapter_.name, adapter_.handle, &mailbox_});
    }
}

TCoreThread::~TCoreThread() {
    Stop();
    if (TCoreThreadInfoList* threads = context_.sender.ThreadInfo()) {
        threads->Unregister(adapter_.id, &mailbox_);
    }
    // Bridged frames still waiting hold no packet; they vanish with the thread.
    std::optional<TFrameCounts> counts = context_.sender.RemoveAdapter(adapter_.handle);
    if (counts) Log(TLogItemSeverity::isInfo, CountsText(adapter_.name, *counts));
}

std::string TCoreThread::CountsText(const std::string& adapter_name, const TFrameCounts& counts) {
    auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::string text = Format(
        "Frame counts of %s: read %llu received and %llu sent, passed %llu to the stack and %llu "
        "to the network, dropped %llu received and %llu sent",
        adapter_name.c_str(), n(counts.read_received), n(counts.read_sent), n(counts.to_stack),
        n(counts.to_network), n(counts.dropped_received), n(counts.dropped_sent));
    if (counts.send_errors != 0) {
        text += Format(", %llu in failed sends", n(counts.send_errors));
    }
    return text;
}

void TCoreThread::Log(TLogItemSeverity severity, const std::string& text) const {
    if (context_.log) context_.log(severity, text);
}

bool TCoreThread::AdapterListed() const {
    const std::optional<std::vector<TDriverAdapter>> adapters = context_.driver.GetAdapters();
    // A driver that cannot list its adapters cannot tell; keep the adapter's
    // own failure as the reason.
    if (!adapters) return true;
    for (const TDriverAdapter& adapter : *adapters) {
        if (adapter.handle == adapter_.handle) return true;
    }
    return false;
}

void TCoreThread::LeaveAdapterOut(const std::string& reason) {
    if (AdapterListed()) {
        Log(TLogItemSeverity::isWarning,
            Format("The adapter %s cannot be captured and is left out: %s", adapter_.name.c_str(),
                   reason.c_str()));
    } else {
        Log(TLogItemSeverity::isWarning,
            Format("The adapter %s went away before its capture started.", adapter_.name.c_str()));
    }
    // Releases whatever the driver set up for the adapter before it failed.
    context_.driver.SetTunnelMode(adapter_.handle, false);
}

void TCoreThread::Execute() {
    // An adapter the driver cannot capture, or one that vanished since the
    // adapter list was read, ends only this thread: the other adapters keep
    // being shaped.
    const int frame_event = context_.driver.FrameEventFd(adapter_.handle);
    if (frame_event < 0) {
        LeaveAdapterOut(context_.driver.LastError());
        return;
    }
    if (!context_.driver.SetTunnelMode(adapter_.handle, true)) {
        LeaveAdapterOut(context_.driver.LastError());
        return;
    }
    tunnel_on_ = true;
    try {
        StartQueueReaders();
        EvaluateBridge();
        while (!Terminated()) {
            // The wire copies of a bridged adapter may come on a descriptor of
            // their own (last, absent while not bridged).
            const int wire_event = context_.driver.WireEventFd(adapter_.handle);
            pollfd fds[4] = {{frame_event, POLLIN, 0},
                             {mailbox_.BridgesChanged().Fd(), POLLIN, 0},
                             {mailbox_.InboxEvent().Fd(), POLLIN, 0},
                             {wire_event, POLLIN, 0}};
            const TWaitResult result =
                WaitForStopOr({fds, wire_event >= 0 ? 4u : 3u}, kWaitInfinite);
            if (result == TWaitResult::wrStopped) break;
            if (result != TWaitResult::wrSignaled) {
                throw EHardException(Format("Error while waiting for object (%x)", errno));
            }
            if (fds[1].revents != 0 && mailbox_.BridgesChanged().TryConsume()) EvaluateBridge();
            if (fds[2].revents != 0 && mailbox_.InboxEvent().TryConsume()) ProcessInbox();
            if (fds[0].revents != 0 || fds[3].revents != 0) ReadLoop();
        }
    } catch (...) {
        StopQueueReaders();
        LeaveTunnelMode();
        throw;
    }
    StopQueueReaders();
    LeaveTunnelMode();
}

void TCoreThread::StartQueueReaders() {
    queue_count_ = std::max(1, context_.driver.QueueCount(adapter_.handle));
    for (int queue = 1; queue < queue_count_; ++queue) {
        const int fd = context_.driver.QueueEventFd(adapter_.handle, queue);
        if (fd < 0) {
            // Its packets wait unread: the queue rule passes them only while
            // no one listens, so this is worth an error.
            Log(TLogItemSeverity::isError,
                Format("Queue %d of %s cannot be read: %s", queue, adapter_.name.c_str(),
                       context_.driver.LastError().c_str()));
            continue;
        }
        queue_readers_.push_back(
            std::make_unique<TCoreQueueReader>(context_, adapter_, origin_, counters_, queue, fd));
        queue_readers_.back()->Start();
    }
}

void TCoreThread::StopQueueReaders() {
    for (auto& reader : queue_readers_) reader->RequestStop();
    queue_readers_.clear();
}

TCoreQueueReader::TCoreQueueReader(const TCoreThreadContext& context,
                                   const TCoreThreadAdapter& adapter, const TFrameOrigin& origin,
                                   TFrameCounters& counters, int queue, int fd)
    : TWaitableThread(context.error_sink),
      context_(context),
      adapter_(adapter),
      origin_(origin),
      counters_(counters),
      queue_(queue),
      fd_(fd),
      frames_(kMaxFrameBatch) {}

TCoreQueueReader::~TCoreQueueReader() { Stop(); }

void TCoreQueueReader::Execute() {
    while (!Terminated()) {
        pollfd fds[1] = {{fd_, POLLIN, 0}};
        const TWaitResult result = WaitForStopOr(fds, kWaitInfinite);
        if (result == TWaitResult::wrStopped) break;
        if (result != TWaitResult::wrSignaled) {
            throw EHardException(Format("Error while waiting for object (%x)", errno));
        }
        while (!Terminated()) {
            const size_t n = context_.driver.ReadQueue(adapter_.handle, queue_, frames_);
            if (n == 0) break;
            // As on the first queue: a batch once read is processed whole.
            for (size_t i = 0; i < n; ++i) {
                counters_.CountRead(frames_[i]);
                try {
                    context_.processor.ProcessFrame(origin_, frames_[i]);
                } catch (const std::exception& e) {
                    FrameFailed(e.what());
                } catch (...) {
                    FrameFailed("unknown error");
                }
            }
        }
    }
}

void TCoreQueueReader::FrameFailed(const char* what) {
    ++failed_frames_;
    const auto now = std::chrono::steady_clock::now();
    if (failed_frames_ > 1 && now - failure_logged_ < std::chrono::seconds(10)) return;
    failure_logged_ = now;
    if (context_.log) {
        context_.log(
            TLogItemSeverity::isError,
            Format("A frame on %s could not be processed and was dropped: %s (%llu so far)",
                   adapter_.name.c_str(), what, static_cast<unsigned long long>(failed_frames_)));
    }
}

void TCoreThread::ReadLoop() {
    while (!Terminated()) {
        const size_t n = context_.driver.ReadPackets(adapter_.handle, frames_);
        if (n == 0) return;
        // A batch once read is always processed whole: every frame in it is a
        // packet the driver holds until it is sent or dropped. A frame whose
        // processing fails was dropped by the processor; the frames behind
        // it, and the thread, go on.
        for (size_t i = 0; i < n; ++i) {
            counters_.CountRead(frames_[i]);
            try {
                context_.processor.ProcessFrame(origin_, frames_[i]);
            } catch (const std::exception& e) {
                FrameFailed(e.what());
            } catch (...) {
                FrameFailed("unknown error");
            }
        }
        // Frames bridged to this adapter do not wait for the reading to end.
        if (mailbox_.InboxEvent().TryConsume()) ProcessInbox();
    }
}

void TCoreThread::FrameFailed(const char* what) {
    ++failed_frames_;
    const auto now = std::chrono::steady_clock::now();
    if (failed_frames_ > 1 && now - failure_logged_ < std::chrono::seconds(10)) return;
    failure_logged_ = now;
    Log(TLogItemSeverity::isError,
        Format("A frame on %s could not be processed and was dropped: %s (%llu so far)",
               adapter_.name.c_str(), what, static_cast<unsigned long long>(failed_frames_)));
}

void TCoreThread::ProcessInbox() {
    mailbox_.Take(inbox_frames_);
    for (TDriverFrame& frame : inbox_frames_) {
        try {
            context_.processor.ProcessFrame(bridged_origin_, frame);
        } catch (const std::exception& e) {
            FrameFailed(e.what());
        } catch (...) {
            FrameFailed("unknown error");
        }
    }
}

void TCoreThread::EvaluateBridge() {
    bool named = false;
    if (TCoreBridgeList* bridges = context_.sender.Bridges()) {
        TLockableGuard guard(*bridges);
        named = bridges->Bridged(adapter_.id);
    }
    const char* name = adapter_.name.c_str();
    if (named && !bridged_) {
        const std::optional<uint32_t> found = context_.driver.GetHwFilter(adapter_.handle);
        if (!found) Log(TLogItemSeverity::isWarning, "Error getting current hardware filter");
        saved_filter_ = found.value_or(0);
        if (!context_.driver.SetHwFilter(adapter_.handle, saved_filter_ | kHwFilterPromiscuous)) {
            Log(TLogItemSeverity::isWarning, Format("%s cannot be bridged", name));
            return;
        }
        const std::optional<uint32_t> now = context_.driver.GetHwFilter(adapter_.handle);
        if (!now) {
            Log(TLogItemSeverity::isWarning,
                Format("Cannot verify the promiscuous state of %s", name));
        } else if ((*now & kHwFilterPromiscuous) != 0) {
            Log(TLogItemSeverity::isInfo,
                Format("%s has been bridged (promiscuous mode on)", name));
        } else {
            Log(TLogItemSeverity::isError,
                Format("Promiscuous mode was not set. Check if the adapter in %s is configured to "
                       "allow it.",
                       name));
        }
        // Also when the filter does not show it: it is restored later all the same.
        bridged_ = true;
    } else if (!named && bridged_) {
        if (RestoreFilter()) {
            Log(TLogItemSeverity::isInfo,
                Format("%s has been unbridged (promiscuous mode off)", name));
        } else {
            Log(TLogItemSeverity::isWarning, Format("%s cannot be unbridged", name));
        }
    }
}

bool TCoreThread::RestoreFilter() {
    // Only the core's own promiscuous request is withdrawn: the system counts
    // promiscuous requests per adapter, so one another program made before
    // the bridge (a capture tool) stays in force, and the adapter returns to
    // the reception it had. A saved filter of 0 (unknown) means normal reception.
    if (!context_.driver.SetHwFilter(adapter_.handle, saved_filter_ & ~kHwFilterPromiscuous)) {
        return false;
    }
    bridged_ = false;
    return true;
}

void TCoreThread::LeaveTunnelMode() {
    if (!tunnel_on_) return;
    tunnel_on_ = false;
    // While the adapter list is rebuilt the adapter may be gone already.
    const bool quiet = context_.adapters_restarting.load();
    if (bridged_ && !RestoreFilter() && !quiet) {
        Log(TLogItemSeverity::isWarning, "Error setting current hardware filter");
    }
    if (!context_.driver.SetTunnelMode(adapter_.handle, false) && !quiet) {
        Log(TLogItemSeverity::isWarning, "Error while setting up filtering");
    }
    if (!context_.driver.FlushQueue(adapter_.handle) && !quiet) {
        Log(TLogItemSeverity::isWarning, "Error flushing driver queue");
    }
    // The further queues' readers are gone: what waits there passes too.
    for (int queue = 1; queue < queue_count_; ++queue) {
        context_.driver.FlushQueueAt(adapter_.handle, queue);
    }
}

}  // namespace qb
