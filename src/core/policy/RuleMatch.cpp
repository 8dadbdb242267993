/*
 * Implements the flow cache and the matcher. FindRule first tries the rule cached for the frame's
 * flow key hash, checking its position, its ID and a full MatchRule. Failing that, it runs
 * try_rule over the index candidates, or over every rule when the index does not cover the frame,
 * and caches the winner when allowed. MatchRule tests the rule's conditions from the cheapest to
 * DPI, and only then asks the list for the frame's stream. RulesChanged and RulesMoved rebuild
 * what is derived from the list, and only RulesChanged empties the cache. PurgeExpired walks the
 * cache in slices under its own lock.
 */
#include "core/policy/RuleMatch.h"

#include <algorithm>
#include <vector>

#include "core/policy/DNS.h"
#include "core/policy/Groups.h"
#include "core/policy/Rule.h"

namespace qb {

namespace {

bool PortMatches(const TRulePort& port, uint16_t number) {
    // Any port matches; otherwise the set's answer is flipped when the port is inverted.
    if (port.PortType() == TRulePortType::ptAny) return true;
    return port.Ports().Contains(number) != port.Inverted();
}

}  // namespace

// --- TCoreRuleCache ---------------------------------------------------------------

TCoreRuleCacheItem* TCoreRuleCache::Item(uint32_t key) {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void TCoreRuleCache::Put(uint32_t key, uint32_t rule_id, int32_t rule_index) {
    const TCoreRuleCacheItem item(rule_id, rule_index, ticks_.Ticks());
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second = item;
    } else if (entries_.size() < max_entries_) {
        entries_.emplace(key, item);
    }
}

// Bucket by bucket, kPurgeSlice buckets and entries under one hold. Erasing
// never rehashes, so the bucket numbers hold within a slice; a flow cached
// between two slices may rehash the table, and then some entries are met
// twice or not at all: those go at the next purge.
void TCoreRuleCache::PurgeExpired() {
    const uint32_t now = ticks_.Ticks();
    std::vector<uint32_t> expired;
    size_t bucket = 0;
    bool nested = false;  // the caller holds the lock: no pause lets others in
    for (bool first = true;; first = false) {
        // Between slices only; a nested hold cannot let others in, so pausing would gain nothing.
        if (!first && !nested) PauseBetweenTurns();
        TLockableGuard guard(*this);
        // A depth above one means the caller held the cache lock before this guard.
        nested = LockDepth() > 1;
        const size_t buckets = entries_.bucket_count();
        size_t looked = 0;
        expired.clear();
        // looked counts buckets as well as entries, so a run of empty buckets still ends the
        // slice; bucket carries over to the next slice.
        for (; bucket < buckets && looked < kPurgeSlice; ++bucket) {
            ++looked;
            for (auto it = entries_.cbegin(bucket); it != entries_.cend(bucket); ++it) {
                ++looked;
                // Unsigned subtraction gives the elapsed ticks across a wrap. Example: now 5 and
                // last 0xFFFFFFF0 give 21, below kTimeToLive.
                if (now - it->second.LastTouched() >= kTimeToLive) expired.push_back(it->first);
            }
        }
        // Erased after the walk, so the bucket iterators are not used after their entry is gone.
        for (const uint32_t key : expired) entries_.erase(key);
        if (bucket >= buckets) return;
    }
}

// --- TRuleMatcher ------------------------------------------------------------------

TRuleMatcher::TRuleMatcher(const TTickSource& ticks, TCoreLocalAddrList* local_addrs,
                           TCoreRuleCache& cache)
    : ticks_(ticks),
      local_addrs_(local_addrs),
      cache_(cache),
      leaf_test_([this](const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) {
          return AddrMatches(addr, ip, hw);
      }) {}

void TRuleMatcher::ClearCache() {
    TLockableGuard guard(cache_);
    cache_.Clear();
}

void TRuleMatcher::FindKeyBlindIndex(const TCoreRuleList& list) {
    // With no DSCP or hop-limit rule, every position may be cached.
    key_blind_index_ = list.Count();
    for (int i = 0; i < list.Count(); ++i) {
        const TRuleIPHeadMatchKind kind = list.Items(i)->IPHeadMatch().Kind();
        // DSCP and hop limit can differ between frames with one flow key.
        if (kind == TRuleIPHeadMatchKind::mkDiffServ || kind == TRuleIPHeadMatchKind::mkHopLimit) {
            key_blind_index_ = i;
            return;
        }
    }
}

void TRuleMatcher::RulesMoved(const TCoreRuleList& list) {
    // The cache is kept: an entry names its rule by ID, which FindRule checks against the rule now
    // at the cached position.
    FindKeyBlindIndex(list);
    index_.Build(list);
}

void TRuleMatcher::RulesChanged(const TCoreRuleList& list) {
    ClearCache();
    FindKeyBlindIndex(list);
    index_.Build(list);
    has_domain_rules_ = false;
    for (const auto& rule : list) {
        if (rule->SrcAddr().AddrType() == TRuleAddrType::atDomainName ||
            rule->DstAddr().AddrType() == TRuleAddrType::atDomainName) {
            has_domain_rules_ = true;
            break;
        }
    }
    if (dns_ != nullptr) dns_->SetWantedByRules(has_domain_rules_);
}

bool TRuleMatcher::IsLocalAddr(const TIPAddr& ip) const {
    if (local_addrs_ == nullptr) return false;
    TLockableGuard guard(*local_addrs_);
    // The local address list is locked only for this lookup.
    return std::find(local_addrs_->begin(), local_addrs_->end(), ip) != local_addrs_->end();
}

bool TRuleMatcher::AddrMatches(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) const {
    bool hit = false;
    switch (addr.AddrType()) {
        case TRuleAddrType::atAny:
            return true;  // whatever Inverted says
        case TRuleAddrType::atLocalHost:
            hit = IsLocalAddr(ip);
            break;
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
            hit = ip == addr.Addr();
            break;
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6:
            hit = TIPAddr::InRange(ip, addr.Addr(), addr.AddrLast());
            break;
        case TRuleAddrType::atSingleHW:
            hit = hw == addr.HWAddr();
            break;
        case TRuleAddrType::atGroup:
            // Without a group list (tests of the list alone) nothing matches.
            if (groups_ == nullptr) return false;
            // leaf_test_ lets the group list test its non-group entries with this same method.
            hit = groups_->GroupMatch(addr.GroupID(), ip, hw, ticks_.Ticks(), leaf_test_);
            break;
        case TRuleAddrType::atDomainName:
            // Without a name cache (tests of the list alone) nothing matches.
            if (dns_ == nullptr) return false;
            hit = dns_->DomainMatch(addr.DomainName(), ip);
            break;
    }
    // Every type that reaches here is flipped by Inverted; missing group and name lists return
    // false before the flip.
    return hit != addr.Inverted();
}

bool TRuleMatcher::MatchRule(TCoreRuleList& list, TCoreRuleItem& rule, const TFrameInfo& frame,
                             std::span<const uint8_t> buffer, TCoreRuleStreamItem*& stream) {
    stream = nullptr;
    // A suspended rule takes nothing, not even to make its stream.
    if (!rule.Enabled() || rule.RateValue().IsSuspended()) return false;
    if (rule.AdapterID() != 0 && rule.AdapterID() != frame.adapter_id) return false;
    switch (rule.Direction()) {
        case TRuleDirection::rdIn:
            if (frame.direction != kFrameReceived) return false;
            break;
        case TRuleDirection::rdOut:
            if (frame.direction != kFrameSent) return false;
            break;
        case TRuleDirection::rdAny:
            break;
    }
    if (!ProtocolMatches(rule.Protocol(), frame.EtherTypeValue(), frame.ip_proto)) return false;

    // A frame without IP skips the address and port tests entirely.
    if (frame.HasIP()) {
        const bool forward =
            AddrMatches(rule.SrcAddr(), frame.src_ip_addr, frame.src_hw_addr) &&
            AddrMatches(rule.DstAddr(), frame.dst_ip_addr, frame.dst_hw_addr) &&
            (!frame.HasPorts() || (PortMatches(rule.SrcPort(), frame.src_port_num) &&
                                   PortMatches(rule.DstPort(), frame.dst_port_num)));
        if (!forward) {
            // Only rdAny rules are tried with the ends swapped (addresses and ports), so the other
            // direction of a flow matches the same rule.
            if (rule.Direction() != TRuleDirection::rdAny) return false;
            const bool reverse =
                AddrMatches(rule.SrcAddr(), frame.dst_ip_addr, frame.dst_hw_addr) &&
                AddrMatches(rule.DstAddr(), frame.src_ip_addr, frame.src_hw_addr) &&
                (!frame.HasPorts() || (PortMatches(rule.SrcPort(), frame.dst_port_num) &&
                                       PortMatches(rule.DstPort(), frame.src_port_num)));
            if (!reverse) return false;
        }
    }

    // The hardware condition passes when either end's address matches.
    if (rule.HWAddrMatch().Kind() == TRuleHWAddrMatchKind::mkEnabled &&
        !rule.HWAddrMatch().Matches(frame.src_hw_addr) &&
        !rule.HWAddrMatch().Matches(frame.dst_hw_addr)) {
        return false;
    }

    if (rule.IPHeadMatch().Kind() != TRuleIPHeadMatchKind::mkNoIPHead) {
        if (!frame.HasIP()) return false;
        uint8_t value = 0;
        switch (rule.IPHeadMatch().Kind()) {
            case TRuleIPHeadMatchKind::mkDiffServ:
                // DSCP is the upper six bits of TOS. Example: tos 0xB8 gives 46.
                value = static_cast<uint8_t>(frame.tos >> 2);
                break;
            case TRuleIPHeadMatchKind::mkHopLimit:
                value = frame.ttl;
                break;
            case TRuleIPHeadMatchKind::mkProtocol:
                value = frame.ip_proto;
                break;
            case TRuleIPHeadMatchKind::mkNoIPHead:
                break;
        }
        if (!rule.IPHeadMatch().Matches(value)) return false;
    }

    if (rule.DPIMask() != 0) {
        if (!frame.HasIP()) return false;
        const TDPIGroups dpi = FrameDPIGroups(frame, buffer);
        if ((dpi.groups & rule.DPIMask()) == 0) {
            // A non-final miss marks the answer pending, which keeps FindRule from caching this
            // frame's winner.
            if (!dpi.final) dpi_pending_ = true;
            return false;
        }
    }

    // The stream is made only once every condition has passed; for a quota rule its stream's rate
    // decides suspension.
    stream = list.streams_.StreamForFrame(list, rule, frame);
    const TRuleRateValue& effective =
        rule.RateType() == TRuleRateType::rtQuota ? stream->RateValue() : rule.RateValue();
    return !effective.IsSuspended();
}

int TRuleMatcher::FindRule(TCoreRuleList& list, const TFrameInfo& frame,
                           std::span<const uint8_t> buffer, TCoreRuleStreamItem*& stream) {
    stream = nullptr;
    frame_dpi_known_ = false;
    const int count = list.Count();
    const bool use_cache = count >= kCacheMinRules;
    // The key is only computed when the cache is used.
    const uint32_t key = use_cache ? frame.FlowKeyHash() : 0;
    // The cache lock is a leaf: it is never held while a rule is matched.
    if (use_cache) {
        int cached_index = -1;
        uint32_t cached_id = 0;
        {
            TLockableGuard guard(cache_);
            if (TCoreRuleCacheItem* entry = cache_.Item(key)) {
                cached_index = entry->RuleIndex();
                cached_id = entry->RuleID();
            }
        }
        // Bounds guard a shrunken list, and key_blind_index_ guards conditions the key cannot
        // decide. The ID check below catches another rule now at that position.
        if (cached_index >= 0 && cached_index < count && cached_index <= key_blind_index_) {
            TCoreRuleItem* rule = list.Items(cached_index);
            if (rule->ID() == cached_id && MatchRule(list, *rule, frame, buffer, stream)) {
                TLockableGuard guard(cache_);
                // Looked up again: the lock was released meanwhile and the earlier pointer may be
                // stale.
                if (TCoreRuleCacheItem* entry = cache_.Item(key)) cache_.Touch(*entry);
                return cached_index;
            }
        }
    }
    // Reached only when the cache did not answer; the scan starts with no pending DPI answer.
    dpi_pending_ = false;
    // The rules the index leaves out fail on their adapter, direction or
    // addresses, before any condition that could leave a DPI answer pending.
    // Runs inside this call, under the list lock FindRule requires.
    auto try_rule = [&](int i) NO_THREAD_SAFETY_ANALYSIS {
        TCoreRuleItem* rule = list.Items(i);
        if (!MatchRule(list, *rule, frame, buffer, stream)) return false;
        // A flow stays uncached while an earlier rule's DPI answer may still
        // change: once detection finishes, that rule may take the flow. Past
        // the first rule the key cannot decide, a hint would not be used.
        if (use_cache && !dpi_pending_ && i <= key_blind_index_) {
            TLockableGuard guard(cache_);
            cache_.Put(key, rule->ID(), i);
        }
        return true;
    };
    int found = -1;
    // The index answers only for IP frames, and only when the list count matches the one it was
    // built from.
    if (index_.Covers(frame, count)) {
        found = index_.FirstMatch(frame, try_rule);
    } else {
        for (int i = 0; i < count && found < 0; ++i) {
            if (try_rule(i)) found = i;
        }
    }
    // A last rule that failed on its quota stream's suspension leaves a stream set, so a miss
    // clears it.
    if (found < 0) stream = nullptr;
    return found;
}

}  // namespace qb
