/*
 * Maps a rule to its row in the RULE table and back. BindRuleRow binds each column of a prepared
 * statement by name, and ReadRuleRow fills a rule from the current row of an open query.
 * Enumerations are stored as their ordinals and checked against their last member when read.
 * Several columns hold NULL while their switch or type is off. The inverted bits of the five
 * matchers share the single FLAGS integer. On read, each optional ID or value is taken only under
 * the same condition that bound it as non-NULL, so the two functions must change together.
 */
#include "core/policy/RuleRow.h"

#include "core/policy/RuleItem.h"

namespace qb {

namespace {

// An enumeration stored as its ordinal; an ordinal past the last member is a
// damaged row.
template <class E>
E ColumnEnum(TSQLiteDB& db, const char* column, E last) {
    // Accepts ordinals from 0 through the ordinal of `last` inclusive; anything else, negative
    // included, throws before the cast, so a damaged row never yields an out-of-range enumerator.
    const int32_t value = db.GetFieldAsInteger(column);
    if (value < 0 || value > static_cast<int32_t>(last)) {
        throw EConvertError(Format("%d is not a valid value of column %s", value, column));
    }
    return static_cast<E>(value);
}

// Stores an enumeration as its ordinal; ColumnEnum is the reverse on read.
template <class E>
int32_t Ord(E value) {
    return static_cast<int32_t>(value);
}

// RULE.FLAGS bits.
constexpr int32_t kFlagSrcAddrInverted = 2;
constexpr int32_t kFlagDstAddrInverted = 4;
constexpr int32_t kFlagSrcPortInverted = 8;
constexpr int32_t kFlagDstPortInverted = 16;
// Each flag is its own bit so they combine with OR: an inverted source address and an inverted
// destination port give 2 | 16 = 18.
constexpr int32_t kFlagMappingPortInverted = 32;

// Column names are built as prefix plus suffix, so "TIME" gives TIME_PENALTY_ENABLED,
// TIME_PENALTY_THRESHOLD and TIME_PENALTY_REDUCTION, which must match the names listed in
// RuleRowFields.
void BindPenalty(TSQLiteDB& db, const std::string& prefix, const TRulePenalty& penalty) {
    db.BindBoolean(prefix + "_PENALTY_ENABLED", penalty.Enabled());
    db.BindInt64(prefix + "_PENALTY_THRESHOLD", penalty.Threshold());
    db.BindInt64(prefix + "_PENALTY_REDUCTION", penalty.Reduction());
}

// Threshold and reduction are stored as 64-bit integers and narrowed back to uint32_t here.
void ReadPenalty(TSQLiteDB& db, const std::string& prefix, TRulePenalty& penalty) {
    penalty.SetEnabled(db.GetFieldAsBoolean(prefix + "_PENALTY_ENABLED"));
    penalty.SetThreshold(static_cast<uint32_t>(db.GetFieldAsInt64(prefix + "_PENALTY_THRESHOLD")));
    penalty.SetReduction(static_cast<uint32_t>(db.GetFieldAsInt64(prefix + "_PENALTY_REDUCTION")));
}

// Text columns that hold NULL for the "any" state of their type.
void BindOptionalText(TSQLiteDB& db, std::string_view name, bool present, const std::string& text) {
    // When `present` is false the text is ignored and NULL is bound instead.
    if (present) {
        db.BindText(name, text);
    } else {
        db.BindNull(name);
    }
}

// The ID is bound as a 64-bit integer, so every uint32_t value is stored as a non-negative number.
void BindOptionalID(TSQLiteDB& db, std::string_view name, bool present, uint32_t id) {
    if (present) {
        db.BindInt64(name, id);
    } else {
        db.BindNull(name);
    }
}

}  // namespace

// The vector is built once, on the first call, and then shared. Every name here must be one that
// BindRuleRow binds; ReadRuleRow reads all of them except POS.
const std::vector<std::string>& RuleRowFields() {
    static const std::vector<std::string> fields = {
        "POS",
        "ENABLED",
        "COMBINED",
        "DIRECTION",
        "PROTOCOL",
        "RATE_TYPE",
        "RATE_IN",
        "RATE_OUT",
        "QUOTA_ID",
        "SCHEDULED",
        "SCHEDULE_ID",
        "MAPPED",
        "MAPPING_ID",
        "MAPPING_PORT_TYPE",
        "MAPPING_PORT",
        "ADAPTER_ID",
        "SRC_ADDR_TYPE",
        "SRC_ADDR_VALUE",
        "DST_ADDR_TYPE",
        "DST_ADDR_VALUE",
        "SRC_PORT_TYPE",
        "SRC_PORT",
        "DST_PORT_TYPE",
        "DST_PORT",
        "TRACKING",
        "TIME_PENALTY_ENABLED",
        "TIME_PENALTY_THRESHOLD",
        "TIME_PENALTY_REDUCTION",
        "SIZE_PENALTY_ENABLED",
        "SIZE_PENALTY_THRESHOLD",
        "SIZE_PENALTY_REDUCTION",
        "CONN_PENALTY_ENABLED",
        "CONN_PENALTY_THRESHOLD",
        "CONN_PENALTY_REDUCTION",
        "FLOOD_PENALTY_ENABLED",
        "MATCH_HWADDR_TYPE",
        "MATCH_HWADDR_VALUE",
        "MATCH_IPHEAD_TYPE",
        "MATCH_IPHEAD_VALUE",
        "DPI_MASK",
        "USER_PASSWORD",
        "USER_EMAIL",
        "FLAGS",
        "VALIDITY_TYPE",
        "VALIDITY_DATE",
        "THROTTLE_MASK",
        "THROTTLE_REDUCTION",
        "THROTTLE_DURATION",
    };
    return fields;
}

// Binding is by column name, so the order of the calls below does not have to follow
// RuleRowFields.
void BindRuleRow(TSQLiteDB& db, const TCoreRuleItem& rule, int position) {
    db.BindInteger("POS", position);
    db.BindBoolean("ENABLED", rule.Enabled());
    db.BindBoolean("COMBINED", rule.Combined());
    db.BindInteger("DIRECTION", Ord(rule.Direction()));
    db.BindInteger("PROTOCOL", Ord(rule.Protocol()));
    db.BindInteger("RATE_TYPE", Ord(rule.RateType()));
    db.BindInteger("RATE_IN", rule.RateValue().In());
    db.BindInteger("RATE_OUT", rule.RateValue().Out());
    // QUOTA_ID is NULL unless the rate type is rtQuota, even though the rule keeps a quota ID.
    // ReadRuleRow reads the column only under the same test.
    BindOptionalID(db, "QUOTA_ID", rule.RateType() == TRuleRateType::rtQuota, rule.QuotaID());
    db.BindBoolean("SCHEDULED", rule.Scheduled());
    BindOptionalID(db, "SCHEDULE_ID", rule.Scheduled(), rule.ScheduleID());
    db.BindBoolean("MAPPED", rule.Mapped());
    BindOptionalID(db, "MAPPING_ID", rule.Mapped(), rule.MappingID());
    db.BindInteger("MAPPING_PORT_TYPE", Ord(rule.MappingPort().PortType()));
    // MAPPING_PORT is NULL for the ptAny port type, while its type column is still written.
    BindOptionalText(db, "MAPPING_PORT", rule.MappingPort().PortType() != TRulePortType::ptAny,
                     rule.MappingPort().AsString());
    db.BindInt64("ADAPTER_ID", rule.AdapterID());
    db.BindInteger("SRC_ADDR_TYPE", Ord(rule.SrcAddr().AddrType()));
    db.BindText("SRC_ADDR_VALUE", rule.SrcAddr().AsString());  // "" is stored as NULL
    db.BindInteger("DST_ADDR_TYPE", Ord(rule.DstAddr().AddrType()));
    db.BindText("DST_ADDR_VALUE", rule.DstAddr().AsString());
    db.BindInteger("SRC_PORT_TYPE", Ord(rule.SrcPort().PortType()));
    db.BindText("SRC_PORT", rule.SrcPort().AsString());
    db.BindInteger("DST_PORT_TYPE", Ord(rule.DstPort().PortType()));
    db.BindText("DST_PORT", rule.DstPort().AsString());
    db.BindInteger("TRACKING", Ord(rule.Tracking()));
    BindPenalty(db, "TIME", rule.TimePenalty());
    BindPenalty(db, "SIZE", rule.SizePenalty());
    BindPenalty(db, "CONN", rule.ConnPenalty());
    db.BindBoolean("FLOOD_PENALTY_ENABLED", rule.FloodPenalty());
    // A hardware-address match whose kind is mkNoHWAddr stores NULL as its value.
    const bool hw_match = rule.HWAddrMatch().Kind() != TRuleHWAddrMatchKind::mkNoHWAddr;
    db.BindInteger("MATCH_HWADDR_TYPE", Ord(rule.HWAddrMatch().Kind()));
    BindOptionalText(db, "MATCH_HWADDR_VALUE", hw_match, rule.HWAddrMatch().Value().AsString());
    db.BindInteger("MATCH_IPHEAD_TYPE", Ord(rule.IPHeadMatch().Kind()));
    // The IP-header value is NULL when the kind is mkNoIPHead; ReadRuleRow then leaves the rule's
    // value as it was.
    if (rule.IPHeadMatch().Kind() != TRuleIPHeadMatchKind::mkNoIPHead) {
        db.BindInteger("MATCH_IPHEAD_VALUE", rule.IPHeadMatch().Value());
    } else {
        db.BindNull("MATCH_IPHEAD_VALUE");
    }
    db.BindInt64("DPI_MASK", rule.DPIMask());
    db.BindText("USER_PASSWORD", rule.UserPassword());
    db.BindText("USER_EMAIL", rule.UserEmail());
    // All five inverted bits go into the single FLAGS column rather than one column each.
    int32_t flags = 0;
    if (rule.SrcAddr().Inverted()) flags |= kFlagSrcAddrInverted;
    if (rule.DstAddr().Inverted()) flags |= kFlagDstAddrInverted;
    if (rule.SrcPort().Inverted()) flags |= kFlagSrcPortInverted;
    if (rule.DstPort().Inverted()) flags |= kFlagDstPortInverted;
    if (rule.MappingPort().Inverted()) flags |= kFlagMappingPortInverted;
    db.BindInteger("FLAGS", flags);
    db.BindInteger("VALIDITY_TYPE", Ord(rule.ValidityType()));
    // VALIDITY_DATE holds a different kind of value per validity type: NULL for vtAlways, a
    // date-time for vtBefore and vtAfter, and an integer for vtMonthly. ReadRuleRow switches on
    // the same type to read it back.
    switch (rule.ValidityType()) {
        case TRuleValidityType::vtAlways:
            db.BindNull("VALIDITY_DATE");
            break;
        case TRuleValidityType::vtBefore:
        case TRuleValidityType::vtAfter:
            db.BindDateTime("VALIDITY_DATE", rule.ValidityDate());
            break;
        case TRuleValidityType::vtMonthly:
            // The date value is cast to a 32-bit integer here and read back with
            // GetFieldAsInteger.
            db.BindInteger("VALIDITY_DATE", static_cast<int32_t>(rule.ValidityDate()));
            break;
    }
    db.BindInt64("THROTTLE_MASK", rule.WideThrottle().DPIMask());
    db.BindInt64("THROTTLE_REDUCTION", rule.WideThrottle().Reduction());
    db.BindInt64("THROTTLE_DURATION", rule.WideThrottle().Duration());
}

// Fills the rule field by field from the current row. Optional IDs and values whose switch is off
// in the row are not touched, so the rule keeps what it had. A damaged enumeration raises
// EConvertError partway through and leaves the rule half filled.
void ReadRuleRow(TSQLiteDB& db, TCoreRuleItem& rule) {
    rule.SetEnabled(db.GetFieldAsBoolean("ENABLED"));
    rule.SetCombined(db.GetFieldAsBoolean("COMBINED"));
    // Each upper bound is the member named here. A row holding a member declared after it would be
    // rejected.
    rule.SetDirection(ColumnEnum(db, "DIRECTION", TRuleDirection::rdOut));
    rule.SetProtocol(ColumnEnum(db, "PROTOCOL", TRuleProtocol::rpARP));
    rule.SetRateType(ColumnEnum(db, "RATE_TYPE", TRuleRateType::rtQuota));
    rule.RateValue().SetValues(db.GetFieldAsInteger("RATE_IN"), db.GetFieldAsInteger("RATE_OUT"));
    if (rule.RateType() == TRuleRateType::rtQuota) {
        rule.SetQuotaID(static_cast<uint32_t>(db.GetFieldAsInt64("QUOTA_ID")));
    }
    rule.SetScheduled(db.GetFieldAsBoolean("SCHEDULED"));
    if (rule.Scheduled()) {
        rule.SetScheduleID(static_cast<uint32_t>(db.GetFieldAsInt64("SCHEDULE_ID")));
    }
    rule.SetMapped(db.GetFieldAsBoolean("MAPPED"));
    if (rule.Mapped()) {
        rule.SetMappingID(static_cast<uint32_t>(db.GetFieldAsInt64("MAPPING_ID")));
    }
    // FLAGS is read once, before the matchers, so that each matcher can take its inverted bit
    // right after its type and text.
    const int32_t flags = db.GetFieldAsInteger("FLAGS");
    // Each matcher takes its type before its text.
    rule.MappingPort().SetPortType(ColumnEnum(db, "MAPPING_PORT_TYPE", TRulePortType::ptSpecific));
    rule.MappingPort().SetAsString(db.GetFieldAsString("MAPPING_PORT"));
    rule.MappingPort().SetInverted((flags & kFlagMappingPortInverted) != 0);
    rule.SetAdapterID(static_cast<uint32_t>(db.GetFieldAsInt64("ADAPTER_ID")));
    rule.SrcAddr().SetAddrType(ColumnEnum(db, "SRC_ADDR_TYPE", TRuleAddrType::atDomainName));
    rule.SrcAddr().SetAsString(db.GetFieldAsString("SRC_ADDR_VALUE"));
    rule.SrcAddr().SetInverted((flags & kFlagSrcAddrInverted) != 0);
    rule.DstAddr().SetAddrType(ColumnEnum(db, "DST_ADDR_TYPE", TRuleAddrType::atDomainName));
    rule.DstAddr().SetAsString(db.GetFieldAsString("DST_ADDR_VALUE"));
    rule.DstAddr().SetInverted((flags & kFlagDstAddrInverted) != 0);
    rule.SrcPort().SetPortType(ColumnEnum(db, "SRC_PORT_TYPE", TRulePortType::ptSpecific));
    rule.SrcPort().SetAsString(db.GetFieldAsString("SRC_PORT"));
    rule.SrcPort().SetInverted((flags & kFlagSrcPortInverted) != 0);
    rule.DstPort().SetPortType(ColumnEnum(db, "DST_PORT_TYPE", TRulePortType::ptSpecific));
    rule.DstPort().SetAsString(db.GetFieldAsString("DST_PORT"));
    rule.DstPort().SetInverted((flags & kFlagDstPortInverted) != 0);
    rule.SetTracking(ColumnEnum(db, "TRACKING", TRuleTracking::rtDstHWAddr));
    ReadPenalty(db, "TIME", rule.TimePenalty());
    ReadPenalty(db, "SIZE", rule.SizePenalty());
    ReadPenalty(db, "CONN", rule.ConnPenalty());
    rule.SetFloodPenalty(db.GetFieldAsBoolean("FLOOD_PENALTY_ENABLED"));
    rule.HWAddrMatch().SetKind(
        ColumnEnum(db, "MATCH_HWADDR_TYPE", TRuleHWAddrMatchKind::mkEnabled));
    if (rule.HWAddrMatch().Kind() != TRuleHWAddrMatchKind::mkNoHWAddr) {
        THWAddr hw;
        // A value that Parse rejects is replaced by a default-constructed THWAddr, so a partly
        // parsed address is never kept.
        if (!hw.Parse(db.GetFieldAsString("MATCH_HWADDR_VALUE"))) hw = THWAddr();
        rule.HWAddrMatch().SetValue(hw);
    }
    rule.IPHeadMatch().SetKind(
        ColumnEnum(db, "MATCH_IPHEAD_TYPE", TRuleIPHeadMatchKind::mkProtocol));
    if (rule.IPHeadMatch().Kind() != TRuleIPHeadMatchKind::mkNoIPHead) {
        // The column is narrowed to 8 bits.
        rule.IPHeadMatch().SetValue(
            static_cast<uint8_t>(db.GetFieldAsInteger("MATCH_IPHEAD_VALUE")));
    }
    rule.SetDPIMask(static_cast<uint32_t>(db.GetFieldAsInt64("DPI_MASK")));
    rule.SetUserPassword(db.GetFieldAsString("USER_PASSWORD"));
    rule.SetUserEmail(db.GetFieldAsString("USER_EMAIL"));
    // The validity type is set before the switch, so the date is read in the form that the type
    // stored.
    rule.SetValidityType(ColumnEnum(db, "VALIDITY_TYPE", TRuleValidityType::vtMonthly));
    switch (rule.ValidityType()) {
        case TRuleValidityType::vtAlways:
            break;  // not stored; the new rule's default stays
        case TRuleValidityType::vtBefore:
        case TRuleValidityType::vtAfter:
            rule.SetValidityDate(db.GetFieldAsDateTime("VALIDITY_DATE"));
            break;
        case TRuleValidityType::vtMonthly:
            // Mirrors the integer form that BindRuleRow writes for vtMonthly.
            rule.SetValidityDate(db.GetFieldAsInteger("VALIDITY_DATE"));
            break;
    }
    // The throttle values, stored as 64-bit integers, are narrowed to uint32_t.
    rule.WideThrottle().SetDPIMask(static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_MASK")));
    rule.WideThrottle().SetReduction(
        static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_REDUCTION")));
    rule.WideThrottle().SetDuration(static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_DURATION")));
}

}  // namespace qb
