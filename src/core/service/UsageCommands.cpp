#include "core/service/UsageCommands.h"

#include "common/DateTime.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "core/store/Usage.h"

namespace qb {

namespace {

// Reads every argument before anything runs, so that a bad one changes
// nothing; checks that the rule exists; books the pending bytes.
TUsageFilter PrepareReport(TCoreMain& core, const TXMLReader& request) {
    TUsageFilter filter;
    filter.rule_id = static_cast<uint32_t>(request.ReadInteger("id"));
    filter.limit = request.ReadBool("limit");
    filter.day = DateOf(request.ReadDate("day"));
    TCoreRuleList& rules = core.Rules();
    if (filter.rule_id != 0) {
        TLockableGuard guard(rules);
        rules.ItemByID(filter.rule_id);
    }
    // Takes the rule list lock only to take the counters out; the database
    // work runs without it.
    rules.FlushUsage(Now());
    return filter;
}

template <class TList>
void RunReport(TCoreMain& core, const TXMLReader& request, TXMLWriter& reply) {
    const TUsageFilter filter = PrepareReport(core, request);
    TList rows;
    rows.Fill(core.DB(), filter);
    rows.SaveToXML(reply, "items");
}

}  // namespace

void RunGetUsageGrouped(TCoreMain& core, const TXMLReader& request, TXMLWriter& reply) {
    RunReport<TCoreUsageGroupedList>(core, request, reply);
}

void RunGetUsageUngrouped(TCoreMain& core, const TXMLReader& request, TXMLWriter& reply) {
    RunReport<TCoreUsageUngroupedList>(core, request, reply);
}

}  // namespace qb
