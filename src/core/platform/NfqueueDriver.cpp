/*
 * Diverts each tunnelled adapter's traffic into netfilter queues through the driver's iptables
 * chains, reads the queued packets as frames and answers each with one verdict. Open checks the
 * tools, opens the routing socket, clears what an earlier run left, installs the chains and starts
 * the link watch; Close undoes this in reverse, removing rules before letting the queues go. The
 * rule text is rebuilt from the LAN filter, the tunnels and the hand-back bits under rules_lock_,
 * restored only when it changed, and rolled back when a change fails. A packet id carries the
 * queue's slot in its upper 32 bits and the kernel's id in the lower ones, so Verdicts and
 * DropPackets find the queue by slot and let Release reject stale ids. Adapters set promiscuous
 * also get a packet socket for wire copies.
 */
#include "core/platform/NfqueueDriver.h"

#include <linux/netfilter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "common/Error.h"
#include "core/platform/Conntrack.h"

namespace qb {

namespace {

// Queue numbers tried before binding gives up.
constexpr int kQueueNumberAttempts = 256;

}  // namespace

// The hand-back control calls back into this driver: a new set of bits rebuilds the rules through
// ApplyHandBackBits, and its errors land in the last error. Its accounting record is kept under
// the state directory only when one is configured.
TNfqueueDriver::TNfqueueDriver(TNfqueueOptions options)
    : options_(std::move(options)),
      iptables_(options_.chain_prefix, options_.program_dirs, options_.command_timeout),
      hand_back_(
          options_.hand_back_mask, options_.command_timeout,
          [this](uint32_t bits) { return ApplyHandBackBits(bits); },
          [this](std::string error) { SetLastError(std::move(error)); },
          options_.state_dir.empty() ? std::string{} : options_.state_dir + "/conntrack-acct"),
      links_(rtnl_, [this](std::string error) { SetLastError(std::move(error)); }) {}

TNfqueueDriver::~TNfqueueDriver() { Close(); }

// ---------------------------------------------------------------------------
// Rules

bool TNfqueueDriver::ApplyRules() {
    // IPv4 first, then IPv6, which is skipped when Open could not install its chains; each family
    // keeps the text it last applied, so unchanged rules cause no restore run.
    for (bool ipv6 : {false, true}) {
        if (ipv6 && !ipv6_.load()) continue;
        std::string text = iptables_.RuleText(ipv6, lan_filter_, tunnels_, HandBackRules());
        std::string& applied = applied_rules_[ipv6 ? 1 : 0];
        if (text == applied) continue;
        // The restore replaces the contents of both chains in one step.
        const std::string program =
            iptables_.Program(ipv6 ? "ip6tables-restore" : "iptables-restore");
        if (program.empty()) {
            SetLastError(
                Format("%s was not found", ipv6 ? "ip6tables-restore" : "iptables-restore"));
            return false;
        }
        TCommandResult result = iptables_.Restore(program, text);
        if (result.exit_code != 0) {
            // Forgetting the applied text makes the next call restore this family again. An IPv4
            // failure returns before IPv6 is touched.
            applied.clear();
            SetLastError(
                Format("%s refused the rules: %s", program.c_str(), result.output.c_str()));
            return false;
        }
        // Recorded only after the restore succeeded.
        applied = std::move(text);
    }
    return true;
}

TIptables::THandBack TNfqueueDriver::HandBackRules() const {
    TIptables::THandBack rules;
    // With hand-back off the rules get a default THandBack, so they carry no hand-back part.
    if (hand_back_bits_ == 0) return rules;
    const THandBackControl::TLayout& layout = hand_back_.Layout();
    rules.mask = layout.mask;
    rules.flag = layout.flag;
    rules.generation = hand_back_bits_;
    rules.generation_mask = layout.generation_mask;
    // Each adapter that got a hook slot in SetTunnelMode contributes its bit pair from the layout.
    for (const auto& [handle, slot] : hook_slots_) rules.hooks[handle] = hand_back_.HookBits(slot);
    return rules;
}

// An empty warning text means the mask's bits are free. The warning goes out only when the text
// differs from the last one, so repeated checks with the same result stay quiet, and a return to
// free resets it so a later conflict warns again.
bool TNfqueueDriver::HandBackBitsFree() {
    std::string error;
    const std::optional<std::vector<std::string>> users =
        iptables_.MarkUsersNow(hand_back_.Layout().mask, &error);
    std::string text;
    if (!users) {
        text = Format(
            "Hand-back is off: the machine's netfilter rules cannot be checked for "
            "other programs' use of its mark bits: %s",
            error.c_str());
    } else if (!users->empty()) {
        text = Format(
            "Hand-back is off: other rules use its connection-mark bits 0x%08x "
            "(HandBackMarkMask= in qbcore.conf chooses others): ",
            hand_back_.Layout().mask);
        // The other users' rules are joined with "; ".
        for (size_t i = 0; i < users->size(); ++i) text += (i ? "; " : "") + (*users)[i];
    }
    if (text != mark_users_warned_) {
        mark_users_warned_ = text;
        if (!text.empty() && options_.warn) options_.warn(text);
    }
    return text.empty();
}

// Returns whether hand-back is in force afterwards. Example: bits 0x3 while a foreign rule uses
// the mask become 0, the rules are applied without hand-back, and false is returned. When the
// rules with the bits fail, they are applied again with bits 0.
bool TNfqueueDriver::ApplyHandBackBits(uint32_t bits) {
    TLockGuard guard(rules_lock_);
    // Checked at every new generation: each change of the rules, and start.
    if (bits != 0 && !HandBackBitsFree()) bits = 0;
    const bool wanted = bits != 0;
    hand_back_bits_ = bits;
    if (ApplyRules()) return wanted;
    hand_back_bits_ = 0;
    ApplyRules();
    return false;
}

// ---------------------------------------------------------------------------
// Open and close

bool TNfqueueDriver::Open() {
    // A second Open on a loaded driver does nothing.
    if (loaded_.load()) return true;
    if (iptables_.Program("iptables").empty() || iptables_.Program("iptables-restore").empty()) {
        SetLastError("iptables was not found");
        return false;
    }
    if (const int error = rtnl_.Open(); error != 0) {
        SetLastError(Format("Cannot open a routing socket: %s", std::strerror(error)));
        return false;
    }
    // What a crashed run left behind goes first: the connection counters as
    // it found them, its chains, and the marks of the connections it handed
    // back.
    if (!options_.state_dir.empty()) {
        RestoreRecordedAccounting(options_.state_dir + "/conntrack-acct");
    }
    std::string left_behind;
    // Read before RemoveChains deletes the chain: a CONNMARK rule left in it shows the earlier run
    // marked connections, so their marks are cleared once the new chains are in place.
    const bool handed_back_before =
        hand_back_.Enabled() &&
        iptables_.Run(false, {"-t", "mangle", "-S", iptables_.PreChain()}, &left_behind) &&
        left_behind.find("CONNMARK") != std::string::npos;
    // Set before installing, so a Close after a failed install still removes whatever was
    // installed.
    chains_installed_ = true;
    // Removing both families first clears a crashed run's chains, so InstallChains starts from
    // nothing.
    iptables_.RemoveChains(false);
    iptables_.RemoveChains(true);
    if (std::string error; !iptables_.InstallChains(false, &error)) {
        Close();
        SetLastError(error);
        return false;
    }
    std::string ipv6_error;
    // IPv6 is optional: missing tools or a failed install records the error and removes its
    // chains, but Open goes on, and UnseenTraffic then reports the gap.
    ipv6_ = !iptables_.Program("ip6tables").empty() &&
            !iptables_.Program("ip6tables-restore").empty() &&
            iptables_.InstallChains(true, &ipv6_error);
    if (!ipv6_error.empty()) SetLastError(ipv6_error);
    if (!ipv6_) iptables_.RemoveChains(true);
    if (handed_back_before) hand_back_.ClearMarks();

    if (std::string error; !links_.StartWatch(error)) {
        Close();
        SetLastError(error);
        return false;
    }
    // Set only after every step succeeded; the hand-back control starts after it.
    loaded_ = true;
    hand_back_.Start();
    return true;
}

bool TNfqueueDriver::IsLoaded() const { return loaded_.load(); }

std::string TNfqueueDriver::UnseenTraffic() const {
    // Empty while closed or while IPv6 is covered.
    if (!loaded_.load() || ipv6_.load()) return {};
    return "IPv6 traffic passes unshaped and uncounted because ip6tables cannot be used.";
}

void TNfqueueDriver::Close() {
    // Cleared first, so SetHwFilter, SetTunnelMode, SetLanFilter and queue creation refuse work
    // while closing.
    loaded_ = false;
    hand_back_.Stop();
    links_.StopWatch();
    {
        TLockGuard guard(rules_lock_);
        tunnels_.clear();
        lan_filter_.clear();
        applied_rules_[0].clear();
        applied_rules_[1].clear();
        hand_back_bits_ = 0;
    }
    {
        TMutexGuard guard(wire_lock_);
        // Each packet socket closes with its last user, giving up its share of the adapter's
        // promiscuity.
        wire_sockets_.clear();
    }
    // Rules first, so nothing new arrives; then what waits unread passes and
    // what is held is dropped.
    if (chains_installed_.exchange(false)) {
        iptables_.RemoveChains(false);
        iptables_.RemoveChains(true);
        // What connections booked to a rule carried up to here is read
        // before their marks go.
        hand_back_.StopLedger();
        hand_back_.ClearMarksIfUsed();
    }
    // Runs whether or not chains were installed; when they were, it already ran before the marks
    // were cleared.
    hand_back_.StopLedger();
    // The queues are copied out under queues_lock_ and let go outside it; the copies keep each
    // queue alive until its LetGo ends.
    std::vector<std::shared_ptr<TNfqueue>> queues;
    {
        TLockGuard guard(queues_lock_);
        for (auto& [slot, queue] : queues_) queues.push_back(queue);
    }
    // With true each socket closes now rather than with its last owner.
    for (const std::shared_ptr<TNfqueue>& queue : queues) queue->LetGo(true);
    {
        TLockGuard guard(queues_lock_);
        queue_by_adapter_.clear();
        queues_.clear();
    }
    links_.Close();
    rtnl_.Close();
}

// ---------------------------------------------------------------------------
// Adapters

std::optional<std::vector<TDriverAdapter>> TNfqueueDriver::GetAdapters() {
    std::vector<TDriverAdapter> adapters;
    std::string error;
    if (!links_.Dump(&adapters, error)) {
        SetLastError(error);
        return std::nullopt;
    }
    return adapters;
}

int TNfqueueDriver::AdapterChangeEventFd() { return loaded_.load() ? links_.ChangeEventFd() : -1; }

void TNfqueueDriver::ClearAdapterChangeEvent() { links_.ClearChangeEvent(); }

std::optional<uint32_t> TNfqueueDriver::GetHwFilter(TAdapterHandle handle) {
    uint32_t promiscuity = 0;
    std::string error;
    if (!links_.Query(handle, &promiscuity, error)) {
        SetLastError(error);
        return std::nullopt;
    }
    // The normal bit is always set; any nonzero promiscuity count adds the promiscuous bit.
    return kHwFilterNormal | (promiscuity > 0 ? kHwFilterPromiscuous : 0);
}

bool TNfqueueDriver::SetHwFilter(TAdapterHandle handle, uint32_t filter) {
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    const bool want = (filter & kHwFilterPromiscuous) != 0;
    // Declared before the guard, so a removed socket is destroyed after wire_lock_ is released.
    std::shared_ptr<TPacketSocket> gone;
    {
        TMutexGuard guard(wire_lock_);
        auto it = wire_sockets_.find(handle);
        if (!want) {
            // Closing the socket (with its last user) drops its membership and
            // with it our share of the adapter's promiscuity count.
            if (it != wire_sockets_.end()) {
                gone = std::move(it->second);
                wire_sockets_.erase(it);
            }
            return true;
        }
        // Already promiscuous: nothing to open.
        if (it != wire_sockets_.end()) return true;
    }
    std::string error;
    // Opened outside wire_lock_; if another call added a socket meanwhile, emplace keeps that one
    // and this one closes.
    std::unique_ptr<TPacketSocket> sock = TPacketSocket::Open(handle, error);
    if (!sock) {
        SetLastError(error);
        return false;
    }
    TMutexGuard guard(wire_lock_);
    wire_sockets_.emplace(handle, std::move(sock));
    return true;
}

int TNfqueueDriver::WireEventFd(TAdapterHandle handle) {
    TMutexGuard guard(wire_lock_);
    auto it = wire_sockets_.find(handle);
    return it == wire_sockets_.end() ? -1 : it->second->Fd();
}

// Shared ownership lets a reader or writer keep using the socket after SetHwFilter removes it from
// the table.
std::shared_ptr<TPacketSocket> TNfqueueDriver::WireSocket(TAdapterHandle handle) {
    TMutexGuard guard(wire_lock_);
    auto it = wire_sockets_.find(handle);
    return it == wire_sockets_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Queues, tunnel mode and the LAN filter

bool TNfqueueDriver::OpenQueueGroup(TAdapterHandle handle, int count,
                                    std::vector<std::shared_ptr<TNfqueue>>& group,
                                    std::string& error) {
    // Reads queues_ without locking; its caller QueueFor holds queues_lock_. Numbers of queues
    // this driver already owns are excluded.
    std::unordered_set<uint16_t> taken;
    for (const auto& [slot, other] : queues_) taken.insert(other->Num());
    const TNfqueueSettings settings{options_.queue_max_len, options_.fail_open,
                                    options_.socket_buffer};
    // The first free number, then the ones after it; a number another program
    // holds in the run starts the search again behind it.
    uint16_t first = options_.first_queue;
    // Example: count 3 from 100; 100 and 101 bind but another program holds 102, so the two are
    // let go and the search restarts at 100 + 2 + 1 = 103.
    for (int attempt = 0; attempt < kQueueNumberAttempts; ++attempt) {
        group.clear();
        // Each queue gets a fresh slot, even one that fails to bind, so no slot is used twice.
        auto queue = std::make_shared<TNfqueue>(handle, next_slot_++, counters_, rtnl_);
        // The first queue may scan up to kQueueNumberAttempts numbers; when none is free the whole
        // search fails.
        if (!queue->Open(settings, first, kQueueNumberAttempts, taken, error)) return false;
        const uint16_t base = queue->Num();
        group.push_back(std::move(queue));
        for (int i = 1; i < count; ++i) {
            const auto num = static_cast<uint16_t>(base + i);
            auto next = std::make_shared<TNfqueue>(handle, next_slot_++, counters_, rtnl_);
            // A number wrapping past 65535 ends the run; the queue built for it is discarded with
            // its slot spent.
            if (num < base || !next->Open(settings, num, 1, taken, error)) break;
            group.push_back(std::move(next));
        }
        if (static_cast<int>(group.size()) == count) return true;
        for (const std::shared_ptr<TNfqueue>& opened : group) opened->LetGo(true);
        first = static_cast<uint16_t>(base + group.size() + 1);
        // Stops when the restart point wrapped around the 16-bit range.
        if (first < base) break;
    }
    group.clear();
    error = Format("No %d consecutive queue numbers are free", count);
    return false;
}

// Returns the adapter's first queue; a group is created only with `create` on a loaded driver. The
// raw pointer's owner is queues_.
TNfqueue* TNfqueueDriver::QueueFor(TAdapterHandle handle, bool create) {
    TLockGuard guard(queues_lock_);
    if (auto it = queue_by_adapter_.find(handle); it != queue_by_adapter_.end()) {
        return it->second.front();
    }
    if (!create) return nullptr;
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return nullptr;
    }
    std::vector<std::shared_ptr<TNfqueue>> group;
    if (std::string error;
        !OpenQueueGroup(handle, std::max(1, options_.queues_per_adapter), group, error)) {
        SetLastError(error);
        return nullptr;
    }
    // queue_by_adapter_ keeps the group in number order while queues_ owns each queue by slot;
    // both change under the same lock.
    std::vector<TNfqueue*>& raw = queue_by_adapter_[handle];
    for (std::shared_ptr<TNfqueue>& queue : group) {
        raw.push_back(queue.get());
        queues_.emplace(queue->Slot(), std::move(queue));
    }
    return raw.front();
}

TNfqueue* TNfqueueDriver::QueueAt(TAdapterHandle handle, int queue) {
    TLockGuard guard(queues_lock_);
    auto it = queue_by_adapter_.find(handle);
    // Index 0 is the first queue; out-of-range indexes and unknown adapters give null.
    if (it == queue_by_adapter_.end() || queue < 0 ||
        queue >= static_cast<int>(it->second.size())) {
        return nullptr;
    }
    return it->second[static_cast<size_t>(queue)];
}

// A verdict sender holds the returned pointer, so a queue released meanwhile stays valid until the
// sender is done.
std::shared_ptr<TNfqueue> TNfqueueDriver::QueueBySlot(uint32_t slot) {
    TLockGuard guard(queues_lock_);
    auto it = queues_.find(slot);
    return it == queues_.end() ? nullptr : it->second;
}

void TNfqueueDriver::ReleaseQueue(TAdapterHandle handle) {
    std::vector<std::shared_ptr<TNfqueue>> group;
    {
        TLockGuard guard(queues_lock_);
        auto it = queue_by_adapter_.find(handle);
        if (it == queue_by_adapter_.end()) return;
        for (TNfqueue* queue : it->second) {
            // Shared ownership is taken before the entries are erased, so LetGo can run after the
            // lock is dropped.
            group.push_back(queues_.at(queue->Slot()));
            queues_.erase(queue->Slot());
        }
        queue_by_adapter_.erase(it);
    }
    // The sockets and the buffers go with the last owner (a sender may still
    // hold a queue for a moment); the numbers are free for the next queues.
    for (const std::shared_ptr<TNfqueue>& queue : group) queue->LetGo(false);
}

bool TNfqueueDriver::SetTunnelMode(TAdapterHandle handle, bool on) {
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    if (!on) {
        bool ok = true;
        bool tunnelled = false;
        {
            TLockGuard guard(rules_lock_);
            // Only an adapter that had rules needs them rebuilt.
            tunnelled = tunnels_.erase(handle) > 0;
            if (tunnelled) ok = ApplyRules();
        }
        // The reader is done with the adapter: a queue that never had rules,
        // or whose link is gone, is released (socket, buffers and number).
        // One whose link stays is kept for the next capture of the adapter.
        if (QueueFor(handle, false) != nullptr && (!tunnelled || links_.Gone(handle))) {
            ReleaseQueue(handle);
        }
        return ok;
    }
    std::string error;
    std::optional<TDriverAdapter> link = links_.Query(handle, nullptr, error);
    if (!link) {
        SetLastError(error);
        return false;
    }
    // The name goes into the rule text, so one IsSafeInterfaceName rejects is refused.
    if (!IsSafeInterfaceName(link->name)) {
        SetLastError(
            Format("The adapter name \"%s\" cannot be used in filter rules", link->name.c_str()));
        return false;
    }
    // The group is created before the rules so they can name its first number and count.
    TNfqueue* queue = QueueFor(handle, true);
    if (queue == nullptr) return false;
    for (int i = 0; i < QueueCount(handle); ++i) {
        if (TNfqueue* each = QueueAt(handle, i)) each->SetHwAddr(link->hw_addr);
    }
    TLockGuard guard(rules_lock_);
    // The adapter keeps its hand-back bits while the driver is open.
    auto slot = hook_slots_.find(handle);
    // Slots go to adapters in the order they are first tunnelled, up to the layout's limit;
    // example with two slots: A gets 0, B gets 1, C none. An adapter without a slot keeps hook
    // bits 0, so Verdicts never hands its packets back.
    if (slot == hook_slots_.end() &&
        static_cast<int>(hook_slots_.size()) < hand_back_.Layout().slots) {
        slot = hook_slots_.emplace(handle, static_cast<int>(hook_slots_.size())).first;
    }
    const int count = QueueCount(handle);
    if (slot != hook_slots_.end()) {
        const auto [received, sent] = hand_back_.HookBits(slot->second);
        for (int i = 0; i < count; ++i) {
            if (TNfqueue* each = QueueAt(handle, i)) each->SetHookBits(received, sent);
        }
    }
    tunnels_[handle] = {link->name, queue->Num(), static_cast<uint16_t>(count)};
    // On failure the tunnel entry goes and the rules are rebuilt without it; the first error is
    // saved because that second ApplyRules may overwrite it. The queue group stays open.
    if (!ApplyRules()) {
        const std::string failure = LastError();
        tunnels_.erase(handle);
        ApplyRules();
        SetLastError(failure);
        return false;
    }
    return true;
}

bool TNfqueueDriver::SetLanFilter(std::span<const TLanFilterRange> ranges) {
    // Every range is validated before anything changes, even on a closed driver.
    for (const TLanFilterRange& range : ranges) {
        if (!range.IsValid()) {
            SetLastError(Format("Invalid LAN filter range %s-%s", range.first.AsString().c_str(),
                                range.last.AsString().c_str()));
            return false;
        }
    }
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    TLockGuard guard(rules_lock_);
    // The old list is kept so a refused restore can put it back.
    std::vector<TLanFilterRange> previous = std::move(lan_filter_);
    lan_filter_.assign(ranges.begin(), ranges.end());
    if (!ApplyRules()) {
        const std::string error = LastError();
        lan_filter_ = std::move(previous);
        ApplyRules();
        SetLastError(error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frames

int TNfqueueDriver::FrameEventFd(TAdapterHandle handle) {
    // Asking for the descriptor creates the adapter's queue group on demand.
    TNfqueue* queue = QueueFor(handle, true);
    return queue == nullptr ? -1 : queue->Fd();
}

size_t TNfqueueDriver::ReadPackets(TAdapterHandle handle, std::span<TDriverFrame> frames) {
    // Capped at kMaxFrameBatch.
    frames = frames.first(std::min(frames.size(), kMaxFrameBatch));
    if (frames.empty()) return 0;
    const std::shared_ptr<TPacketSocket> wire = WireSocket(handle);
    size_t n = 0;
    // A bridged adapter shares each batch between the machine's packets and
    // the wire copies, so neither starves the other.
    if (wire) n = wire->Read(frames.first(frames.size() / 2));
    TNfqueue* queue = QueueFor(handle, false);
    if (queue != nullptr && queue->IsOpen() && n < frames.size()) {
        n += queue->Receive(frames.subspan(n), kMaxFrameBatch);
    }
    if (wire && n < frames.size()) n += wire->Read(frames.subspan(n));
    return n;
}

int TNfqueueDriver::QueueCount(TAdapterHandle handle) {
    TLockGuard guard(queues_lock_);
    auto it = queue_by_adapter_.find(handle);
    // An adapter without a group counts as one queue, index 0, served by ReadPackets.
    return it == queue_by_adapter_.end() ? 1 : static_cast<int>(it->second.size());
}

int TNfqueueDriver::QueueEventFd(TAdapterHandle handle, int queue) {
    // Queue 0 goes through the adapter-wide path, which creates the group and includes the wire
    // socket.
    if (queue == 0) return FrameEventFd(handle);
    TNfqueue* each = QueueAt(handle, queue);
    return each == nullptr ? -1 : each->Fd();
}

size_t TNfqueueDriver::ReadQueue(TAdapterHandle handle, int queue, std::span<TDriverFrame> frames) {
    if (queue == 0) return ReadPackets(handle, frames);
    frames = frames.first(std::min(frames.size(), kMaxFrameBatch));
    TNfqueue* each = QueueAt(handle, queue);
    if (each == nullptr || !each->IsOpen() || frames.empty()) return 0;
    return each->Receive(frames, kMaxFrameBatch);
}

void TNfqueueDriver::FlushQueueAt(TAdapterHandle handle, int queue) {
    if (TNfqueue* each = QueueAt(handle, queue)) each->Flush();
}

bool TNfqueueDriver::FlushQueue(TAdapterHandle handle) {
    TNfqueue* queue = QueueFor(handle, false);
    if (queue != nullptr) queue->Flush();
    return true;
}

bool TNfqueueDriver::Verdicts(std::span<const TDriverFrame> frames) {
    // Flushes its collected verdicts when it goes out of scope at return.
    TVerdictBatch batch(counters_.verdict_errors);
    std::shared_ptr<TNfqueue> queue;
    uint32_t slot = 0;
    // Sampled once, so every frame of the call is judged against the same generation.
    const THandBackControl::TInForce in_force = hand_back_.InForceNow();
    for (const TDriverFrame& frame : frames) {
        if (frame.wire_copy) continue;  // no packet behind it
        const auto frame_slot = static_cast<uint32_t>(frame.packet_id >> 32);
        const auto id = static_cast<uint32_t>(frame.packet_id);
        // Consecutive frames of one queue share a single lookup.
        if (queue == nullptr || frame_slot != slot) {
            slot = frame_slot;
            queue = QueueBySlot(slot);
        }
        // Release claims the id first, so a second verdict for the same packet counts as stale and
        // never reaches the socket.
        if (queue == nullptr || !queue->Release(id)) {
            ++counters_.stale_verdicts;
            continue;
        }
        // A connection is handed back with the generation in force, if the
        // rules have not moved on since, and never on an adapter that is
        // bridged: its wire copies need the core.
        const uint32_t hook = queue->HookBits(frame.device_flags);
        if (!frame.modified && hook != 0 && hand_back_.MayHandBack(frame, in_force) &&
            !WireSocket(queue->Adapter())) {
            if (const std::optional<uint32_t> mark =
                    hand_back_.RepeatMark(frame, queue->Adapter(), hook, in_force)) {
                ++counters_.handed_back;
                batch.Add(*queue, id, NF_REPEAT, {}, *mark);
            } else {
                batch.Add(*queue, id, NF_ACCEPT, {});
            }
        } else if (!frame.modified) {
            batch.Add(*queue, id, NF_ACCEPT, {});
        } else if (frame.length > kEthHeaderSize && frame.length <= frame.data.size()) {
            batch.Add(*queue, id, NF_ACCEPT, frame.Bytes().subspan(kEthHeaderSize));
        } else {
            batch.Add(*queue, id, NF_DROP, {});  // nothing left to send
        }
    }
    // Always true; refused verdicts are counted by the batch in verdict_errors.
    return true;
}

bool TNfqueueDriver::SendToStack(TAdapterHandle, std::span<const TDriverFrame> frames) {
    // The packet's own hook knows where it goes: both are the accept verdict.
    // A wire copy never goes up: the machine had the frame on its own path.
    return Verdicts(frames);
}

bool TNfqueueDriver::SendToNetwork(TAdapterHandle handle, std::span<const TDriverFrame> frames) {
    // Wire copies go out on the adapter's packet socket; Verdicts then skips them and answers the
    // rest.
    const bool bridged = std::any_of(frames.begin(), frames.end(),
                                     [](const TDriverFrame& frame) { return frame.wire_copy; });
    if (bridged) {
        // Frames bridged to an adapter that left its bridge meanwhile vanish.
        if (const std::shared_ptr<TPacketSocket> wire = WireSocket(handle)) wire->Write(frames);
    }
    return Verdicts(frames);
}

void TNfqueueDriver::DropPackets(std::span<const uint64_t> packet_ids) {
    TVerdictBatch batch(counters_.verdict_errors);
    for (uint64_t packet_id : packet_ids) {
        // Each id is looked up on its own, with no cache across ids.
        std::shared_ptr<TNfqueue> queue = QueueBySlot(static_cast<uint32_t>(packet_id >> 32));
        const auto id = static_cast<uint32_t>(packet_id);
        if (queue == nullptr || !queue->Release(id)) {
            ++counters_.stale_verdicts;
            continue;
        }
        batch.Add(*queue, id, NF_DROP, {});
    }
}

std::optional<uint64_t> TNfqueueDriver::QueueOverflows(TAdapterHandle adapter) const {
    std::vector<std::shared_ptr<TNfqueue>> group;
    {
        TLockGuard guard(queues_lock_);
        auto it = queue_by_adapter_.find(adapter);
        if (it == queue_by_adapter_.end()) return std::nullopt;
        for (TNfqueue* each : it->second) group.push_back(queues_.at(each->Slot()));
    }
    uint64_t overflows = 0;
    for (const std::shared_ptr<TNfqueue>& queue : group) {
        const std::optional<uint64_t> one = queue->Overflows();
        // One queue whose count cannot be read makes the whole sum unknown.
        if (!one) return std::nullopt;
        overflows += *one;
    }
    return overflows;
}

// ---------------------------------------------------------------------------
// Hand-back and counters

void TNfqueueDriver::SetHandBackGeneration(uint32_t generation) {
    hand_back_.SetGeneration(generation);
}

std::vector<THandBackUsage> TNfqueueDriver::TakeHandBackUsage() { return hand_back_.TakeUsage(); }

void TNfqueueDriver::SettleHandBack() { hand_back_.Settle(); }

TDriverCounters TNfqueueDriver::Counters() const {
    TDriverCounters counters;
    // Each counter is loaded on its own, so the set is not one consistent snapshot.
    counters.frames_read = counters_.frames_read.load();
    counters.passed_unread = counters_.passed_unread.load();
    counters.passed_too_long = counters_.passed_too_long.load();
    counters.stale_verdicts = counters_.stale_verdicts.load();
    counters.verdict_errors = counters_.verdict_errors.load();
    counters.handed_back = counters_.handed_back.load();
    TLockGuard guard(queues_lock_);
    // Held packets are summed over every queue while queues_lock_ keeps the table fixed.
    for (const auto& [slot, queue] : queues_) counters.held += queue->HeldCount();
    return counters;
}

}  // namespace qb
