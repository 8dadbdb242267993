#pragma once

// Decoding of one Ethernet frame into the record the packet path works on
// (addresses, ports and the flow key that rule lookups hash), writing a changed
// record back into the frame with fresh checksums, and the per-stream
// connection table that live usage and penalties feed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <type_traits>
#include <vector>

#include "core/base/Types.h"
#include "lib/IPUtil.h"
#include "lib/Protocols.h"

namespace qb {

// The decoded headers of one frame. The fields from `flags` through
// `dst_port_num` are the frame's flow key: the first kFlowKeySize bytes of the
// record, hashed as raw bytes. The record has no padding of its own; the pad
// fields are explicit and always zero, so a value-initialised record
// (TFrameInfo{}) is zero in every byte and equal flows give equal key bytes.
struct TFrameInfo {
    static constexpr uint8_t kHasIP = 0x01;     // an IPv4 or IPv6 header was decoded
    static constexpr uint8_t kHasPorts = 0x02;  // a TCP or UDP header was decoded

    uint8_t flags = 0;
    uint8_t pad1[3] = {};  // always zero
    uint32_t adapter_id = 0;
    uint32_t direction = 0;   // the buffer's device flags: kFrameSent or kFrameReceived
    THWAddr src_hw_addr;      // frame bytes 6..11
    THWAddr dst_hw_addr;      // frame bytes 0..5
    uint16_t ether_type = 0;  // network byte order, as in the frame (behind a VLAN tag)
    uint16_t vlan_id = 0;     // low 12 bits of the tag control field; 0 untagged
    uint8_t ip_proto = 0;     // IPv4 protocol, or the IPv6 fixed header's next header
    uint8_t pad2[3] = {};     // always zero
    TIPAddr src_ip_addr;
    TIPAddr dst_ip_addr;
    uint16_t src_port_num = 0;  // host byte order
    uint16_t dst_port_num = 0;  // host byte order
    // End of the flow key.
    uint8_t tcp_flags = 0;  // TCP header byte 13
    uint8_t tos = 0;        // IPv4 type of service or IPv6 traffic class (DSCP and ECN)
    uint8_t ttl = 0;        // IPv4 time to live or IPv6 hop limit
    uint8_t pad3 = 0;       // always zero
    // Offset of the TCP/UDP payload from the first frame byte; meaningful with
    // kHasPorts, and then never beyond the frame's length (a TCP header whose
    // data offset is invalid or runs past the frame gives an empty payload).
    uint16_t payload_offset = 0;
    uint8_t pad4[2] = {};  // always zero

    static constexpr size_t kFlowKeySize = 76;

    bool HasIP() const { return (flags & kHasIP) != 0; }
    bool HasPorts() const { return (flags & kHasPorts) != 0; }
    // The EtherType in host order (0x0800 for IPv4).
    uint16_t EtherTypeValue() const;
    void SetEtherTypeValue(uint16_t value);

    // The flow key as raw bytes, and its HashBytes value (the rule cache key).
    std::span<const uint8_t, kFlowKeySize> FlowKey() const {
        return std::span<const uint8_t, kFlowKeySize>(reinterpret_cast<const uint8_t*>(this),
                                                      kFlowKeySize);
    }
    uint32_t FlowKeyHash() const;
};
static_assert(std::is_standard_layout_v<TFrameInfo>);
static_assert(std::is_trivially_copyable_v<TFrameInfo>);
static_assert(std::has_unique_object_representations_v<TFrameInfo>);
static_assert(offsetof(TFrameInfo, tcp_flags) == TFrameInfo::kFlowKeySize);
static_assert(offsetof(TFrameInfo, src_ip_addr) == 32);
static_assert(sizeof(TFrameInfo) == 84);

// Decodes the headers of a frame; `device_flags` becomes `direction`.
// Ethernet: destination and source hardware addresses and the EtherType, each
// when its bytes are inside the frame; behind an 802.1Q tag (bytes 12..13 =
// 0x8100, 18 bytes present) the EtherType is bytes 16..17 and the VLAN ID is
// taken from bytes 14..15. IPv4 (complete 20-byte header) and IPv6 (complete
// 40-byte fixed header; extension headers are not walked) set kHasIP. TCP (20-
// byte header) and UDP (8 bytes) behind the IP header set kHasPorts; an IPv4
// header length below 5 words or past the frame stops before the transport
// header. Anything that does not fit keeps its zero value: no byte outside the
// frame is read and nothing is reported. Only the first 65,535 bytes count.
// Fragments are not recognised: protocol 6 or 17 always reads ports.
TFrameInfo DecodeFrame(std::span<const uint8_t> frame, uint32_t device_flags);

// Writes a (changed) record back into the frame it was decoded from and
// recomputes the IPv4 header checksum and the TCP/UDP checksum. Lengths are
// not changed, and nothing outside the frame is read or written: a part whose
// header (or, for a checksum, whose data as the IP lengths give it) does not
// lie wholly inside the frame is left as it is, as are the parts after it. The
// caller sets the buffer's device flags from `info.direction` (and marks the
// buffer as modified).
void EncodeFrame(std::span<uint8_t> frame, const TFrameInfo& info);

// The TCP/UDP payload of a decoded frame: from `payload_offset` to the end of
// the frame (Ethernet padding included); empty without kHasPorts or when the
// record does not belong to this frame.
std::span<const uint8_t> FramePayload(std::span<const uint8_t> frame, const TFrameInfo& info);

// RFC 1071 Internet checksum of the bytes (an odd last byte is padded with a
// zero byte), continuing from the one's complement sum `initial`. The result is
// in host order; store it big-endian.
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

// ---------------------------------------------------------------------------
// Connection table of a stream

// The symmetric connection key, additions wrapping at 32 bits: both IPv4 —
// the two addresses as 32-bit words plus both ports; both IPv6 — the four
// 32-bit words of each address plus both ports; mixed versions — both ports.
// Both directions of one connection give the same key.
uint32_t ConnKey(const TFrameInfo& info);

// Connection entries are kept only while a console has asked for live usage
// within this many ticks (or the rule uses penalties).
inline constexpr uint32_t kLiveUsageWindow = 60;

// Whether a live-usage request at tick `last_request` is recent at tick `now`
// (unsigned tick arithmetic, so the counter may wrap).
inline bool IsLiveUsageWatched(uint32_t now, uint32_t last_request) {
    return now - last_request < kLiveUsageWindow;
}

// One connection of a stream: its byte total. Lives 5 ticks after its last use.
class TCoreRuleConnTrackItem : public TCoreGenericCacheItem {
public:
    static constexpr uint32_t kTimeToLive = 5;

    using TCoreGenericCacheItem::TCoreGenericCacheItem;
    uint32_t TimeToLive() const override { return kTimeToLive; }

    uint64_t Bytes() const { return bytes_; }
    void AddBytes(uint64_t bytes) { bytes_ += bytes; }

private:
    uint64_t bytes_ = 0;
};

// A stream's connections by ConnKey, with its own lock. The packet path feeds
// it under the rule list lock; the rule list's 5-second job purges it in
// slices. A search tree: a new connection costs the same however many the
// stream has, and the table never moves or copies its entries as it grows,
// so a flood of new connections through one stream costs every frame little.
class TCoreRuleConnTrackCache : public TLockable {
    using TEntries = std::map<uint32_t, TCoreRuleConnTrackItem>;

public:
    // Entries that left the table and wait to be freed, without the locks.
    using TExpired = std::vector<TEntries::node_type>;
    // Where a purge in slices stands: the entries from key `next` on are
    // still to be looked at, unless `done`.
    struct TPurgeCursor {
        uint32_t next = 0;
        bool done = false;
    };

    // `ticks` stamps the entries and must outlive the table.
    explicit TCoreRuleConnTrackCache(const TTickSource& ticks) : ticks_(ticks) {}

    const TTickSource& TickSource() const { return ticks_; }
    int Count() const { return static_cast<int>(entries_.size()); }
    // The key's entry, or null. Valid until the entry is purged.
    TCoreRuleConnTrackItem* Item(uint32_t key);
    const TCoreRuleConnTrackItem* Item(uint32_t key) const;
    // The key's entry, made now when the key has none.
    TCoreRuleConnTrackItem& Enter(uint32_t key);

    // One slice of a purge: of at most max_entries entries from the cursor's
    // key on, those expired at `now` leave the table and are appended to
    // `expired`, to be freed once the caller released its locks; the cursor
    // moves past the last entry looked at, or is done at the end. Entries
    // that come or go between slices neither shift the walk nor are met
    // twice. Returns the entries looked at.
    size_t ExtractExpired(uint32_t now, TPurgeCursor& cursor, size_t max_entries, TExpired& expired)
        REQUIRES(this);
    // Frees every expired entry, taking the table's lock for kPurgeSlice
    // entries at a time and freeing them without it.
    static constexpr size_t kPurgeSlice = 4096;
    void PurgeExpired();

private:
    const TTickSource& ticks_;
    TEntries entries_;
};

// Finds the entry of the key, or creates it stamped with the table's current
// tick, adds the bytes and touches it. Takes the table's lock (inside the rule
// list lock, which the caller holds).
void ConnTrackAdd(TCoreRuleConnTrackCache& table, uint32_t conn_key, uint64_t bytes);

}  // namespace qb
