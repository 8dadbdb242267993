/*
 * Keeps adapters, their frame queues, held packet ids and the frames handed out in memory, so the
 * driver interface works without a kernel. Inject plays the system's part: it queues a frame on an
 * adapter and signals that adapter's eventfd. ReadPackets takes queued frames and records those
 * with a packet id as held, and SendToStack, SendToNetwork and DropPackets each settle a held id
 * once. The Take methods hand out what was collected. Frames that are never queued, or that are
 * flushed, go out at once as passed unread. Each method takes lock_ or is called with it held, and
 * TFaults makes the matching calls fail with a set error.
 */
#include "core/platform/MemoryDriver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/Error.h"
#include "lib/Protocols.h"

namespace qb {

namespace {

void Signal(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter is still readable, so a failed write loses nothing.
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
}

}  // namespace

// Closes each adapter's eventfd, those of removed adapters kept in retired_fds_, and the change
// event.
TMemoryDriver::~TMemoryDriver() {
    TMutexGuard guard(lock_);
    for (auto& [handle, adapter] : adapters_) {
        if (adapter.event_fd >= 0) close(adapter.event_fd);
    }
    for (int fd : retired_fds_) close(fd);
    if (change_fd_ >= 0) close(change_fd_);
}

// Returns `fault` so a caller can write `if (Fail(...)) return`, and sets the error only when a
// fault is injected.
bool TMemoryDriver::Fail(bool fault, const char* call) const {
    if (fault) SetLastError(Format("%s failed (injected fault)", call));
    return fault;
}

TMemoryDriver::TAdapter* TMemoryDriver::Find(TAdapterHandle adapter) {
    auto it = adapters_.find(adapter);
    return it == adapters_.end() ? nullptr : &it->second;
}

const TMemoryDriver::TAdapter* TMemoryDriver::Find(TAdapterHandle adapter) const {
    auto it = adapters_.find(adapter);
    return it == adapters_.end() ? nullptr : &it->second;
}

// The injected fault is checked first, so a failed Open changes nothing. change_fd_ is created
// once and reused across Close and Open.
bool TMemoryDriver::Open() {
    TMutexGuard guard(lock_);
    if (Fail(faults_.open, "Opening the driver")) return false;
    if (change_fd_ < 0) {
        change_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (change_fd_ < 0) {
            SetLastError(Format("Cannot create an event: %s", std::strerror(errno)));
            return false;
        }
    }
    open_ = true;
    return true;
}

bool TMemoryDriver::IsLoaded() const {
    TMutexGuard guard(lock_);
    return open_;
}

// Held packets count as dropped, and queued frames are passed unread. Tunnel mode, promiscuity and
// the LAN filter are reset, while adapters and change_fd_ remain. Closing when already closed does
// nothing.
void TMemoryDriver::Close() {
    TMutexGuard guard(lock_);
    if (!open_) return;
    for (const auto& [id, adapter] : held_) dropped_.push_back(id);
    held_.clear();
    counters_.held = 0;
    for (auto& [handle, adapter] : adapters_) {
        adapter.tunnel = false;
        adapter.promiscuous = false;
        for (const TDriverFrame& frame : adapter.waiting) PassUnread(handle, frame);
        adapter.waiting.clear();
        DrainEventFd(adapter.event_fd);
    }
    lan_filter_.clear();
    open_ = false;
}

std::optional<std::vector<TDriverAdapter>> TMemoryDriver::GetAdapters() {
    TMutexGuard guard(lock_);
    if (Fail(faults_.adapters, "Listing the adapters")) return std::nullopt;
    std::vector<TDriverAdapter> list;
    list.reserve(adapters_.size());
    for (const auto& [handle, adapter] : adapters_) list.push_back(adapter.info);
    return list;
}

bool TMemoryDriver::SetTunnelMode(TAdapterHandle handle, bool on) {
    TMutexGuard guard(lock_);
    if (Fail(faults_.tunnel_mode, "Setting the adapter mode")) return false;
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr) {
        SetLastError(Format("No adapter with handle %u", handle));
        return false;
    }
    adapter->tunnel = on;
    return true;
}

int TMemoryDriver::FrameEventFd(TAdapterHandle handle) {
    TMutexGuard guard(lock_);
    const TAdapter* adapter = Find(handle);
    if (adapter == nullptr) {
        SetLastError(Format("No adapter with handle %u", handle));
        return -1;
    }
    return adapter->event_fd;
}

// An unknown handle gives 0 without an error. Frames with packet id 0 (wire copies) are not held,
// so no verdict is expected for them.
size_t TMemoryDriver::ReadPackets(TAdapterHandle handle, std::span<TDriverFrame> frames) {
    TMutexGuard guard(lock_);
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr) return 0;
    const size_t limit = std::min(frames.size(), kMaxFrameBatch);
    size_t n = 0;
    while (n < limit && !adapter->waiting.empty()) {
        frames[n] = adapter->waiting.front();
        adapter->waiting.pop_front();
        if (frames[n].packet_id != 0) held_.emplace(frames[n].packet_id, handle);
        ++n;
    }
    // Under the lock with Inject: the event is clear exactly when nothing waits.
    if (adapter->waiting.empty()) DrainEventFd(adapter->event_fd);
    counters_.frames_read += n;
    counters_.held = held_.size();
    return n;
}

// Always returns true. Unknown or already settled ids are counted as stale verdicts and are not
// handed out.
bool TMemoryDriver::Send(TAdapterHandle handle, std::span<const TDriverFrame> frames,
                         bool to_stack) {
    TMutexGuard guard(lock_);
    auto& out = to_stack ? to_stack_ : to_network_;
    for (const TDriverFrame& frame : frames) {
        // Frames the core made itself carry no packet; a held one leaves once.
        if (frame.packet_id != 0 && held_.erase(frame.packet_id) == 0) {
            ++counters_.stale_verdicts;
            continue;
        }
        out.push_back(THandedFrame{handle, false, frame});
    }
    counters_.held = held_.size();
    return true;
}

bool TMemoryDriver::SendToStack(TAdapterHandle adapter, std::span<const TDriverFrame> frames) {
    return Send(adapter, frames, true);
}

bool TMemoryDriver::SendToNetwork(TAdapterHandle adapter, std::span<const TDriverFrame> frames) {
    return Send(adapter, frames, false);
}

void TMemoryDriver::DropPackets(std::span<const uint64_t> packet_ids) {
    TMutexGuard guard(lock_);
    for (uint64_t id : packet_ids) {
        // An id that was never held, or was already settled, is counted as stale and never enters
        // dropped_.
        if (held_.erase(id) == 0) {
            ++counters_.stale_verdicts;
            continue;
        }
        dropped_.push_back(id);
    }
    counters_.held = held_.size();
}

bool TMemoryDriver::FlushQueue(TAdapterHandle handle) {
    TMutexGuard guard(lock_);
    if (Fail(faults_.flush, "Flushing the queue")) return false;
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr) {
        SetLastError(Format("No adapter with handle %u", handle));
        return false;
    }
    // Only frames still waiting are passed unread; packets already read stay held until they get a
    // verdict.
    for (const TDriverFrame& frame : adapter->waiting) PassUnread(handle, frame);
    adapter->waiting.clear();
    DrainEventFd(adapter->event_fd);
    return true;
}

std::optional<uint32_t> TMemoryDriver::GetHwFilter(TAdapterHandle handle) {
    TMutexGuard guard(lock_);
    if (Fail(faults_.get_hw_filter, "Reading the hardware filter")) return std::nullopt;
    const TAdapter* adapter = Find(handle);
    if (adapter == nullptr) {
        SetLastError(Format("No adapter with handle %u", handle));
        return std::nullopt;
    }
    // The normal filter is always reported, with the promiscuous bit added while it is on.
    return kHwFilterNormal | (adapter->promiscuous ? kHwFilterPromiscuous : 0);
}

bool TMemoryDriver::SetHwFilter(TAdapterHandle handle, uint32_t filter) {
    TMutexGuard guard(lock_);
    if (Fail(faults_.set_hw_filter, "Setting the hardware filter")) return false;
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr) {
        SetLastError(Format("No adapter with handle %u", handle));
        return false;
    }
    // Promiscuity is no change of the adapter set: no event.
    adapter->promiscuous = (filter & kHwFilterPromiscuous) != 0 && !faults_.promiscuous_ignored;
    return true;
}

int TMemoryDriver::AdapterChangeEventFd() {
    TMutexGuard guard(lock_);
    // While the driver is closed there is no change event to wait on, so -1 is returned.
    return open_ ? change_fd_ : -1;
}

void TMemoryDriver::ClearAdapterChangeEvent() {
    TMutexGuard guard(lock_);
    DrainEventFd(change_fd_);
}

bool TMemoryDriver::SetLanFilter(std::span<const TLanFilterRange> ranges) {
    TMutexGuard guard(lock_);
    if (Fail(faults_.lan_filter, "Setting the LAN filter")) return false;
    // Every range is checked before any is stored, so an invalid range leaves the old filter in
    // place. An empty span clears the filter.
    for (const TLanFilterRange& range : ranges) {
        if (!range.IsValid()) {
            SetLastError(Format("Invalid LAN filter range %s-%s", range.first.AsString().c_str(),
                                range.last.AsString().c_str()));
            return false;
        }
    }
    lan_filter_.assign(ranges.begin(), ranges.end());
    return true;
}

TDriverCounters TMemoryDriver::Counters() const {
    TMutexGuard guard(lock_);
    return counters_;
}

TAdapterHandle TMemoryDriver::AddAdapter(std::string name, const THWAddr& hw_addr, uint32_t mtu,
                                         std::string friendly_name) {
    TMutexGuard guard(lock_);
    // Handles count up from next_handle_, so a removed adapter's handle is not given out again.
    const TAdapterHandle handle = next_handle_++;
    TAdapter adapter;
    adapter.info.handle = handle;
    adapter.info.friendly_name = friendly_name.empty() ? name : std::move(friendly_name);
    adapter.info.name = std::move(name);
    adapter.info.hw_addr = hw_addr;
    adapter.info.mtu = mtu;
    // If eventfd fails, event_fd is -1, Signal skips it, and FrameEventFd returns -1 for this
    // adapter.
    adapter.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    adapters_.emplace(handle, std::move(adapter));
    SignalChange();
    return handle;
}

bool TMemoryDriver::ChangeAdapter(TAdapterHandle handle, std::string name, const THWAddr& hw_addr,
                                  uint32_t mtu) {
    TMutexGuard guard(lock_);
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr) return false;
    // The friendly name follows a rename only when it equals the old name. For example,
    // "eth0"/"eth0" renamed to "eth1" gives "eth1"/"eth1", while a friendly name "LAN" stays as it
    // is.
    if (adapter->info.friendly_name == adapter->info.name) adapter->info.friendly_name = name;
    adapter->info.name = std::move(name);
    adapter->info.hw_addr = hw_addr;
    adapter->info.mtu = mtu;
    SignalChange();
    return true;
}

bool TMemoryDriver::RemoveAdapter(TAdapterHandle handle) {
    TMutexGuard guard(lock_);
    auto it = adapters_.find(handle);
    if (it == adapters_.end()) return false;
    // The eventfd is not closed here but kept in retired_fds_ until destruction, so a descriptor
    // already handed out by FrameEventFd keeps its number. Frames still waiting go with the
    // adapter.
    if (it->second.event_fd >= 0) retired_fds_.push_back(it->second.event_fd);
    adapters_.erase(it);
    SignalChange();
    return true;
}

void TMemoryDriver::SignalChange() {
    // Changes made while the driver is closed signal nothing.
    if (open_) Signal(change_fd_);
}

bool TMemoryDriver::LanFiltered(std::span<const uint8_t> frame) const {
    if (lan_filter_.empty() || frame.size() < kEthHeaderSize) return false;
    // The EtherType sits in bytes 12 and 13 of the Ethernet header; frames that are not IPv4 or
    // IPv6, or are too short, are never filtered.
    const unsigned ether_type = (static_cast<unsigned>(frame[12]) << 8) | frame[13];
    if (ether_type != kEtherTypeIPv4 && ether_type != kEtherTypeIPv6) return false;
    auto ends = IPPacketEnds(frame.subspan(kEthHeaderSize));
    if (!ends) return false;
    // Source and destination must fall in the same range.
    for (const TLanFilterRange& range : lan_filter_) {
        if (TIPAddr::InRange(ends->src, range.first, range.last) &&
            TIPAddr::InRange(ends->dst, range.first, range.last)) {
            return true;
        }
    }
    return false;
}

void TMemoryDriver::PassUnread(TAdapterHandle handle, const TDriverFrame& frame) {
    // A wire copy not read is simply gone: the machine never had it.
    if (frame.wire_copy) return;
    THandedFrame handed{handle, true, frame};
    handed.frame.packet_id = 0;
    (frame.device_flags == kFrameReceived ? to_stack_ : to_network_).push_back(handed);
    ++counters_.passed_unread;
}

// Returns the id of the queued packet, or 0 when no verdict will be expected. Invalid input
// (unknown adapter, bad direction, empty or oversized bytes) returns 0 and goes nowhere. A closed
// driver, an adapter not in tunnel mode, or a LAN-filtered frame passes it unread.
uint64_t TMemoryDriver::Inject(TAdapterHandle handle, uint32_t direction,
                               std::span<const uint8_t> bytes) {
    TMutexGuard guard(lock_);
    TAdapter* adapter = Find(handle);
    if (adapter == nullptr || (direction != kFrameSent && direction != kFrameReceived) ||
        bytes.empty() || bytes.size() > kFrameBufferSize) {
        return 0;
    }
    TDriverFrame frame;
    frame.device_flags = direction;
    frame.length = static_cast<uint32_t>(bytes.size());
    std::memcpy(frame.data.data(), bytes.data(), bytes.size());
    if (!open_ || !adapter->tunnel || LanFiltered(bytes)) {
        PassUnread(handle, frame);
        return 0;
    }
    // A promiscuous adapter also reads a wire copy of every frame that is not
    // for the machine alone (as the packet socket of a bridged adapter does);
    // a frame for another host reaches the machine only as that copy.
    const bool for_us = bytes.size() >= 6 &&
                        std::memcmp(bytes.data(), adapter->info.hw_addr.Value().data(), 6) == 0;
    // The lowest bit of the first byte marks a group (multicast or broadcast) destination.
    const bool group = (bytes[0] & 0x01) != 0;
    // Only received frames get a wire copy. A unicast frame for another host yields just the copy
    // and 0, while a group frame yields the copy and then a regular packet with an id. Without
    // promiscuity, a frame for another host is queued as an ordinary packet.
    if (direction == kFrameReceived && adapter->promiscuous && !for_us) {
        // When the wire copy overflows the queue, the regular frame is not queued either.
        if (adapter->waiting.size() >= queue_limit_) {
            ++overflows_;
            ++adapter->overflows;
            return 0;
        }
        TDriverFrame copy = frame;
        copy.wire_copy = true;
        adapter->waiting.push_back(copy);
        Signal(adapter->event_fd);
        if (!group) return 0;
    }
    // The regular frame has its own limit check, so a group frame whose wire copy filled the queue
    // overflows here.
    if (adapter->waiting.size() >= queue_limit_) {
        ++overflows_;
        ++adapter->overflows;
        return 0;
    }
    frame.packet_id = next_packet_id_++;
    adapter->waiting.push_back(frame);
    Signal(adapter->event_fd);
    return frame.packet_id;
}

std::vector<TMemoryDriver::THandedFrame> TMemoryDriver::TakeSentToStack() {
    TMutexGuard guard(lock_);
    // exchange hands out everything collected and leaves the list empty, so each frame is returned
    // once.
    return std::exchange(to_stack_, {});
}

std::vector<TMemoryDriver::THandedFrame> TMemoryDriver::TakeSentToNetwork() {
    TMutexGuard guard(lock_);
    return std::exchange(to_network_, {});
}

std::vector<uint64_t> TMemoryDriver::TakeDropped() {
    TMutexGuard guard(lock_);
    return std::exchange(dropped_, {});
}

size_t TMemoryDriver::WaitingCount(TAdapterHandle handle) const {
    TMutexGuard guard(lock_);
    const TAdapter* adapter = Find(handle);
    return adapter == nullptr ? 0 : adapter->waiting.size();
}

bool TMemoryDriver::InTunnelMode(TAdapterHandle handle) const {
    TMutexGuard guard(lock_);
    const TAdapter* adapter = Find(handle);
    return adapter != nullptr && adapter->tunnel;
}

bool TMemoryDriver::IsPromiscuous(TAdapterHandle handle) const {
    TMutexGuard guard(lock_);
    const TAdapter* adapter = Find(handle);
    return adapter != nullptr && adapter->promiscuous;
}

std::vector<TLanFilterRange> TMemoryDriver::LanFilter() const {
    TMutexGuard guard(lock_);
    return lan_filter_;
}

uint64_t TMemoryDriver::QueueOverflows() const {
    TMutexGuard guard(lock_);
    // A count for the whole driver that removing an adapter does not reduce.
    return overflows_;
}

std::optional<uint64_t> TMemoryDriver::QueueOverflows(TAdapterHandle adapter) const {
    TMutexGuard guard(lock_);
    const TAdapter* found = Find(adapter);
    // nullopt tells an unknown adapter apart from one with no overflows.
    if (found == nullptr) return std::nullopt;
    return found->overflows;
}

void TMemoryDriver::SetFaults(const TFaults& faults) {
    TMutexGuard guard(lock_);
    // Faults apply from the next call on; a call already holding lock_ finishes first.
    faults_ = faults;
}

}  // namespace qb
