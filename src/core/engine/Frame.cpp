/*
 * Reads an Ethernet frame's headers (optional 802.1Q tag, IPv4 or IPv6, TCP or UDP) into a
 * TFrameInfo, checking each header against the clamped frame length before reading it. EncodeFrame
 * walks the same layout to write a changed record back, and rebuilds the IPv4 and TCP/UDP
 * checksums with the same SumWords/FoldComplement helpers that InternetChecksum uses. ConnKey
 * gives a direction-free connection key, which ConnTrackAdd uses to create or update byte totals
 * in a std::map under the table's lock. PurgeExpired walks that map in cursor-driven slices; the
 * extracted nodes are destroyed outside the lock.
 */
#include "core/engine/Frame.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/Hash.h"

namespace qb {

namespace {

// Frames are read only up to here, so every offset fits the 16-bit fields.
constexpr size_t kMaxFrameLength = 0xFFFF;
constexpr size_t kVLANHeaderLength = kEthHeaderLength + kVLANTagLength;

// The callers check that p[0] and p[1] lie inside the frame.
uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// This reads bytes 12 and 13, so callers first make sure the frame holds a full Ethernet header.
bool IsTagged(const uint8_t* p) { return p[12] == 0x81 && p[13] == 0x00; }

// One's complement sum of big-endian 16-bit words, not yet folded.
uint64_t SumWords(const uint8_t* p, size_t n, uint64_t sum) {
    size_t i = 0;
    for (; i + 1 < n; i += 2) sum += static_cast<uint64_t>((p[i] << 8) | p[i + 1]);
    if (i < n) sum += static_cast<uint64_t>(p[i]) << 8;
    return sum;
}

uint16_t FoldComplement(uint64_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace

uint16_t TFrameInfo::EtherTypeValue() const {
    // The field holds the frame's byte order, so reading its two bytes as big-endian gives the
    // host value whatever the host's endianness.
    const auto* p = reinterpret_cast<const uint8_t*>(&ether_type);
    return LoadBE16(p);
}

void TFrameInfo::SetEtherTypeValue(uint16_t value) {
    StoreBE16(reinterpret_cast<uint8_t*>(&ether_type), value);
}

// The hash covers the raw bytes of the first 76 bytes, and it is only stable because the pad
// fields and the value-initialised record are zero.
uint32_t TFrameInfo::FlowKeyHash() const { return HashBytes(this, kFlowKeySize); }

uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial) {
    return FoldComplement(SumWords(data.data(), data.size(), initial));
}

TFrameInfo DecodeFrame(std::span<const uint8_t> frame, uint32_t device_flags) {
    // Value-initialisation zeroes every byte, including the pads that the flow key hashes.
    TFrameInfo info{};
    info.direction = device_flags;
    const uint8_t* p = frame.data();
    const size_t len = std::min(frame.size(), kMaxFrameLength);

    if (len >= 6) info.dst_hw_addr = THWAddr(std::span<const uint8_t, 6>(p, 6));
    if (len >= 12) info.src_hw_addr = THWAddr(std::span<const uint8_t, 6>(p + 6, 6));
    if (len < kEthHeaderLength) return info;

    size_t next = kEthHeaderLength;
    if (IsTagged(p) && len >= kVLANHeaderLength) {
        std::memcpy(&info.ether_type, p + 16, 2);
        // The mask drops the priority and DEI bits, leaving the 12-bit VLAN ID.
        info.vlan_id = static_cast<uint16_t>(LoadBE16(p + 14) & 0x0FFF);
        next = kVLANHeaderLength;
    } else {
        // A tag without room for the EtherType behind it keeps 0x8100.
        std::memcpy(&info.ether_type, p + 12, 2);
        if (IsTagged(p)) return info;
    }

    const uint16_t ether_type = info.EtherTypeValue();
    const uint8_t* ip = p + next;
    if (ether_type == kEtherTypeIPv4) {
        // This cannot underflow, because `next` is never past `len` here.
        if (len - next < kIPv4HeaderLength) return info;
        info.ip_proto = ip[9];
        uint32_t v4 = 0;
        std::memcpy(&v4, ip + 12, 4);
        info.src_ip_addr = TIPAddr(v4);
        std::memcpy(&v4, ip + 16, 4);
        info.dst_ip_addr = TIPAddr(v4);
        info.tos = ip[1];
        info.ttl = ip[8];
        // kHasIP is set before the header length is checked. A bad IHL still leaves the addresses,
        // but no ports. IHL 5 means 20 bytes, IHL 15 means 60.
        info.flags |= TFrameInfo::kHasIP;
        const size_t header_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
        if (header_length < kIPv4HeaderLength || header_length > len - next) return info;
        next += header_length;
    } else if (ether_type == kEtherTypeIPv6) {
        if (len - next < kIPv6HeaderLength) return info;
        info.ip_proto = ip[6];
        TIn6_addr v6;
        std::memcpy(v6.bytes.data(), ip + 8, 16);
        info.src_ip_addr = TIPAddr(v6);
        std::memcpy(v6.bytes.data(), ip + 24, 16);
        info.dst_ip_addr = TIPAddr(v6);
        // The traffic class: the low half of byte 0 and the high half of byte 1.
        info.tos = static_cast<uint8_t>((ip[0] << 4) | (ip[1] >> 4));
        info.ttl = ip[7];
        info.flags |= TFrameInfo::kHasIP;
        next += kIPv6HeaderLength;
    } else {
        return info;
    }

    const uint8_t* tp = p + next;
    const size_t remaining = len - next;
    // An ip_proto other than TCP or UDP leaves kHasPorts clear and payload_offset at 0.
    if (info.ip_proto == kIPProtoTCP) {
        if (remaining < kTCPHeaderLength) return info;
        info.src_port_num = LoadBE16(tp);
        info.dst_port_num = LoadBE16(tp + 2);
        info.tcp_flags = tp[13];
        info.flags |= TFrameInfo::kHasPorts;
        // A data offset nibble of 5 (byte 0x50) means 20 bytes. An out-of-range value sets
        // payload_offset to `len`, which gives an empty payload.
        const size_t header_length = static_cast<size_t>(tp[12] >> 4) * 4;
        const bool valid = header_length >= kTCPHeaderLength && header_length <= remaining;
        // This fits 16 bits because `len` is clamped to 0xFFFF.
        info.payload_offset = static_cast<uint16_t>(valid ? next + header_length : len);
    } else if (info.ip_proto == kIPProtoUDP) {
        if (remaining < kUDPHeaderLength) return info;
        info.src_port_num = LoadBE16(tp);
        info.dst_port_num = LoadBE16(tp + 2);
        info.flags |= TFrameInfo::kHasPorts;
        // The UDP length field is not consulted, so the payload runs to the frame's end.
        info.payload_offset = static_cast<uint16_t>(next + kUDPHeaderLength);
    }
    return info;
}

std::span<const uint8_t> FramePayload(std::span<const uint8_t> frame, const TFrameInfo& info) {
    // An offset beyond this frame means the record came from a longer frame, and an empty span is
    // returned instead of a bad subspan.
    if (!info.HasPorts() || info.payload_offset > frame.size()) return {};
    return frame.subspan(info.payload_offset);
}

void EncodeFrame(std::span<uint8_t> frame, const TFrameInfo& info) {
    uint8_t* p = frame.data();
    const size_t len = frame.size();

    if (len >= 6) std::memcpy(p, info.dst_hw_addr.Value().data(), 6);
    if (len >= 12) std::memcpy(p + 6, info.src_hw_addr.Value().data(), 6);
    if (len < kEthHeaderLength) return;

    size_t next = kEthHeaderLength;
    // The frame's own tag decides the layout. The record's vlan_id is never written back.
    if (IsTagged(p)) {
        if (len < kVLANHeaderLength) return;
        std::memcpy(p + 16, &info.ether_type, 2);
        next = kVLANHeaderLength;
    } else {
        std::memcpy(p + 12, &info.ether_type, 2);
    }
    if (!info.HasIP()) return;

    uint8_t* ip = p + next;
    const uint16_t ether_type = info.EtherTypeValue();
    size_t header_length = 0;
    size_t transport_length = 0;
    uint64_t pseudo_sum = 0;
    if (ether_type == kEtherTypeIPv4) {
        if (len - next < kIPv4HeaderLength) return;
        // Header and total lengths come from the frame rather than the record, so lengths are
        // never rewritten.
        header_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
        if (header_length < kIPv4HeaderLength || header_length > len - next) return;
        ip[9] = info.ip_proto;
        const uint32_t src = info.src_ip_addr.V4Addr();
        const uint32_t dst = info.dst_ip_addr.V4Addr();
        std::memcpy(ip + 12, &src, 4);
        std::memcpy(ip + 16, &dst, 4);
        ip[1] = info.tos;
        ip[8] = info.ttl;
        // The checksum field is zeroed first, so its old value does not enter the new sum.
        StoreBE16(ip + 10, 0);
        StoreBE16(ip + 10, InternetChecksum({ip, header_length}));

        const size_t total_length = LoadBE16(ip + 2);
        if (total_length < header_length) return;  // no negative transport length
        transport_length = total_length - header_length;
        // Pseudo-header: the source and destination addresses (8 bytes from offset 12), the
        // protocol and the transport length. All are summed as 16-bit words in one accumulator.
        pseudo_sum = SumWords(ip + 12, 8, 0);
        pseudo_sum += info.ip_proto;
        pseudo_sum += transport_length;
    } else if (ether_type == kEtherTypeIPv6) {
        if (len - next < kIPv6HeaderLength) return;
        header_length = kIPv6HeaderLength;
        ip[6] = info.ip_proto;
        std::memcpy(ip + 8, info.src_ip_addr.V6Addr().bytes.data(), 16);
        std::memcpy(ip + 24, info.dst_ip_addr.V6Addr().bytes.data(), 16);
        // Version and flow label stay as they are.
        ip[0] = static_cast<uint8_t>((ip[0] & 0xF0) | (info.tos >> 4));
        ip[1] = static_cast<uint8_t>((info.tos << 4) | (ip[1] & 0x0F));
        ip[7] = info.ttl;

        transport_length = LoadBE16(ip + 4);
        // The 32 bytes are the source and destination addresses.
        pseudo_sum = SumWords(ip + 8, 32, 0);
        pseudo_sum += transport_length;  // as 32 bits: its high word is zero
        pseudo_sum += info.ip_proto;
    } else {
        return;
    }

    if (!info.HasPorts()) return;
    next += header_length;
    // The checksum covers the transport length: all of it must be inside.
    if (next > len || transport_length > len - next) return;
    uint8_t* tp = p + next;
    size_t checksum_offset = 0;
    if (info.ip_proto == kIPProtoTCP) {
        if (transport_length < kTCPHeaderLength) return;
        tp[13] = info.tcp_flags;
        // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header.
        checksum_offset = 16;
    } else if (info.ip_proto == kIPProtoUDP) {
        if (transport_length < kUDPHeaderLength) return;
        checksum_offset = 6;
    } else {
        return;
    }
    // The ports are written before summing, so the checksum covers the new values.
    StoreBE16(tp, info.src_port_num);
    StoreBE16(tp + 2, info.dst_port_num);
    StoreBE16(tp + checksum_offset, 0);
    // The sum starts from the pseudo-header and covers exactly transport_length bytes, which can
    // differ from the rest of the frame when there is Ethernet padding.
    uint16_t checksum = FoldComplement(SumWords(tp, transport_length, pseudo_sum));
    // A UDP checksum of zero means "none"; the computed zero is sent as all ones.
    if (info.ip_proto == kIPProtoUDP && checksum == 0) checksum = 0xFFFF;
    StoreBE16(tp + checksum_offset, checksum);
}

uint32_t ConnKey(const TFrameInfo& info) {
    // Every term is a plain sum, so swapping source and destination leaves the key unchanged.
    uint32_t key = static_cast<uint32_t>(info.src_port_num) + info.dst_port_num;
    const TIPAddr& src = info.src_ip_addr;
    const TIPAddr& dst = info.dst_ip_addr;
    if (src.IsIPv4() && dst.IsIPv4()) {
        key += src.V4Addr() + dst.V4Addr();
    } else if (src.IsIPv6() && dst.IsIPv6()) {
        for (int i = 0; i < 4; ++i) key += src.V6Addr().DWord(i) + dst.V6Addr().DWord(i);
    }
    return key;
}

TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Item(uint32_t key) {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Item(uint32_t key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

TCoreRuleConnTrackItem& TCoreRuleConnTrackCache::Enter(uint32_t key) {
    // try_emplace builds an entry with the tick source only when the key is missing; an existing
    // entry is returned as it is.
    return entries_.try_emplace(key, ticks_).first->second;
}

size_t TCoreRuleConnTrackCache::ExtractExpired(uint32_t now, TPurgeCursor& cursor,
                                               size_t max_entries, TExpired& expired) {
    if (cursor.done) return 0;
    // The walk resumes by key, not by iterator, so inserts and erases made between slices are
    // safe.
    auto it = entries_.lower_bound(cursor.next);
    size_t looked = 0;
    uint32_t last = 0;
    while (it != entries_.end() && looked < max_entries) {
        ++looked;
        last = it->first;
        // The iterator moves on before extract, because extract invalidates only the node it
        // removes.
        auto current = it++;
        if (current->second.IsExpiredAt(now)) expired.push_back(entries_.extract(current));
    }
    // After key UINT32_MAX, last + 1 would wrap to 0 and restart the walk, so the walk is ended
    // there.
    cursor.done = it == entries_.end() || last == UINT32_MAX;
    if (!cursor.done) cursor.next = last + 1;
    return looked;
}

void TCoreRuleConnTrackCache::PurgeExpired() {
    const uint32_t now = ticks_.Ticks();  // one reading for every slice
    TPurgeCursor cursor;
    TExpired expired;
    while (!cursor.done) {
        {
            TLockableGuard guard(*this);
            ExtractExpired(now, cursor, kPurgeSlice, expired);
        }
        // Destroying the extracted nodes happens after the guard's scope ends, so frees are never
        // done under the table's lock.
        expired.clear();
    }
}

void ConnTrackAdd(TCoreRuleConnTrackCache& table, uint32_t conn_key, uint64_t bytes) {
    TLockableGuard guard(table);
    // A new entry is stamped now. Touch then restarts its 5-tick life on every call, so an active
    // connection is never purged.
    TCoreRuleConnTrackItem& item = table.Enter(conn_key);
    item.AddBytes(bytes);
    item.Touch();
}

}  // namespace qb
