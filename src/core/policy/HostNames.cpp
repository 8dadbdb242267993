/*
 * Runs a background thread that gives host names to the streams of rules tracking source or
 * destination IP addresses. Execute wakes every period and calls Pass. Pass works in two phases.
 * First it collects the addresses that need a name under the rule list lock. Then it resolves each
 * address with the lock released, and takes the lock again only to hand the name to the streams
 * still waiting for it.
 */
#include "core/policy/HostNames.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "core/policy/Rule.h"

namespace qb {

namespace {

// Both phases of a pass skip every other rule, so only these rules' streams are ever named.
bool TracksIPAddr(const TCoreRuleItem& rule) {
    return rule.Tracking() == TRuleTracking::rtSrcIPAddr ||
           rule.Tracking() == TRuleTracking::rtDstIPAddr;
}

}  // namespace

TCoreHostNameResolver::TCoreHostNameResolver(TCoreRuleList& rules, TErrorSink error_sink,
                                             TLookup lookup, std::chrono::milliseconds period,
                                             std::chrono::milliseconds spacing)
    : TWaitableThread(std::move(error_sink)),
      rules_(rules),
      lookup_(lookup ? std::move(lookup) : TLookup(&ResolveHostName)),
      period_(period),
      spacing_(spacing) {}

TCoreHostNameResolver::~TCoreHostNameResolver() { Stop(); }

void TCoreHostNameResolver::Execute() {
    while (!Terminated()) {
        const TWaitResult result = WaitForStop(period_);
        if (result == TWaitResult::wrStopped) return;
        // Any wait result other than a stop or a timeout ends the thread with a hard exception;
        // only a timeout leads to a pass.
        if (result != TWaitResult::wrTimeout) {
            throw EHardException(
                Format("Error while waiting for object (%x)", static_cast<int>(result)));
        }
        Pass();
    }
}

int TCoreHostNameResolver::Pass() {
    std::vector<TIPAddr> pending;
    {
        TLockableGuard guard(rules_);
        const uint32_t now = rules_.Ticks().Ticks();
        for (const auto& rule : rules_) {
            if (!TracksIPAddr(*rule)) continue;
            for (const TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                if (stream->NeedsHostName(now)) pending.push_back(stream->IPAddr());
            }
        }
    }
    // Sorting and removing duplicates means an address shared by several streams or rules is
    // looked up only once per pass.
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    int looked_up = 0;
    for (const TIPAddr& addr : pending) {
        // The spacing wait doubles as the stop check: a stop request breaks out before the next
        // lookup begins.
        if (WaitForStop(spacing_) != TWaitResult::wrTimeout) break;
        std::string name = lookup_(addr).value_or("");
        // A resolver answer that only repeats the address's own text counts as having no name.
        if (name == addr.AsString()) name.clear();
        ++looked_up;
        TLockableGuard guard(rules_);
        // The tick is read again and NeedsHostName checked again because streams may have changed
        // while the lock was released during the lookup.
        const uint32_t now = rules_.Ticks().Ticks();
        for (const auto& rule : rules_) {
            if (!TracksIPAddr(*rule)) continue;
            for (TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                if (stream->IPAddr() == addr && stream->NeedsHostName(now)) {
                    stream->SetResolvedHostName(name, now);
                }
            }
        }
    }
    return looked_up;
}

}  // namespace qb
