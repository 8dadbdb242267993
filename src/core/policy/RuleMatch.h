#pragma once

// Matching: which rule of the list takes a decoded frame, and the rule cache
// that spares repeated frames of a flow the linear scan. Rules are tried in
// list order; the first that takes the frame wins and gives it its stream.
//
// Locking: the matcher's state belongs to the rule list and is guarded by its
// lock: the list holds its matcher GUARDED_BY(this), and the calls that read
// the rules take the list and REQUIRES it. The cache has a lock of its own, a
// leaf taken inside the list lock and never held while a rule is matched; its
// purge needs no list lock. Groups and learned names are locked by their own
// lists inside the list lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>

#include "core/base/FastMap.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/policy/RuleIndex.h"

namespace qb {

class TCoreDNSCache;
class TCoreGroupList;
class TCoreRuleItem;
class TCoreRuleList;
class TCoreRuleStreamItem;
class TRuleAddr;

// A rule cache entry: the rule a flow key matched last, by position and ID,
// and the tick it was last used at.
class TCoreRuleCacheItem {
public:
    TCoreRuleCacheItem(uint32_t rule_id, int32_t rule_index, uint32_t now)
        : rule_id_(rule_id), rule_index_(rule_index), last_touched_(now) {}

    uint32_t RuleID() const { return rule_id_; }
    int32_t RuleIndex() const { return rule_index_; }
    uint32_t LastTouched() const { return last_touched_; }

private:
    friend class TCoreRuleCache;
    uint32_t rule_id_;
    int32_t rule_index_;
    uint32_t last_touched_;
};

// Flow key hash -> rule cache entry, in a hash table: a new flow costs the
// same however many flows are cached, so a flood of new flows between two
// purges does not make every frame slower. An entry unused for kTimeToLive
// ticks goes at the next purge. At most kMaxEntries are kept; beyond that a
// new flow is not cached (its frames are scanned, as without a cache) until a
// purge makes room. The cache has its own lock; its operations do not take it
// (PurgeExpired does).
class TCoreRuleCache : public TLockable {
public:
    static constexpr uint32_t kTimeToLive = 30;
    static constexpr size_t kMaxEntries = size_t{1} << 21;

    // `ticks` stamps the entries and must outlive the cache.
    explicit TCoreRuleCache(const TTickSource& ticks, size_t max_entries = kMaxEntries)
        : ticks_(ticks), max_entries_(max_entries) {}

    // The key's entry, or null. The pointer is valid until the next change.
    TCoreRuleCacheItem* Item(uint32_t key);
    // Stores the key's entry, stamped now; replaces an entry the key had.
    void Put(uint32_t key, uint32_t rule_id, int32_t rule_index);
    // Stamps the entry as used now.
    void Touch(TCoreRuleCacheItem& item) const { item.last_touched_ = ticks_.Ticks(); }
    void Remove(uint32_t key) { entries_.erase(key); }
    void Clear() { entries_.clear(); }
    int Count() const { return static_cast<int>(entries_.size()); }
    // Entries (and buckets) a purge looks at under one hold of the lock.
    static constexpr size_t kPurgeSlice = 4096;

    // Drops every entry unused for kTimeToLive ticks. Takes the cache's lock
    // itself, for kPurgeSlice buckets and entries at a time.
    void PurgeExpired();

private:
    const TTickSource& ticks_;
    const size_t max_entries_;
    std::unordered_map<uint32_t, TCoreRuleCacheItem> entries_;
};

// What the DPI engine says of a frame's connection: the bits of the groups
// its protocol counts for (0 while not known, and for a protocol no active
// group holds), and whether that answer is final. While it is not, detection
// goes on and a later frame of the connection may fall into a group.
struct TDPIGroups {
    uint32_t groups = 0;
    bool final = false;
};
using TDPIDetect =
    std::function<TDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer)>;

// The list's matching: its inputs (local addresses, address groups, learned
// names, detection), the per-frame detection answer and what the list's
// changes leave for the scan (the cache's limit, domain rules).
class TRuleMatcher {
public:
    // Above this many rules the cache is used; below, the scan is cheaper.
    static constexpr int kCacheMinRules = 6;

    // ticks, local_addrs (may be null: "local host" then matches nothing) and
    // cache must outlive the matcher.
    TRuleMatcher(const TTickSource& ticks, TCoreLocalAddrList* local_addrs, TCoreRuleCache& cache);

    // Not owned; null: addresses of type atGroup (atDomainName) match nothing.
    void SetGroups(TCoreGroupList* groups) { groups_ = groups; }
    void SetDNSCache(TCoreDNSCache* dns) { dns_ = dns; }
    // Without detection, DPI conditions never match and their answer never
    // becomes final.
    void SetDPIDetect(TDPIDetect detect) { dpi_detect_ = std::move(detect); }

    // The index of the first rule of `list` that takes the frame, or -1, and
    // that rule's stream (see TCoreRuleList::FindRule).
    int FindRule(TCoreRuleList& list, const TFrameInfo& frame, std::span<const uint8_t> buffer,
                 TCoreRuleStreamItem*& stream) REQUIRES(list);
    // Whether the rule takes the frame; makes the stream when it does.
    bool MatchRule(TCoreRuleList& list, TCoreRuleItem& rule, const TFrameInfo& frame,
                   std::span<const uint8_t> buffer, TCoreRuleStreamItem*& stream) REQUIRES(list);
    // Detection for the frame of the latest FindRule, asked once per frame.
    TDPIGroups FrameDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer) {
        if (!frame_dpi_known_) {
            frame_dpi_ = dpi_detect_ ? dpi_detect_(frame, buffer) : TDPIGroups{};
            frame_dpi_known_ = true;
        }
        return frame_dpi_;
    }

    // After every change of the rules: empties the cache and takes stock of
    // the rules again (the cache's limit, domain rules, which the name cache
    // is told about, the rule index). This is where anything derived from the
    // whole list for matching is rebuilt.
    void RulesChanged(const TCoreRuleList& list) REQUIRES(list);
    // After a rule moved: the cache's limit may have moved with it, and the
    // index's positions did.
    void RulesMoved(const TCoreRuleList& list) REQUIRES(list);
    void ClearCache();

    bool HasDomainRules() const { return has_domain_rules_; }
    // The index FindRule consults for a frame the cache does not answer.
    TRuleIndex& Index() { return index_; }
    // The position of the first rule with a condition the flow key cannot
    // decide (DSCP or hop limit), the rule count when none has one: a cache
    // hint past it would skip that rule for a frame it takes.
    int KeyBlindIndex() const { return key_blind_index_; }

private:
    bool AddrMatches(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) const;
    bool IsLocalAddr(const TIPAddr& ip) const;
    void FindKeyBlindIndex(const TCoreRuleList& list) REQUIRES(list);

    const TTickSource& ticks_;
    TCoreLocalAddrList* const local_addrs_;
    TCoreRuleCache& cache_;
    TCoreGroupList* groups_ = nullptr;
    TCoreDNSCache* dns_ = nullptr;
    TDPIDetect dpi_detect_;
    // AddrMatches, as the group list tests the entries that name no group.
    const std::function<bool(const TRuleAddr&, const TIPAddr&, const THWAddr&)> leaf_test_;
    // Set by MatchRule when a DPI answer it asked for was still pending.
    bool dpi_pending_ = false;
    // The current frame's detection, once asked for (FrameDPIGroups).
    bool frame_dpi_known_ = false;
    TDPIGroups frame_dpi_;
    int key_blind_index_ = 0;
    TRuleIndex index_;
    bool has_domain_rules_ = false;
};

}  // namespace qb
