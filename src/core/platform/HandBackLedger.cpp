/*
 * Keeps the books for connections handed back under a rule. Ask, on the packet path, parses a
 * passed frame into its connection tuple and queues a request under ask_lock_. The thread started
 * by Start drains that queue: Serve marks each connection in the table and stores its counters as
 * a starting point, and Poll, about once a second, turns counter growth into per-key usage that
 * TakeUsage hands out. Locks are taken work_lock_ first, then ask_lock_ or usage_lock_, never the
 * reverse, and Ask takes only ask_lock_; Stop joins the thread, books what is left and restores
 * the accounting switch.
 */
#include "core/platform/HandBackLedger.h"

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/Error.h"

namespace qb {

namespace {

// Ethernet header length: added once per wire frame, and cut from a frame before its IP packet is
// parsed.
constexpr size_t kEthHeader = 14;
// The frame bytes kept to find the connection's stream by again.
constexpr size_t kHeadBytes = 128;
// Requests waiting for the thread at most; beyond, connections keep coming.
constexpr size_t kMaxRequests = 4096;
// Connections remembered as asked for at most (refused ones included).
constexpr size_t kMaxAsked = 1 << 18;
constexpr auto kPollPeriod = std::chrono::seconds(1);
// Times a connection is looked for before it is given up.
constexpr uint8_t kMaxMisses = 4;

// One step per byte of the FNV-1a form: xor the byte in, then multiply by the prime, wrapping
// modulo 2^64.
uint64_t Mix(uint64_t hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The key covers the tuple as the frame shows it plus the hook bit, so a connection's two
// directions, or the same direction at two hooks, are asked for and booked separately.
uint64_t KeyOf(const TConnTuple& tuple, uint32_t hook_bit) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    hash = Mix(hash, &tuple.protocol, 1);
    hash = Mix(hash, &tuple.src, sizeof tuple.src);
    hash = Mix(hash, &tuple.dst, sizeof tuple.dst);
    hash = Mix(hash, &tuple.src_port, 2);
    hash = Mix(hash, &tuple.dst_port, 2);
    return Mix(hash, &hook_bit, 4);
}

}  // namespace

// Example: TCP with bytes 3000, packets 1, header 52 and segment 1448 gives payload 2948 and 3
// segments, so 3000 + 2*52 + 3*14 = 3146 bytes in 3 frames. Non-TCP, a zero segment size or zero
// packets just add 14 bytes per packet.
TWireCount WireFrames(uint64_t bytes, uint64_t packets, bool tcp, uint32_t header_bytes,
                      uint32_t segment_bytes) {
    if (!tcp || segment_bytes == 0 || packets == 0) return {bytes + kEthHeader * packets, packets};
    const uint64_t headers = packets * header_bytes;
    // Clamped at 0 so that counts smaller than the assumed headers do not wrap.
    const uint64_t payload = bytes > headers ? bytes - headers : 0;
    const uint64_t segments = std::max(packets, (payload + segment_bytes - 1) / segment_bytes);
    return {bytes + (segments - packets) * header_bytes + segments * kEthHeader, segments};
}

std::optional<THandBackFrame> ReadHandBackFrame(std::span<const uint8_t> ip) {
    if (ip.empty()) return std::nullopt;
    THandBackFrame frame;
    size_t ip_header = 0;
    uint8_t protocol = 0;
    // Addresses are copied in network byte order as they stand.
    if ((ip[0] >> 4) == 4 && ip.size() >= 20) {
        ip_header = (ip[0] & 0x0F) * 4u;
        // A fragment carries no ports of its own.
        const uint16_t fragment = static_cast<uint16_t>((ip[6] << 8) | ip[7]);
        // The 0x3FFF mask covers the more-fragments flag and the offset, so first and later
        // fragments are both refused while a set don't-fragment bit is ignored.
        if (ip_header < 20 || (fragment & 0x3FFF) != 0) return std::nullopt;
        protocol = ip[9];
        uint32_t src;
        uint32_t dst;
        std::memcpy(&src, ip.data() + 12, 4);
        std::memcpy(&dst, ip.data() + 16, 4);
        frame.tuple.src = TIPAddr(src);
        frame.tuple.dst = TIPAddr(dst);
    } else if ((ip[0] >> 4) == 6 && ip.size() >= 40) {
        ip_header = 40;
        protocol = ip[6];  // extension headers are not followed
        TIn6_addr src;
        TIn6_addr dst;
        std::memcpy(src.bytes.data(), ip.data() + 8, 16);
        std::memcpy(dst.bytes.data(), ip.data() + 24, 16);
        frame.tuple.src = TIPAddr(src);
        frame.tuple.dst = TIPAddr(dst);
    } else {
        return std::nullopt;
    }
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return std::nullopt;
    const size_t transport = protocol == IPPROTO_TCP ? 20 : 8;
    // Both the minimum transport header and the port bytes must be inside the captured packet
    // before they are read.
    if (ip.size() < ip_header + transport) return std::nullopt;
    const uint8_t* l4 = ip.data() + ip_header;
    frame.tuple.protocol = protocol;
    frame.tuple.src_port = static_cast<uint16_t>((l4[0] << 8) | l4[1]);
    frame.tuple.dst_port = static_cast<uint16_t>((l4[2] << 8) | l4[3]);
    frame.tcp = protocol == IPPROTO_TCP;
    if (!frame.tcp) {
        frame.header_bytes = static_cast<uint32_t>(ip_header + transport);
        return frame;
    }
    const size_t tcp_header = (l4[12] >> 4) * 4u;
    const bool syn = (l4[13] & 0x02) != 0;
    if (!syn) {
        // A data offset below 5 words is taken as the 20-byte minimum.
        frame.header_bytes = static_cast<uint32_t>(ip_header + std::max<size_t>(tcp_header, 20));
        return frame;
    }
    // A SYN carries options its data segments do not: of those, only the
    // time stamp comes with every segment.
    size_t options = 0;
    const size_t end = std::min(ip.size(), ip_header + tcp_header);
    // Scans options up to the data offset or the captured end: kind 0 stops, kind 1 is a one-byte
    // pad, and any other needs a length byte of at least 2 within bounds. Example: an IPv4 SYN
    // carrying the time stamp gives 20 + 20 + 12 = 52.
    for (size_t at = ip_header + 20; at < end;) {
        const uint8_t kind = ip[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= end || ip[at + 1] < 2) break;
        if (kind == 8) options = 12;
        at += ip[at + 1];
    }
    frame.header_bytes = static_cast<uint32_t>(ip_header + 20 + options);
    return frame;
}

THandBackLedger::THandBackLedger(TLayout layout, std::function<uint32_t()> in_force,
                                 std::string accounting_record)
    : layout_(layout),
      in_force_(std::move(in_force)),
      accounting_record_(std::move(accounting_record)) {}

THandBackLedger::~THandBackLedger() { Stop(); }

// Order: open the table, record the switch as found, then switch it on. Any failure returns false
// with no thread, so Ask ignores frames from then on.
bool THandBackLedger::Start(std::string* error) {
    {
        std::lock_guard guard(work_lock_);
        if (!table_.Open(error)) return false;
    }
    // The switch as found is on disk before it changes: a core killed
    // before Stop puts it back at its next start.
    const std::optional<int> found = ConnectionAccounting(error);
    if (!found) return false;
    if (*found != 1 && !accounting_record_.empty() &&
        !RecordConnectionAccounting(accounting_record_, *found, error)) {
        return false;
    }
    // The value returned here is what Stop writes back when it is not 1; on failure the record is
    // handed to RestoreRecordedAccounting.
    former_accounting_ = SetConnectionAccounting(1, error);
    if (!former_accounting_) {
        RestoreRecordedAccounting(accounting_record_);
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return true;
}

// Can run twice, as from the destructor: after the join the thread is not joinable, and
// former_accounting_ is reset, so a second call books and restores nothing.
void THandBackLedger::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        ask_wake_.notify_all();
        thread_.join();
    }
    {
        std::lock_guard guard(work_lock_);
        // The last poll runs after the join, so it cannot race the thread.
        if (!booked_.empty()) Poll();
        booked_.clear();
    }
    {
        std::lock_guard guard(ask_lock_);
        asked_.clear();
        requests_.clear();
    }
    if (former_accounting_) {
        std::string error;
        // The record file is removed only when the old value was not 1 and writing it back
        // succeeded; otherwise it stays for the next start.
        if (*former_accounting_ != 1 &&
            SetConnectionAccounting(*former_accounting_, &error).has_value() &&
            !accounting_record_.empty()) {
            std::remove(accounting_record_.c_str());
        }
        former_accounting_.reset();
    }
}

void THandBackLedger::Ask(const TDriverFrame& frame, TAdapterHandle adapter, uint32_t hook_bit,
                          uint32_t generation_bits) {
    // Frames no longer than the Ethernet header, and every frame before Start succeeds or after
    // Stop, are ignored.
    if (frame.length <= kEthHeader || !thread_.joinable()) return;
    const std::span<const uint8_t> bytes = frame.Bytes();
    const std::optional<THandBackFrame> read = ReadHandBackFrame(bytes.subspan(kEthHeader));
    if (!read) return;
    const uint64_t key = KeyOf(read->tuple, hook_bit);
    {
        std::lock_guard guard(ask_lock_);
        // A connection already asked for returns at once. A full queue drops the request without
        // remembering it, so a later frame can ask again.
        if (asked_.contains(key) || requests_.size() >= kMaxRequests) return;
        // The set is emptied wholesale at its cap, which lets every remembered connection ask once
        // more.
        if (asked_.size() >= kMaxAsked) asked_.clear();
        asked_.insert(key);
        TRequest& request = requests_.emplace_back();
        request.key = key;
        request.rule_id = frame.hand_back_rule;
        request.adapter = adapter;
        request.device_flags = frame.device_flags;
        request.hook_bit = hook_bit;
        request.generation_bits = generation_bits;
        request.frame = *read;
        // Up to 128 bytes of the whole frame, Ethernet header included, are copied for the usage
        // report.
        request.head.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(
                                                               std::min(bytes.size(), kHeadBytes)));
    }
    ask_wake_.notify_one();
}

void THandBackLedger::Run(std::stop_token stop) {
    auto next_poll = std::chrono::steady_clock::now() + kPollPeriod;
    while (!stop.stop_requested()) {
        std::vector<TRequest> requests;
        bool book_now = false;
        {
            std::unique_lock guard(ask_lock_);
            // Wakes on queued requests, the book_now_ flag, the poll deadline or a stop request;
            // the queue is swapped out so Ask is blocked only for the swap, not while the table is
            // used.
            ask_wake_.wait_until(guard, stop, next_poll,
                                 [&] { return !requests_.empty() || book_now_; });
            requests.swap(requests_);
            std::swap(book_now, book_now_);
        }
        if (stop.stop_requested()) return;
        std::lock_guard guard(work_lock_);
        for (const TRequest& request : requests) Serve(request);
        if (book_now || std::chrono::steady_clock::now() >= next_poll) {
            Poll();
            next_poll = std::chrono::steady_clock::now() + kPollPeriod;
        }
    }
}

uint32_t THandBackLedger::SegmentBytes(TAdapterHandle adapter, uint32_t header_bytes) {
    char name[IF_NAMESIZE] = {};
    uint32_t mtu = 1500;
    if (if_indextoname(adapter, name) != nullptr) {
        std::ifstream in(std::string("/sys/class/net/") + name + "/mtu");
        uint32_t read = 0;
        if (in >> read && read > 0) mtu = read;
    }
    // Falls back to an MTU of 1500 when the name or the sysfs file cannot be read. A result of 0,
    // for an MTU no larger than the headers, makes WireFrames count one frame per packet.
    return mtu > header_bytes ? mtu - header_bytes : 0;
}

void THandBackLedger::Serve(const TRequest& request) {
    const uint32_t generation = in_force_();
    // The ledger holds one generation at a time: a request made under other bits, or under none,
    // is dropped and forgotten so its connection can ask again.
    if (generation == 0 || generation != request.generation_bits ||
        (!booked_.empty() && booked_generation_ != generation)) {
        Forget(request.key);  // the chains moved on: it may ask again
        return;
    }
    // A connection enters the table only once its first packet has left:
    // one not found may be asked for again by its next frames, a few times.
    // One without counters (made before they were switched on) keeps coming
    // and is not asked for again.
    std::optional<TConnEntry> entry = table_.Find(request.frame.tuple);
    if (!entry) {
        if (misses_.size() >= kMaxAsked) misses_.clear();
        // Example: misses 1, 2 and 3 are forgotten and may ask again; at the fourth the key stays
        // in asked_, so the connection is not asked for again.
        if (++misses_[request.key] < kMaxMisses) Forget(request.key);
        return;
    }
    // Returns without Forget, so the key stays asked and the connection keeps coming to the core.
    if (!entry->Counters()) return;
    // Within its generation only this hook's bit is set, so that a hook the
    // chains hand back meanwhile keeps its own; a connection of an older
    // generation starts afresh.
    const bool same = (entry->mark & layout_.generation_mask) == generation;
    const bool marked = same ? table_.SetMark(*entry, request.hook_bit, request.hook_bit)
                             : table_.SetMark(*entry, generation | request.hook_bit, layout_.kept);
    if (!marked) {
        Forget(request.key);  // it may ask again
        return;
    }
    // The counters re-read after marking are the starting point; a failed re-read undoes this
    // hook's bit.
    const std::optional<TConnEntry> start = table_.Reread(*entry);
    if (!start || !start->Counters()) {
        // Without a starting point it must not bypass the core.
        table_.SetMark(*entry, 0, request.hook_bit);
        Forget(request.key);
        return;
    }
    misses_.erase(request.key);
    booked_generation_ = generation;
    TBooked& booked = booked_[start->id].emplace_back();
    booked.key = request.key;
    booked.rule_id = request.rule_id;
    booked.adapter = request.adapter;
    booked.device_flags = request.device_flags;
    booked.hook_bit = request.hook_bit;
    booked.reply = start->reply;
    booked.tcp = request.frame.tcp;
    booked.header_bytes = request.frame.header_bytes;
    booked.segment_bytes = SegmentBytes(request.adapter, request.frame.header_bytes);
    booked.last = *start->Counters();
    // seen starts at the current poll count, so the next poll (count + 1) keeps the booking even
    // if it does not find it; a second miss in a row drops it.
    booked.seen = polls_;
    booked.head = request.head;
}

void THandBackLedger::Poll() {
    // Nothing booked means no table read and no increase of the poll count.
    if (booked_.empty()) return;
    const uint64_t poll = ++polls_;
    std::string error;
    // Only connections whose generation bits match booked_generation_ are read.
    const bool read = table_.Dump(
        booked_generation_, layout_.generation_mask,
        [&](const TConnEntry& entry) {
            auto it = booked_.find(entry.id);
            if (it == booked_.end()) return;
            for (TBooked& booked : it->second) {
                // A connection whose hook bit went (its marks were cleared)
                // passes the core again: it is booked no more.
                if ((entry.mark & booked.hook_bit) == 0) continue;
                // reply picks the reply-direction counters, otherwise the original direction's.
                const std::optional<TConnCounters>& now = booked.reply ? entry.replies : entry.orig;
                if (!now) continue;
                booked.seen = poll;
                if (now->bytes < booked.last.bytes || now->packets < booked.last.packets) {
                    booked.last = *now;  // zeroed by someone: start again
                    continue;
                }
                const uint64_t bytes = now->bytes - booked.last.bytes;
                const uint64_t packets = now->packets - booked.last.packets;
                booked.last = *now;
                if (packets == 0) continue;
                const TWireCount wire = WireFrames(bytes, packets, booked.tcp, booked.header_bytes,
                                                   booked.segment_bytes);
                // usage_lock_ is taken inside work_lock_; growth adds to the entry for this key
                // until TakeUsage empties it.
                std::lock_guard usage_guard(usage_lock_);
                auto [slot, added] = usage_.try_emplace(booked.key);
                THandBackUsage& usage = slot->second;
                if (added) {
                    usage.rule_id = booked.rule_id;
                    usage.adapter = booked.adapter;
                    usage.device_flags = booked.device_flags;
                    usage.head = booked.head;
                }
                usage.bytes += wire.bytes;
                usage.frames += wire.frames;
            }
        },
        &error);
    // After a failed read the error is kept and the expiry sweep is skipped.
    if (!read) {
        last_error_ = error;
        return;
    }
    // Connections the table no longer has (or that lost their mark) are done:
    // the table keeps an ended connection for seconds, so their last bytes
    // were read by an earlier poll.
    for (auto it = booked_.begin(); it != booked_.end();) {
        auto& list = it->second;
        for (auto b = list.begin(); b != list.end();) {
            // Example: at poll 7 a booking last seen at 6 or 7 stays, one last seen at 5 is
            // dropped and its key forgotten so it may ask again.
            if (b->seen != poll && b->seen != poll - 1) {
                Forget(b->key);
                b = list.erase(b);
            } else {
                ++b;
            }
        }
        it = list.empty() ? booked_.erase(it) : std::next(it);
    }
}

void THandBackLedger::Forget(uint64_t key) {
    std::lock_guard guard(ask_lock_);
    asked_.erase(key);
}

// Polls before and after apply so the counts up to the switch and those that passed during it are
// both booked; then every booking, miss count, asked key and queued request is cleared, so
// connections return to the core and ask anew.
void THandBackLedger::Renew(const std::function<void()>& apply) {
    std::lock_guard guard(work_lock_);
    Poll();
    apply();
    Poll();
    booked_.clear();
    misses_.clear();
    std::lock_guard ask_guard(ask_lock_);
    asked_.clear();
    requests_.clear();
}

void THandBackLedger::BookNow() {
    std::lock_guard guard(work_lock_);
    Poll();
}

// Moves every accumulated entry out and empties the map, so each count is reported once.
std::vector<THandBackUsage> THandBackLedger::TakeUsage() {
    std::lock_guard guard(usage_lock_);
    std::vector<THandBackUsage> taken;
    taken.reserve(usage_.size());
    for (auto& [key, usage] : usage_) taken.push_back(std::move(usage));
    usage_.clear();
    return taken;
}

// Counts bookings, not connections: one connection booked at two hooks counts twice.
size_t THandBackLedger::Connections() {
    std::lock_guard guard(work_lock_);
    size_t count = 0;
    for (const auto& [id, list] : booked_) count += list.size();
    return count;
}

}  // namespace qb
