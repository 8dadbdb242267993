#include "core/policy/Rule.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Streaming.h"
#include "core/policy/DNS.h"
#include "core/policy/Groups.h"

namespace qb {

namespace {

// The rule's rate settings with a stream's own rate (under a quota).
TRateParams WithRate(TRateParams params, const TIOValuePair& rate) {
    params.in = rate.In();
    params.out = rate.Out();
    return params;
}

// An enumeration stored as its ordinal; an ordinal past the last member is a
// damaged row.
template <class E>
E ColumnEnum(TSQLiteDB& db, const char* column, E last) {
    const int32_t value = db.GetFieldAsInteger(column);
    if (value < 0 || value > static_cast<int32_t>(last)) {
        throw EConvertError(Format("%d is not a valid value of column %s", value, column));
    }
    return static_cast<E>(value);
}

template <class E>
int32_t Ord(E value) {
    return static_cast<int32_t>(value);
}

// RULE.FLAGS bits.
constexpr int32_t kFlagSrcAddrInverted = 2;
constexpr int32_t kFlagDstAddrInverted = 4;
constexpr int32_t kFlagSrcPortInverted = 8;
constexpr int32_t kFlagDstPortInverted = 16;
constexpr int32_t kFlagMappingPortInverted = 32;

void BindPenalty(TSQLiteDB& db, const std::string& prefix, const TRulePenalty& penalty) {
    db.BindBoolean(prefix + "_PENALTY_ENABLED", penalty.Enabled());
    db.BindInt64(prefix + "_PENALTY_THRESHOLD", penalty.Threshold());
    db.BindInt64(prefix + "_PENALTY_REDUCTION", penalty.Reduction());
}

void ReadPenalty(TSQLiteDB& db, const std::string& prefix, TRulePenalty& penalty) {
    penalty.SetEnabled(db.GetFieldAsBoolean(prefix + "_PENALTY_ENABLED"));
    penalty.SetThreshold(static_cast<uint32_t>(db.GetFieldAsInt64(prefix + "_PENALTY_THRESHOLD")));
    penalty.SetReduction(static_cast<uint32_t>(db.GetFieldAsInt64(prefix + "_PENALTY_REDUCTION")));
}

// Text columns that hold NULL for the "any" state of their type.
void BindOptionalText(TSQLiteDB& db, std::string_view name, bool present, const std::string& text) {
    if (present) {
        db.BindText(name, text);
    } else {
        db.BindNull(name);
    }
}

void BindOptionalID(TSQLiteDB& db, std::string_view name, bool present, uint32_t id) {
    if (present) {
        db.BindInt64(name, id);
    } else {
        db.BindNull(name);
    }
}

bool PortMatches(const TRulePort& port, uint16_t number) {
    if (port.PortType() == TRulePortType::ptAny) return true;
    return port.Ports().Contains(number) != port.Inverted();
}

}  // namespace

// --- TCoreRuleItem --------------------------------------------------------------

TCoreRuleItem::TCoreRuleItem(const TTickSource& ticks) : streams_(*this, ticks) {}

void TCoreRuleItem::SaveToXML(TXMLWriter& writer) const {
    TCommonRuleItem::SaveToXML(writer);
    TXMLPositionGuard guard(writer);
    streams_.SaveToXML(writer, "streams");
}

const TTickSource& TCoreRuleItem::StoppedTicks() {
    static const TManualTickSource ticks;
    return ticks;
}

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
        if (!first && !nested) PauseBetweenTurns();
        TLockableGuard guard(*this);
        nested = LockDepth() > 1;
        const size_t buckets = entries_.bucket_count();
        size_t looked = 0;
        expired.clear();
        for (; bucket < buckets && looked < kPurgeSlice; ++bucket) {
            ++looked;
            for (auto it = entries_.cbegin(bucket); it != entries_.cend(bucket); ++it) {
                ++looked;
                if (now - it->second.LastTouched() >= kTimeToLive) expired.push_back(it->first);
            }
        }
        for (const uint32_t key : expired) entries_.erase(key);
        if (bucket >= buckets) return;
    }
}

// --- TCoreRuleList: construction and hooks ----------------------------------------

TCoreRuleList::TCoreRuleList(TSQLiteDBEx& db, const TTickSource& ticks,
                             TCoreLocalAddrList* local_addrs)
    : TCoreManagedObjectList(db),
      ticks_(ticks),
      local_addrs_(local_addrs),
      cache_(ticks),
      leaf_test_([this](const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) {
          return AddrMatches(addr, ip, hw);
      }) {}

TCoreRuleList::~TCoreRuleList() {
    // The rules go before the cache and the callbacks they might reach.
    Clear();
}

std::unique_ptr<TCoreRuleItem> TCoreRuleList::CreateItem() const {
    return std::make_unique<TCoreRuleItem>(ticks_);
}

std::vector<std::string> TCoreRuleList::GetFieldNames() const {
    std::vector<std::string> fields = TCoreManagedObjectList::GetFieldNames();
    const std::vector<std::string> own = {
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
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
}

void TCoreRuleList::BindParams(const TCoreRuleItem& rule) {
    TCoreManagedObjectList::BindParams(rule);
    TSQLiteDBEx& db = DB();
    db.BindInteger("POS", IndexOf(&rule));
    db.BindBoolean("ENABLED", rule.Enabled());
    db.BindBoolean("COMBINED", rule.Combined());
    db.BindInteger("DIRECTION", Ord(rule.Direction()));
    db.BindInteger("PROTOCOL", Ord(rule.Protocol()));
    db.BindInteger("RATE_TYPE", Ord(rule.RateType()));
    db.BindInteger("RATE_IN", rule.RateValue().In());
    db.BindInteger("RATE_OUT", rule.RateValue().Out());
    BindOptionalID(db, "QUOTA_ID", rule.RateType() == TRuleRateType::rtQuota, rule.QuotaID());
    db.BindBoolean("SCHEDULED", rule.Scheduled());
    BindOptionalID(db, "SCHEDULE_ID", rule.Scheduled(), rule.ScheduleID());
    db.BindBoolean("MAPPED", rule.Mapped());
    BindOptionalID(db, "MAPPING_ID", rule.Mapped(), rule.MappingID());
    db.BindInteger("MAPPING_PORT_TYPE", Ord(rule.MappingPort().PortType()));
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
    const bool hw_match = rule.HWAddrMatch().Kind() != TRuleHWAddrMatchKind::mkNoHWAddr;
    db.BindInteger("MATCH_HWADDR_TYPE", Ord(rule.HWAddrMatch().Kind()));
    BindOptionalText(db, "MATCH_HWADDR_VALUE", hw_match, rule.HWAddrMatch().Value().AsString());
    db.BindInteger("MATCH_IPHEAD_TYPE", Ord(rule.IPHeadMatch().Kind()));
    if (rule.IPHeadMatch().Kind() != TRuleIPHeadMatchKind::mkNoIPHead) {
        db.BindInteger("MATCH_IPHEAD_VALUE", rule.IPHeadMatch().Value());
    } else {
        db.BindNull("MATCH_IPHEAD_VALUE");
    }
    db.BindInt64("DPI_MASK", rule.DPIMask());
    db.BindText("USER_PASSWORD", rule.UserPassword());
    db.BindText("USER_EMAIL", rule.UserEmail());
    int32_t flags = 0;
    if (rule.SrcAddr().Inverted()) flags |= kFlagSrcAddrInverted;
    if (rule.DstAddr().Inverted()) flags |= kFlagDstAddrInverted;
    if (rule.SrcPort().Inverted()) flags |= kFlagSrcPortInverted;
    if (rule.DstPort().Inverted()) flags |= kFlagDstPortInverted;
    if (rule.MappingPort().Inverted()) flags |= kFlagMappingPortInverted;
    db.BindInteger("FLAGS", flags);
    db.BindInteger("VALIDITY_TYPE", Ord(rule.ValidityType()));
    switch (rule.ValidityType()) {
        case TRuleValidityType::vtAlways:
            db.BindNull("VALIDITY_DATE");
            break;
        case TRuleValidityType::vtBefore:
        case TRuleValidityType::vtAfter:
            db.BindDateTime("VALIDITY_DATE", rule.ValidityDate());
            break;
        case TRuleValidityType::vtMonthly:
            db.BindInteger("VALIDITY_DATE", static_cast<int32_t>(rule.ValidityDate()));
            break;
    }
    db.BindInt64("THROTTLE_MASK", rule.WideThrottle().DPIMask());
    db.BindInt64("THROTTLE_REDUCTION", rule.WideThrottle().Reduction());
    db.BindInt64("THROTTLE_DURATION", rule.WideThrottle().Duration());
}

std::unique_ptr<TCoreRuleItem> TCoreRuleList::CreateItemFromRow() {
    std::unique_ptr<TCoreRuleItem> rule = TCoreManagedObjectList::CreateItemFromRow();
    TSQLiteDBEx& db = DB();
    rule->SetEnabled(db.GetFieldAsBoolean("ENABLED"));
    rule->SetCombined(db.GetFieldAsBoolean("COMBINED"));
    rule->SetDirection(ColumnEnum(db, "DIRECTION", TRuleDirection::rdOut));
    rule->SetProtocol(ColumnEnum(db, "PROTOCOL", TRuleProtocol::rpARP));
    rule->SetRateType(ColumnEnum(db, "RATE_TYPE", TRuleRateType::rtQuota));
    rule->RateValue().SetValues(db.GetFieldAsInteger("RATE_IN"), db.GetFieldAsInteger("RATE_OUT"));
    if (rule->RateType() == TRuleRateType::rtQuota) {
        rule->SetQuotaID(static_cast<uint32_t>(db.GetFieldAsInt64("QUOTA_ID")));
    }
    rule->SetScheduled(db.GetFieldAsBoolean("SCHEDULED"));
    if (rule->Scheduled()) {
        rule->SetScheduleID(static_cast<uint32_t>(db.GetFieldAsInt64("SCHEDULE_ID")));
    }
    rule->SetMapped(db.GetFieldAsBoolean("MAPPED"));
    if (rule->Mapped()) {
        rule->SetMappingID(static_cast<uint32_t>(db.GetFieldAsInt64("MAPPING_ID")));
    }
    const int32_t flags = db.GetFieldAsInteger("FLAGS");
    // Each matcher takes its type before its text.
    rule->MappingPort().SetPortType(ColumnEnum(db, "MAPPING_PORT_TYPE", TRulePortType::ptSpecific));
    rule->MappingPort().SetAsString(db.GetFieldAsString("MAPPING_PORT"));
    rule->MappingPort().SetInverted((flags & kFlagMappingPortInverted) != 0);
    rule->SetAdapterID(static_cast<uint32_t>(db.GetFieldAsInt64("ADAPTER_ID")));
    rule->SrcAddr().SetAddrType(ColumnEnum(db, "SRC_ADDR_TYPE", TRuleAddrType::atDomainName));
    rule->SrcAddr().SetAsString(db.GetFieldAsString("SRC_ADDR_VALUE"));
    rule->SrcAddr().SetInverted((flags & kFlagSrcAddrInverted) != 0);
    rule->DstAddr().SetAddrType(ColumnEnum(db, "DST_ADDR_TYPE", TRuleAddrType::atDomainName));
    rule->DstAddr().SetAsString(db.GetFieldAsString("DST_ADDR_VALUE"));
    rule->DstAddr().SetInverted((flags & kFlagDstAddrInverted) != 0);
    rule->SrcPort().SetPortType(ColumnEnum(db, "SRC_PORT_TYPE", TRulePortType::ptSpecific));
    rule->SrcPort().SetAsString(db.GetFieldAsString("SRC_PORT"));
    rule->SrcPort().SetInverted((flags & kFlagSrcPortInverted) != 0);
    rule->DstPort().SetPortType(ColumnEnum(db, "DST_PORT_TYPE", TRulePortType::ptSpecific));
    rule->DstPort().SetAsString(db.GetFieldAsString("DST_PORT"));
    rule->DstPort().SetInverted((flags & kFlagDstPortInverted) != 0);
    rule->SetTracking(ColumnEnum(db, "TRACKING", TRuleTracking::rtDstHWAddr));
    ReadPenalty(db, "TIME", rule->TimePenalty());
    ReadPenalty(db, "SIZE", rule->SizePenalty());
    ReadPenalty(db, "CONN", rule->ConnPenalty());
    rule->SetFloodPenalty(db.GetFieldAsBoolean("FLOOD_PENALTY_ENABLED"));
    rule->HWAddrMatch().SetKind(
        ColumnEnum(db, "MATCH_HWADDR_TYPE", TRuleHWAddrMatchKind::mkEnabled));
    if (rule->HWAddrMatch().Kind() != TRuleHWAddrMatchKind::mkNoHWAddr) {
        THWAddr hw;
        if (!hw.Parse(db.GetFieldAsString("MATCH_HWADDR_VALUE"))) hw = THWAddr();
        rule->HWAddrMatch().SetValue(hw);
    }
    rule->IPHeadMatch().SetKind(
        ColumnEnum(db, "MATCH_IPHEAD_TYPE", TRuleIPHeadMatchKind::mkProtocol));
    if (rule->IPHeadMatch().Kind() != TRuleIPHeadMatchKind::mkNoIPHead) {
        rule->IPHeadMatch().SetValue(
            static_cast<uint8_t>(db.GetFieldAsInteger("MATCH_IPHEAD_VALUE")));
    }
    rule->SetDPIMask(static_cast<uint32_t>(db.GetFieldAsInt64("DPI_MASK")));
    rule->SetUserPassword(db.GetFieldAsString("USER_PASSWORD"));
    rule->SetUserEmail(db.GetFieldAsString("USER_EMAIL"));
    rule->SetValidityType(ColumnEnum(db, "VALIDITY_TYPE", TRuleValidityType::vtMonthly));
    switch (rule->ValidityType()) {
        case TRuleValidityType::vtAlways:
            break;  // not stored; the new rule's default stays
        case TRuleValidityType::vtBefore:
        case TRuleValidityType::vtAfter:
            rule->SetValidityDate(db.GetFieldAsDateTime("VALIDITY_DATE"));
            break;
        case TRuleValidityType::vtMonthly:
            rule->SetValidityDate(db.GetFieldAsInteger("VALIDITY_DATE"));
            break;
    }
    rule->WideThrottle().SetDPIMask(static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_MASK")));
    rule->WideThrottle().SetReduction(
        static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_REDUCTION")));
    rule->WideThrottle().SetDuration(
        static_cast<uint32_t>(db.GetFieldAsInt64("THROTTLE_DURATION")));
    return rule;
}

void TCoreRuleList::ItemChanged(TCoreRuleItem* rule, TItemChangeKind kind) {
    RecountStreams();
    switch (kind) {
        case TItemChangeKind::icAdded:
            rule->Streams().SetTicks(ticks_);
            for (TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                AdoptStream(*rule, *stream);
            }
            break;
        case TItemChangeKind::icRemoved:
        case TItemChangeKind::icExtracted:
            DrainStreams(*rule);
            for (TCoreRuleStreamItem* stream : rule->Streams().Values()) wheel_.Release(*stream);
            rule->ActiveStreams().Clear();
            break;
        case TItemChangeKind::icMoved:
            FindKeyBlindIndex();
            break;
        case TItemChangeKind::icEdited:
            // Streams of a rule with its own rate follow the rule's rate.
            if (rule->RateType() == TRuleRateType::rtValue) {
                for (TCoreRuleStreamItem* stream : rule->Streams().Values()) stream->SetRule(rule);
            }
            // A new rate may leave full buckets short or above their cap, and
            // frames queued on a stream that is now Blocked must go: the next
            // tick and round look at every stream once.
            for (TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                rule->ActiveStreams().PushBack(*stream);
            }
            break;
        default:
            break;
    }
}

void TCoreRuleList::WriteNotifications(const ItemList& saved) {
    TSQLiteDBEx& db = DB();
    {
        managed_list::TQueryGuard query(db);
        db.OpenQuery("DELETE FROM RULE_NOTIFICATION WHERE RULE_ID = :RULE_ID");
        for (const TCoreRuleItem* rule : saved) {
            db.BindInt64("RULE_ID", rule->ID());
            db.Exec();
        }
    }
    managed_list::TQueryGuard query(db);
    db.OpenQuery(
        "INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (:RULE_ID, "
        ":NOTIFICATION_ID)");
    for (const TCoreRuleItem* rule : saved) {
        for (uint32_t id : rule->Notifications().Ids()) {
            db.BindInt64("RULE_ID", rule->ID());
            db.BindInt64("NOTIFICATION_ID", id);
            db.Exec();
        }
    }
}

void TCoreRuleList::AfterInsert(const ItemList& saved) {
    WriteNotifications(saved);
    Changed();
}

void TCoreRuleList::AfterUpdate(const ItemList& saved) {
    WriteNotifications(saved);
    Changed();
}

void TCoreRuleList::AfterLoad() {
    LoadStreams();
    TSQLiteDBEx& db = DB();
    std::vector<std::pair<uint32_t, uint32_t>> links;
    {
        TSQLiteLockGuard db_lock(db);
        managed_list::TQueryGuard query(db);
        db.OpenQuery("SELECT * FROM RULE_NOTIFICATION");
        while (db.Next()) {
            links.emplace_back(static_cast<uint32_t>(db.GetFieldAsInt64("RULE_ID")),
                               static_cast<uint32_t>(db.GetFieldAsInt64("NOTIFICATION_ID")));
        }
    }
    for (const auto& [rule_id, notification_id] : links) {
        ItemByID(rule_id)->Notifications().Ids().Add(notification_id);
    }
    Changed();
}

std::vector<TCoreRuleList::TStreamRowRead> TCoreRuleList::ReadStreamRows(TSQLiteDBEx& db) {
    std::vector<TStreamRowRead> rows;
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("SELECT * FROM STREAM");
    while (db.Next()) {
        rows.push_back({managed_list::RowIDToItemID(db.GetFieldAsInt64("ID")),
                        static_cast<uint32_t>(db.GetFieldAsInt64("RULE_ID")),
                        db.GetFieldAsInteger("ADDR_TYPE"), db.GetFieldAsString("ADDR_VALUE")});
    }
    return rows;
}

std::vector<TCoreRuleStreamItem*> TCoreRuleList::MakeStreams(
    const std::vector<TStreamRowRead>& rows,
    const std::function<TCoreRuleItem*(uint32_t)>& rule_of) {
    std::vector<TCoreRuleStreamItem*> made;
    made.reserve(rows.size());
    for (const TStreamRowRead& row : rows) {
        // A row left behind by a rule deleted without the cascade (a
        // connection without foreign keys) belongs to no rule: skipped.
        TCoreRuleItem* rule = rule_of(row.rule_id);
        if (rule == nullptr) continue;
        if (row.addr_type < 0 || row.addr_type > Ord(TCommonRuleStreamAddrType::atHWAddr)) {
            LogError(Format("Stream %u has an unknown address type %d and was skipped", row.id,
                            row.addr_type));
            continue;
        }
        auto stream = std::make_unique<TCoreRuleStreamItem>(ticks_);
        stream->SetID(row.id);
        stream->SetAddrType(static_cast<TCommonRuleStreamAddrType>(row.addr_type));
        stream->SetAddrData(row.addr_value);
        // A malformed address is never read as another one (0.0.0.0).
        bool malformed = false;
        if (stream->AddrType() == TCommonRuleStreamAddrType::atIPAddr) {
            try {
                TIPAddr::Parse(row.addr_value);
            } catch (const EConvertError&) {
                malformed = true;
            }
        }
        if (malformed) {
            LogError(Format("Stream %u has the malformed address \"%s\" and was skipped", row.id,
                            row.addr_value.c_str()));
            continue;
        }
        stream->SetRule(rule);
        const uint32_t key = stream->Hash();
        if (rule->Streams().Contains(key)) {
            LogError(Format("Stream %u of rule \"%s\" duplicates the address %s and was skipped",
                            row.id, rule->Name().c_str(), row.addr_value.c_str()));
            continue;
        }
        made.push_back(stream.get());
        rule->Streams().Add(key, std::move(stream));
    }

    TSQLiteDBEx& db = DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery(
        "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES, MIN(DAY) AS "
        "DAY_SINCE, MAX(DAY) AS LAST_ACTIVE FROM DAY_USAGE WHERE STREAM_ID = :STREAM_ID");
    for (TCoreRuleStreamItem* stream : made) {
        db.BindInt64("STREAM_ID", stream->ID());
        if (db.Next() && !db.GetFieldIsNull("DAY_SINCE")) {
            stream->SetRecvBytes(static_cast<uint64_t>(db.GetFieldAsInt64("RECV_BYTES")));
            stream->SetSendBytes(static_cast<uint64_t>(db.GetFieldAsInt64("SEND_BYTES")));
            stream->SetSinceDate(db.GetFieldAsDate("DAY_SINCE"));
            stream->SetLastActive(db.GetFieldAsDate("LAST_ACTIVE"));
        }
        db.Reset();
    }
    return made;
}

void TCoreRuleList::LoadStreams() {
    const std::vector<TStreamRowRead> rows = ReadStreamRows(DB());
    for (const auto& rule : *this) {
        DrainStreams(*rule);
        rule->Streams().Clear();
    }
    RecountStreams();
    const std::vector<TCoreRuleStreamItem*> made =
        MakeStreams(rows, [this](uint32_t id) { return FindByID(id); });
    for (TCoreRuleStreamItem* stream : made) AdoptStream(*stream->Rule(), *stream);
}

// --- reload ---------------------------------------------------------------------

namespace {

// Published rule properties that neither matching nor shaping reads.
bool Cosmetic(const std::string& name) {
    return name == "ID" || name == "Name" || name == "UserPassword" || name == "UserEmail" ||
           name == "Notifications";
}

bool SameProperties(const TRemotable& a, const TRemotable& b,
                    const std::function<bool(const std::string&)>& skipped) {
    // Read only; the table's accessors to nested objects take them mutable.
    auto& ma = const_cast<TRemotable&>(a);
    auto& mb = const_cast<TRemotable&>(b);
    for (const TPropertyInfo& entry : a.Properties().Entries()) {
        if (skipped && skipped(entry.name)) continue;
        switch (entry.kind) {
            case TPropertyKind::pkObject:
                if (!SameProperties(entry.object(ma), entry.object(mb), {})) return false;
                break;
            case TPropertyKind::pkList: {
                std::string text_a;
                std::string text_b;
                TXMLWriter writer_a(text_a);
                entry.list(ma).SaveToXML(writer_a, "items");
                writer_a.Flush();
                TXMLWriter writer_b(text_b);
                entry.list(mb).SaveToXML(writer_b, "items");
                writer_b.Flush();
                if (text_a != text_b) return false;
                break;
            }
            default:
                if (entry.get(a) != entry.get(b)) return false;
                break;
        }
    }
    return true;
}

// Whether a rule of the list and the stored rule of its ID match and shape
// alike. A scheduled rule's Enabled is the schedule's (applied after a
// reload), and a date that is not stored (validity "always") is a default
// of the day the rule was read on.
bool SameRule(const TCoreRuleItem& live, const TCoreRuleItem& stored) {
    const bool scheduled = live.Scheduled() && stored.Scheduled();
    const bool always = live.ValidityType() == TRuleValidityType::vtAlways &&
                        stored.ValidityType() == TRuleValidityType::vtAlways;
    return SameProperties(live, stored, [&](const std::string& name) {
        return Cosmetic(name) || (scheduled && name == "Enabled") ||
               (always && name == "ValidityDate");
    });
}

// Takes a stream out of its list without freeing it.
std::unique_ptr<TCoreRuleStreamItem> TakeStream(TCoreRuleStreamList& streams, uint32_t key) {
    TCoreRuleStreamItem* stream = streams.ItemByKey(key);
    streams.SetOwnsObjects(false);
    streams.Remove(key);
    streams.SetOwnsObjects(true);
    return std::unique_ptr<TCoreRuleStreamItem>(stream);
}

}  // namespace

std::vector<std::unique_ptr<TCoreRuleItem>> TCoreRuleList::ReadRules() {
    const std::string sql = SelectSQL();
    TSQLiteDBEx& db = DB();
    std::vector<std::unique_ptr<TCoreRuleItem>> rules;
    std::vector<std::pair<uint32_t, uint32_t>> links;
    std::vector<TStreamRowRead> rows;
    {
        TSQLiteLockGuard db_lock(db);
        // The tables as of one moment.
        managed_list::TJoinedTransaction transaction(db);
        {
            managed_list::TQueryGuard query(db);
            db.OpenQuery(sql);
            while (db.Next()) rules.push_back(CreateItemFromRow());
        }
        {
            managed_list::TQueryGuard query(db);
            db.OpenQuery("SELECT * FROM RULE_NOTIFICATION");
            while (db.Next()) {
                links.emplace_back(static_cast<uint32_t>(db.GetFieldAsInt64("RULE_ID")),
                                   static_cast<uint32_t>(db.GetFieldAsInt64("NOTIFICATION_ID")));
            }
        }
        rows = ReadStreamRows(db);
        transaction.Commit();
    }
    std::unordered_map<uint32_t, TCoreRuleItem*> by_id;
    for (const auto& rule : rules) by_id.emplace(rule->ID(), rule.get());
    const auto rule_of = [&](uint32_t id) -> TCoreRuleItem* {
        const auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    };
    for (const auto& [rule_id, notification_id] : links) {
        if (TCoreRuleItem* rule = rule_of(rule_id))
            rule->Notifications().Ids().Add(notification_id);
    }
    MakeStreams(rows, rule_of);
    return rules;
}

void TCoreRuleList::Reload() {
    std::vector<std::unique_ptr<TCoreRuleItem>> loaded = ReadRules();
    // Named apart from the timer job that reloads, in the lock report.
    const TLockHoldContext context("TCoreRuleList::Reload");
    TLockableGuard guard(*this);
    ApplyReload(std::move(loaded));
}

void TCoreRuleList::ApplyReload(std::vector<std::unique_ptr<TCoreRuleItem>> loaded) {
    // Which of the list's rules stay, for each stored rule in its order.
    std::vector<TCoreRuleItem*> kept(loaded.size(), nullptr);
    std::unordered_map<const TCoreRuleItem*, size_t> staying;
    for (size_t i = 0; i < loaded.size(); ++i) {
        TCoreRuleItem* live = FindByID(loaded[i]->ID());
        if (live == nullptr) continue;
        if (SameRule(*live, *loaded[i])) {
            kept[i] = live;
            staying.emplace(live, i);
        } else {
            CarryCounters(*live, *loaded[i]);
        }
    }
    for (int j = Count() - 1; j >= 0; --j) {
        if (!staying.contains(Items(j))) Delete(j);
    }
    // The kept rules are in their former relative order after the place
    // filled so far, so each is found by a short scan.
    for (size_t i = 0; i < loaded.size(); ++i) {
        const int position = static_cast<int>(i);
        if (kept[i] == nullptr) {
            Insert(position, std::move(loaded[i]));
            continue;
        }
        const int at = IndexOf(kept[i]);
        if (at != position) TManagedList<TCoreRuleItem>::Move(at, position);
        KeepRule(*kept[i], *loaded[i]);
    }
    RecountStreams();
    Changed();
}

void TCoreRuleList::KeepRule(TCoreRuleItem& kept, TCoreRuleItem& stored) {
    kept.SetName(stored.Name());
    kept.SetUserPassword(stored.UserPassword());
    kept.SetUserEmail(stored.UserEmail());
    kept.Notifications().Ids() = stored.Notifications().Ids();

    // The streams follow the rows: one whose row went is freed, and one whose
    // address has another row now is replaced by the stored stream. A stream
    // without a row yet (ID 0) stays and takes its row's ID once there is one.
    TCoreRuleStreamList& live = kept.Streams();
    TCoreRuleStreamList& rows = stored.Streams();
    std::vector<uint32_t> gone;
    for (TCoreRuleStreamItem* stream : live.Values()) {
        const uint32_t key = stream->Hash();
        TCoreRuleStreamItem* row = rows.ItemByKey(key);
        if (row == nullptr) {
            if (stream->ID() != 0) gone.push_back(key);
        } else if (stream->ID() == 0 || stream->ID() == row->ID()) {
            stream->SetID(row->ID());
            rows.Remove(key);
        } else {
            gone.push_back(key);
        }
    }
    for (uint32_t key : gone) {
        DrainStream(*live.ItemByKey(key));
        live.Remove(key);
    }
    while (rows.Count() > 0) {
        const uint32_t key = rows.Keys().back();
        std::unique_ptr<TCoreRuleStreamItem> stream = TakeStream(rows, key);
        stream->SetRule(&kept);
        TCoreRuleStreamItem* added = stream.get();
        live.Add(key, std::move(stream));
        AdoptStream(kept, *added);
    }
}

void TCoreRuleList::CarryCounters(TCoreRuleItem& former, TCoreRuleItem& stored) const {
    for (TCoreRuleStreamItem* from : former.Streams().Values()) {
        const uint32_t key = from->Hash();
        TCoreRuleStreamItem* to = stored.Streams().ItemByKey(key);
        if (to == nullptr) {
            // A stream whose row went has nothing left to book to; one that
            // has no row yet gets one as a new stream would.
            if (from->ID() != 0) continue;
            auto made = std::make_unique<TCoreRuleStreamItem>(ticks_);
            made->SetAddrType(from->AddrType());
            made->SetAddrData(from->AddrData());
            made->SetRule(&stored);
            to = made.get();
            stored.Streams().Add(key, std::move(made));
        } else if (from->ID() != 0 && from->ID() != to->ID()) {
            continue;  // the address has another row now
        }
        to->SetRecvBytes(from->RecvBytes());
        to->SetSendBytes(from->SendBytes());
        to->SetSinceDate(from->SinceDate());
        to->SetLastActive(from->LastActive());
        to->ReturnPending(from->PendingRecv(), from->PendingSend());
        from->ClearPending();
    }
}

void TCoreRuleList::FindKeyBlindIndex() {
    key_blind_index_ = Count();
    for (int i = 0; i < Count(); ++i) {
        const TRuleIPHeadMatchKind kind = Items(i)->IPHeadMatch().Kind();
        if (kind == TRuleIPHeadMatchKind::mkDiffServ || kind == TRuleIPHeadMatchKind::mkHopLimit) {
            key_blind_index_ = i;
            return;
        }
    }
}

void TCoreRuleList::Changed() {
    ClearCache();
    FindKeyBlindIndex();
    has_domain_rules_ = false;
    for (const auto& rule : *this) {
        if (rule->SrcAddr().AddrType() == TRuleAddrType::atDomainName ||
            rule->DstAddr().AddrType() == TRuleAddrType::atDomainName) {
            has_domain_rules_ = true;
            break;
        }
    }
    if (dns_ != nullptr) dns_->SetWantedByRules(has_domain_rules_);
    if (++generation_ == 0) ++generation_;
    hand_back_generation_ = generation_;
    auto moving = [](const TRuleAddr& addr) {
        return addr.AddrType() == TRuleAddrType::atLocalHost ||
               addr.AddrType() == TRuleAddrType::atSingleHW ||
               addr.AddrType() == TRuleAddrType::atGroup ||
               addr.AddrType() == TRuleAddrType::atDomainName;
    };
    for (const auto& rule : *this) {
        if (rule->DPIMask() != 0 || rule->WideThrottle().DPIMask() != 0 || rule->Scheduled() ||
            rule->ValidityType() != TRuleValidityType::vtAlways || rule->Mapped() ||
            rule->HWAddrMatch().Kind() != TRuleHWAddrMatchKind::mkNoHWAddr ||
            moving(rule->SrcAddr()) || moving(rule->DstAddr())) {
            hand_back_generation_ = 0;
            break;
        }
    }
    if (key_blind_index_ < Count()) hand_back_generation_ = 0;
    if (hand_back_hook_) hand_back_hook_(hand_back_generation_);
}

// Every path that frees streams drains them first, so the free count is kept
// here; the stream limits' log entries may come again once streams went.
void TCoreRuleList::DrainStream(TCoreRuleStreamItem& stream) {
    ++stream_frees_;
    RecountStreams();
    rules_at_limit_.clear();
    total_limit_logged_ = false;
    TStreamRateState& state = stream.RateState();
    if (stream.Rule() != nullptr) {
        stream.Rule()->CountDrop(TRuleDropKind::dkDiscarded,
                                 state.recv_queue.Count() + state.send_queue.Count());
    }
    if (queued_frame_sink_) state.DrainQueues(queued_frame_sink_);
}

void TCoreRuleList::DrainStreams(TCoreRuleItem& rule) {
    ++stream_frees_;
    RecountStreams();
    rules_at_limit_.clear();
    total_limit_logged_ = false;
    for (TCoreRuleStreamItem* stream : rule.Streams().Values()) DrainStream(*stream);
}

void TCoreRuleList::AdoptStream(TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
    wheel_.Adopt(stream);
    rule.ActiveStreams().PushBack(stream);
}

void TCoreRuleList::LogError(const std::string& message) const {
    if (error_log_) error_log_(message);
}

// --- commands -------------------------------------------------------------------------

TCoreRuleItem* TCoreRuleList::AddRule(std::unique_ptr<TCoreRuleItem> rule) {
    return AddItem(std::move(rule));
}

TCoreRuleItem* TCoreRuleList::InsertRuleAt(std::unique_ptr<TCoreRuleItem> rule,
                                           uint32_t before_id) {
    TSQLiteDBEx& db = DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TJoinedTransaction transaction(db);
    TCoreRuleItem* added = AddItem(std::move(rule));
    try {
        MoveRule(added->ID(), before_id);
        transaction.Commit();
    } catch (...) {
        // The row goes with the transaction; MoveRule put the rule back last.
        DeleteByID(added->ID());
        throw;
    }
    return added;
}

void TCoreRuleList::MoveRule(uint32_t from_id, uint32_t to_id) {
    const int from = IndexByID(from_id);
    const int to = IndexByID(to_id);
    Move(from, to);
    try {
        TSQLiteDBEx& db = DB();
        TSQLiteLockGuard db_lock(db);
        managed_list::TJoinedTransaction transaction(db);
        WritePositions();
        transaction.Commit();
    } catch (...) {
        Move(to, from);
        throw;
    }
}

void TCoreRuleList::DeleteRule(uint32_t id) {
    const TCoreRuleItem* rule = ItemByID(id);
    TSQLiteDBEx& db = DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TJoinedTransaction transaction(db);
    // The positions first: a failure there leaves the rule in the list.
    WritePositions(rule);
    DeleteByID(id);
    transaction.Commit();
}

void TCoreRuleList::WritePositions(const TCoreRuleItem* skipped) {
    TSQLiteDBEx& db = DB();
    managed_list::TQueryGuard query(db);
    db.OpenQuery("UPDATE RULE SET POS = ? WHERE ID = ?");
    int position = 0;
    for (const auto& rule : *this) {
        if (rule.get() == skipped) continue;
        db.BindInteger(1, position++);
        db.BindInt64(2, rule->ID());
        db.Exec();
    }
}

void TCoreRuleList::EnableAllRules(bool value) {
    ItemList rules;
    std::vector<bool> former;
    for (const auto& rule : *this) {
        rules.push_back(rule.get());
        former.push_back(rule->Enabled());
        rule->SetEnabled(value);
    }
    try {
        UpdateItems(rules);
    } catch (...) {
        for (size_t i = 0; i < rules.size(); ++i) rules[i]->SetEnabled(former[i]);
        throw;
    }
}

uint32_t TCoreRuleList::DPIGroupsInUse() const {
    uint32_t mask = 0;
    for (const auto& rule : *this) {
        if (rule->Enabled()) mask |= rule->DPIMask() | rule->WideThrottle().DPIMask();
    }
    return mask;
}

void TCoreRuleList::ClearCache() {
    TLockableGuard guard(cache_);
    cache_.Clear();
}

namespace {

// A purge looks at this many connections of a table in one step of a turn;
// a table looks at most kConnsPerSlice of them in one turn.
constexpr size_t kConnsPerStep = 16;
constexpr size_t kConnsPerSlice = 4096;

}  // namespace

void TCoreRuleList::PurgeConnections() {
    const uint32_t now = ticks_.Ticks();
    TCoreRuleConnTrackCache::TExpired expired;
    // The table the previous slice stopped in, and where.
    const TCoreRuleConnTrackCache* table = nullptr;
    TCoreRuleConnTrackCache::TPurgeCursor cursor;
    // The steps run inside StreamsInTurns, which holds the list lock around
    // them; the stream's table has its lock too.
    StreamsInTurns([] {},
                   [&](TCoreRuleItem&, TCoreRuleStreamItem& stream) NO_THREAD_SAFETY_ANALYSIS {
                       TCoreRuleConnTrackCache& connections = stream.Connections();
                       if (&connections != table) {
                           table = &connections;
                           cursor = {};
                       }
                       TLockableGuard guard(connections);
                       const size_t looked =
                           connections.ExtractExpired(now, cursor, kConnsPerSlice, expired);
                       return TStreamTurnStep{1 + looked / kConnsPerStep, !cursor.done};
                   });
    // Freed here, without the list lock (unless the caller holds it).
    expired.clear();
}

// --- matching --------------------------------------------------------------------------

bool TCoreRuleList::IsLocalAddr(const TIPAddr& ip) const {
    if (local_addrs_ == nullptr) return false;
    TLockableGuard guard(*local_addrs_);
    return std::find(local_addrs_->begin(), local_addrs_->end(), ip) != local_addrs_->end();
}

bool TCoreRuleList::AddrMatches(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) const {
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
            hit = groups_->GroupMatch(addr.GroupID(), ip, hw, ticks_.Ticks(), leaf_test_);
            break;
        case TRuleAddrType::atDomainName:
            // Without a name cache (tests of the list alone) nothing matches.
            if (dns_ == nullptr) return false;
            hit = dns_->DomainMatch(addr.DomainName(), ip);
            break;
    }
    return hit != addr.Inverted();
}

bool TCoreRuleList::MatchRule(TCoreRuleItem& rule, const TFrameInfo& frame,
                              std::span<const uint8_t> buffer, TCoreRuleStreamItem*& stream) {
    stream = nullptr;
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

    if (frame.HasIP()) {
        const bool forward =
            AddrMatches(rule.SrcAddr(), frame.src_ip_addr, frame.src_hw_addr) &&
            AddrMatches(rule.DstAddr(), frame.dst_ip_addr, frame.dst_hw_addr) &&
            (!frame.HasPorts() || (PortMatches(rule.SrcPort(), frame.src_port_num) &&
                                   PortMatches(rule.DstPort(), frame.dst_port_num)));
        if (!forward) {
            if (rule.Direction() != TRuleDirection::rdAny) return false;
            const bool reverse =
                AddrMatches(rule.SrcAddr(), frame.dst_ip_addr, frame.dst_hw_addr) &&
                AddrMatches(rule.DstAddr(), frame.src_ip_addr, frame.src_hw_addr) &&
                (!frame.HasPorts() || (PortMatches(rule.SrcPort(), frame.dst_port_num) &&
                                       PortMatches(rule.DstPort(), frame.src_port_num)));
            if (!reverse) return false;
        }
    }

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
            if (!dpi.final) dpi_pending_ = true;
            return false;
        }
    }

    stream = StreamForFrame(rule, frame);
    const TRuleRateValue& effective =
        rule.RateType() == TRuleRateType::rtQuota ? stream->RateValue() : rule.RateValue();
    return !effective.IsSuspended();
}

TDPIGroups TCoreRuleList::FrameDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer) {
    if (!frame_dpi_known_) {
        frame_dpi_ = dpi_detect_ ? dpi_detect_(frame, buffer) : TDPIGroups{};
        frame_dpi_known_ = true;
    }
    return frame_dpi_;
}

int TCoreRuleList::FindRule(const TFrameInfo& frame, std::span<const uint8_t> buffer,
                            TCoreRuleStreamItem*& stream) {
    stream = nullptr;
    frame_dpi_known_ = false;
    const int count = Count();
    const bool use_cache = count >= kCacheMinRules;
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
        if (cached_index >= 0 && cached_index < count && cached_index <= key_blind_index_) {
            TCoreRuleItem* rule = Items(cached_index);
            if (rule->ID() == cached_id && MatchRule(*rule, frame, buffer, stream)) {
                TLockableGuard guard(cache_);
                if (TCoreRuleCacheItem* entry = cache_.Item(key)) cache_.Touch(*entry);
                return cached_index;
            }
        }
    }
    dpi_pending_ = false;
    for (int i = 0; i < count; ++i) {
        TCoreRuleItem* rule = Items(i);
        if (!MatchRule(*rule, frame, buffer, stream)) continue;
        // A flow stays uncached while an earlier rule's DPI answer may still
        // change: once detection finishes, that rule may take the flow. Past
        // the first rule the key cannot decide, a hint would not be used.
        if (use_cache && !dpi_pending_ && i <= key_blind_index_) {
            TLockableGuard guard(cache_);
            cache_.Put(key, rule->ID(), i);
        }
        return i;
    }
    stream = nullptr;
    return -1;
}

// --- rate limiting ---------------------------------------------------------------------------

TRateParams TCoreRuleList::RateParamsFor(const TCoreRuleItem& rule,
                                         const TCoreRuleStreamItem& stream) {
    return MakeRateParams(
        rule, rule.RateType() == TRuleRateType::rtQuota ? stream.RateValue() : rule.RateValue());
}

// A stream stays on its rule's chain for this many quiet ticks, so that one
// taking tokens every tick is not taken off and put back every time.
constexpr uint16_t kQuietTicks = 100;

void TCoreRuleList::TokenTick(uint32_t period_ms, TDateTime today) {
    for (const auto& rule : *this) {
        TStreamChain& active = rule->ActiveStreams();
        if (active.IsEmpty()) continue;
        const TRateParams params = MakeRateParams(*rule, rule->RateValue());
        const bool quota = rule->RateType() == TRuleRateType::rtQuota;
        for (size_t i = 0; i < active.Count();) {
            TCoreRuleStreamItem* stream = active.At(i);
            const TRateParams rate = quota ? WithRate(params, stream->RateValue()) : params;
            TStreamRateState& state = stream->RateState();
            // A bucket short before the refill was charged since the last tick.
            const bool busy = NeedsTicks(rate, state);
            RefillBuckets(rate, state, period_ms);
            if (busy || NeedsTicks(rate, state)) {
                state.quiet_ticks = 0;
            } else if (++state.quiet_ticks >= kQuietTicks) {
                state.quiet_ticks = 0;
                active.Remove(*stream);
                continue;
            }
            ++i;
        }
    }
    wheel_.Tick(period_ms, today);
}

size_t TCoreRuleList::DequeueRound(const TShapingSettings& settings, uint64_t wake_up,
                                   const std::function<void(TQueuedFrame&&)>& forward) {
    std::vector<const TStreamRateState*> holding;
    const size_t released = ReleaseQueued(settings, wake_up, forward, holding);
    uint64_t held = 0;
    for (const TStreamRateState* state : holding) {
        held += state->recv_queue.Count() + state->send_queue.Count();
    }
    held_after_round_ = held;
    queued_since_round_ = 0;
    return released;
}

// Every stream with queued frames is active: it joined when it queued, and
// the tick keeps it while it holds frames.
size_t TCoreRuleList::ReleaseQueued(const TShapingSettings& settings, uint64_t wake_up,
                                    const std::function<void(TQueuedFrame&&)>& forward,
                                    std::vector<const TStreamRateState*>& holding) {
    // The visitor runs inside this call, with the list lock the caller holds.
    return qb::DequeueRound(settings, wake_up, [&](const auto& visit) NO_THREAD_SAFETY_ANALYSIS {
        for (const auto& rule : *this) {
            const TStreamChain& active = rule->ActiveStreams();
            if (active.IsEmpty()) continue;
            const TRateParams params = MakeRateParams(*rule, rule->RateValue());
            const bool quota = rule->RateType() == TRuleRateType::rtQuota;
            for (size_t i = 0; i < active.Count(); ++i) {
                TCoreRuleStreamItem* stream = active.At(i);
                TStreamRateState& state = stream->RateState();
                if (state.recv_queue.IsEmpty() && state.send_queue.IsEmpty()) continue;
                holding.push_back(&state);
                const TRateParams rate = quota ? WithRate(params, stream->RateValue()) : params;
                // Nothing refills or releases a Blocked or Suspended stream:
                // what it holds is dropped, or the packets would be held for
                // good.
                if (rate.IsBlocked() || rate.IsSuspended()) {
                    DrainStream(*stream);
                    continue;
                }
                const TReleaseFrame release = [stream, &forward](TQueuedFrame&& queued) {
                    if (queued.frame.device_flags == kFrameReceived) {
                        stream->CountRecv(queued.frame.length);
                    } else {
                        stream->CountSend(queued.frame.length);
                    }
                    forward(std::move(queued));
                };
                visit(rate, state, release, queued_frame_sink_);
            }
        }
    });
}

// --- streams ------------------------------------------------------------------------------

void TCoreRuleList::SetStreamLimits(int32_t per_rule, int32_t total) {
    max_streams_per_rule_ = per_rule >= 1 ? per_rule : kDefaultMaxStreamsPerRule;
    max_streams_ = total >= 1 ? total : kDefaultMaxStreams;
}

namespace {

// The rule's streams without its stream "---", which the limits do not count.
int TrackedStreams(const TCoreRuleItem& rule) {
    static const uint32_t kUntrackedKey = TStreamAddress{}.Key();
    return rule.Streams().Count() - (rule.Streams().Contains(kUntrackedKey) ? 1 : 0);
}

}  // namespace

bool TCoreRuleList::RoomForStream(const TCoreRuleItem& rule) {
    if (TrackedStreams(rule) >= max_streams_per_rule_) {
        if (std::find(rules_at_limit_.begin(), rules_at_limit_.end(), rule.ID()) ==
            rules_at_limit_.end()) {
            rules_at_limit_.push_back(rule.ID());
            if (warning_log_) {
                warning_log_(
                    Format("Rule \"%s\" reached its limit of %d streams; traffic of "
                           "further addresses is counted on its stream ---",
                           rule.Name().c_str(), max_streams_per_rule_));
            }
        }
        return false;
    }
    if (tracked_streams_ < 0) {
        tracked_streams_ = 0;
        for (const auto& other : *this) tracked_streams_ += TrackedStreams(*other);
    }
    if (tracked_streams_ >= max_streams_) {
        if (!total_limit_logged_) {
            total_limit_logged_ = true;
            if (warning_log_) {
                warning_log_(
                    Format("The rules reached the limit of %d streams in all; traffic "
                           "of further addresses is counted on each rule's stream ---",
                           max_streams_));
            }
        }
        return false;
    }
    return true;
}

TCoreRuleStreamItem* TCoreRuleList::StreamForFrame(TCoreRuleItem& rule, const TFrameInfo& frame) {
    TStreamAddress address = StreamAddressForFrame(rule.Tracking(), frame);
    uint32_t key = address.Key();
    if (TCoreRuleStreamItem* found = rule.Streams().ItemByKey(key)) return found;
    const TStreamAddress untracked;
    if (key != untracked.Key() && !RoomForStream(rule)) {
        address = untracked;
        key = address.Key();
        if (TCoreRuleStreamItem* found = rule.Streams().ItemByKey(key)) return found;
    }

    auto created = address.type == TCommonRuleStreamAddrType::atIPAddr
                       ? std::make_unique<TCoreRuleStreamItem>(ticks_, address.ip_addr)
                       : std::make_unique<TCoreRuleStreamItem>(ticks_, address.hw_addr);
    created->SetRule(&rule);
    TCoreRuleStreamItem* stream = created.get();
    rule.Streams().Add(key, std::move(created));
    if (key != untracked.Key() && tracked_streams_ >= 0) ++tracked_streams_;
    AdoptStream(rule, *stream);
    // The row is stored off the packet path; until then the stream has ID 0.
    new_rows_.push_back({rule.ID(), key, stream->AddrType(), stream->AddrData(), 0});
    return stream;
}

std::vector<TRuleMetrics> TCoreRuleList::CollectMetrics() {
    std::vector<TRuleMetrics> rules;
    std::unordered_map<uint32_t, size_t> by_id;
    // Both lambdas run inside StreamsInTurns, which holds the list lock.
    StreamsInTurns(
        [&]() NO_THREAD_SAFETY_ANALYSIS {
            rules.reserve(static_cast<size_t>(Count()));
            for (const auto& rule : *this) {
                by_id.emplace(rule->ID(), rules.size());
                TRuleMetrics& metrics = rules.emplace_back();
                metrics.id = rule->ID();
                metrics.name = rule->Name();
                metrics.traffic = rule->Traffic();
                metrics.streams = static_cast<uint64_t>(rule->Streams().Count());
            }
        },
        [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) NO_THREAD_SAFETY_ANALYSIS {
            auto found = by_id.find(rule.ID());
            if (found == by_id.end()) return;
            TRuleMetrics& metrics = rules[found->second];
            metrics.receive_rate += stream.RecvRate();
            metrics.send_rate += stream.SendRate();
            const TStreamRateState& state = stream.RateState();
            metrics.queued_frames += state.recv_queue.Count() + state.send_queue.Count();
            metrics.queued_bytes += state.recv_queue.Bytes() + state.send_queue.Bytes();
        });
    return rules;
}

TCoreRuleStreamItem* TCoreRuleList::LiveStream(uint32_t rule_id, uint32_t key) const {
    const TCoreRuleItem* rule = FindByID(rule_id);
    return rule != nullptr ? rule->Streams().ItemByKey(key) : nullptr;
}

namespace {

// Steps of work under the list lock in one turn of InTurns and
// StreamsInTurns: some hundred microseconds on this kind of machine.
constexpr size_t kStepsPerTurn = 512;

}  // namespace

void TCoreRuleList::BetweenTurns(bool nested) {
    if (!nested) PauseBetweenTurns();
    if (turn_hook_) turn_hook_();
}

template <class F>
void TCoreRuleList::InTurns(size_t count, F&& step) {
    bool nested = false;
    for (size_t begin = 0; begin < count; begin += kStepsPerTurn) {
        if (begin != 0) BetweenTurns(nested);
        TLockableGuard guard(*this);
        nested = LockDepth() > 1;
        const size_t end = std::min(count, begin + kStepsPerTurn);
        for (size_t i = begin; i < end; ++i) step(i);
    }
}

// A step that returns a number counts as that many steps of its turn.
template <class S, class F>
void TCoreRuleList::StreamsInTurns(S&& start, F&& step) {
    std::vector<uint32_t> rule_ids;
    size_t rule = 0;    // the place of the walk: rule_ids[rule],
    uint64_t next = 0;  // its streams from this key on
    bool nested = false;
    for (bool first = true;; first = false) {
        if (!first) BetweenTurns(nested);
        TLockableGuard guard(*this);
        if (first) {
            nested = LockDepth() > 1;
            rule_ids.reserve(static_cast<size_t>(Count()));
            for (const auto& item : *this) rule_ids.push_back(item->ID());
            start();
        }
        // A rule looked up counts as a step, so a turn over many rules
        // without streams is bounded too.
        size_t steps = 0;
        while (rule < rule_ids.size() && steps < kStepsPerTurn) {
            ++steps;
            TCoreRuleItem* item = FindByID(rule_ids[rule]);
            if (item == nullptr) {  // deleted meanwhile
                ++rule;
                next = 0;
                continue;
            }
            const std::vector<uint32_t>& keys = item->Streams().Keys();
            const std::vector<TCoreRuleStreamItem*>& streams = item->Streams().Values();
            size_t end = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), next) -
                                             keys.begin());
            bool unfinished = false;
            for (; end < keys.size() && steps < kStepsPerTurn; ++end) {
                using R = decltype(step(*item, *streams[end]));
                if constexpr (std::is_void_v<R>) {
                    step(*item, *streams[end]);
                    ++steps;
                } else if constexpr (std::is_same_v<R, TStreamTurnStep>) {
                    const TStreamTurnStep done = step(*item, *streams[end]);
                    steps += done.steps;
                    if (done.unfinished) {
                        // The same stream again, first thing next turn.
                        unfinished = true;
                        break;
                    }
                } else {
                    steps += static_cast<size_t>(step(*item, *streams[end]));
                }
            }
            if (unfinished) {
                next = keys[end];
                break;
            }
            if (end == keys.size()) {
                ++rule;
                next = 0;
            } else if (end > 0) {
                next = static_cast<uint64_t>(keys[end - 1]) + 1;
            }
        }
        if (rule == rule_ids.size()) return;
    }
}

void TCoreRuleList::StoreNewStreams() {
    std::vector<TStreamRow> queued;
    {
        TLockableGuard guard(*this);
        queued.swap(new_rows_);
    }
    if (queued.empty()) return;
    // Streams freed since they were created need no row.
    std::vector<TStreamRow> rows;
    rows.reserve(queued.size());
    // The steps run inside InTurns, which holds the list lock around them.
    InTurns(queued.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        const TCoreRuleStreamItem* stream = LiveStream(queued[i].rule_id, queued[i].key);
        if (stream != nullptr && stream->ID() == 0) rows.push_back(std::move(queued[i]));
    });
    if (rows.empty()) return;
    try {
        StoreStreamRows(DB(), rows);
    } catch (const std::exception& e) {
        TLockableGuard guard(*this);
        if (!row_store_failing_) {
            row_store_failing_ = true;
            LogError(
                Format("New streams could not be stored in the database and are tried "
                       "again (%s)",
                       e.what()));
        }
        rows.insert(rows.end(), std::make_move_iterator(new_rows_.begin()),
                    std::make_move_iterator(new_rows_.end()));
        new_rows_.swap(rows);
        return;
    }
    {
        TLockableGuard guard(*this);
        row_store_failing_ = false;
    }
    InTurns(rows.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        TCoreRuleStreamItem* stream = LiveStream(rows[i].rule_id, rows[i].key);
        if (stream != nullptr && stream->ID() == 0) stream->SetID(rows[i].id);
    });
}

void TCoreRuleList::FlushUsage(TDateTime now) {
    StoreNewStreams();
    const TDateParts parts = DecodeDateTime(now);
    const TDateTime day = EncodeDate(parts.year, parts.month, parts.day);

    // What each stream with a row had pending; the stream pointers hold while
    // no stream was freed meanwhile, else the streams are looked up again.
    struct TTaken {
        TCoreRuleStreamItem* stream;
        uint32_t rule_id;
        uint32_t key;
        uint32_t stream_id;
        uint64_t recv;
        uint64_t send;
    };
    std::vector<TTaken> taken;
    uint64_t frees = 0;
    // The steps run inside StreamsInTurns, which holds the list lock around them.
    StreamsInTurns(
        [&]() NO_THREAD_SAFETY_ANALYSIS {
            frees = stream_frees_;
            // Room for every stream and some that may come meanwhile, so that
            // no turn copies what earlier turns took.
            size_t streams = 0;
            for (const auto& rule : *this) streams += static_cast<size_t>(rule->Streams().Count());
            taken.reserve(streams + streams / 8 + 64);
        },
        [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
            if (stream.ID() == 0) return;  // its bytes wait for its row
            taken.push_back({&stream, rule.ID(), stream.Hash(), stream.ID(), stream.PendingRecv(),
                             stream.PendingSend()});
            stream.ClearPending();
        });
    // The stream still held by the list that the entry was taken from, or
    // null; called with the list lock held.
    const auto find = [&](const TTaken& t) NO_THREAD_SAFETY_ANALYSIS -> TCoreRuleStreamItem* {
        if (stream_frees_ == frees) return t.stream;
        TCoreRuleStreamItem* stream = LiveStream(t.rule_id, t.key);
        return stream != nullptr && stream->ID() == t.stream_id ? stream : nullptr;
    };

    // Streams without bytes to book cost no database work at all, so a flush
    // on a quiet list (or right after the periodic one) is nearly free.
    const bool any = std::any_of(taken.begin(), taken.end(),
                                 [](const TTaken& t) { return t.recv != 0 || t.send != 0; });
    try {
        if (any) {
            TSQLiteDBEx& db = DB();
            TSQLiteLockGuard db_lock(db);
            // Joins the caller's transaction when one runs (daily maintenance).
            managed_list::TJoinedTransaction transaction(db);
            {
                managed_list::TQueryGuard query(db);
                // A stream deleted since its counters were taken has no row
                // left to book to: its bytes went with it.
                db.OpenQuery(
                    "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) SELECT "
                    ":STREAM_ID, :DAY, :HOUR, :RECV_BYTES, :SEND_BYTES WHERE EXISTS (SELECT 1 "
                    "FROM STREAM WHERE ID = :STREAM_ID) ON CONFLICT(STREAM_ID, DAY, HOUR) DO "
                    "UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, SEND_BYTES = "
                    "SEND_BYTES + excluded.SEND_BYTES");
                db.BindDate("DAY", day);
                db.BindInteger("HOUR", parts.hour);
                for (const TTaken& t : taken) {
                    if (t.recv == 0 && t.send == 0) continue;
                    db.BindInt64("STREAM_ID", t.stream_id);
                    db.BindInt64("RECV_BYTES", static_cast<int64_t>(t.recv));
                    db.BindInt64("SEND_BYTES", static_cast<int64_t>(t.send));
                    db.Exec();
                }
            }
            {
                // The day's row takes the same bytes as the hour's, in the same
                // transaction, so it stays the sum of the day's hours without
                // summing them again.
                managed_list::TQueryGuard query(db);
                db.OpenQuery(
                    "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT "
                    ":STREAM_ID, :DAY, :RECV_BYTES, :SEND_BYTES WHERE EXISTS (SELECT 1 FROM "
                    "STREAM WHERE ID = :STREAM_ID) ON CONFLICT(STREAM_ID, DAY) DO UPDATE SET "
                    "RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, SEND_BYTES = SEND_BYTES + "
                    "excluded.SEND_BYTES");
                db.BindDate("DAY", day);
                for (const TTaken& t : taken) {
                    if (t.recv == 0 && t.send == 0) continue;
                    db.BindInt64("STREAM_ID", t.stream_id);
                    db.BindInt64("RECV_BYTES", static_cast<int64_t>(t.recv));
                    db.BindInt64("SEND_BYTES", static_cast<int64_t>(t.send));
                    db.Exec();
                }
            }
            transaction.Commit();
        }
    } catch (...) {
        InTurns(taken.size(), [&](size_t i) {
            if (TCoreRuleStreamItem* stream = find(taken[i])) {
                stream->ReturnPending(taken[i].recv, taken[i].send);
            }
        });
        throw;
    }
    InTurns(taken.size(), [&](size_t i) {
        if (TCoreRuleStreamItem* stream = find(taken[i])) {
            stream->RollMinutes(static_cast<uint32_t>(parts.minute), taken[i].recv, taken[i].send);
        }
    });
}

TCoreLiveUsage TCoreRuleList::LiveUsage(uint32_t max_items) {
    struct TBusy {
        uint32_t rule_id;
        uint32_t key;
        uint64_t recv;
        uint64_t send;
    };
    std::vector<TBusy> busy;
    TCoreLiveUsage usage;
    StreamsInTurns([] {},
                   [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
                       const uint64_t recv = stream.RecvRate();
                       const uint64_t send = stream.SendRate();
                       if (recv == 0 && send == 0) return;
                       usage.in_total += recv;
                       usage.out_total += send;
                       busy.push_back({rule.ID(), stream.Hash(), recv, send});
                   });
    std::stable_sort(busy.begin(), busy.end(), [](const TBusy& a, const TBusy& b) {
        return a.recv + a.send > b.recv + b.send;
    });
    if (busy.size() > max_items) busy.resize(max_items);
    // The items are made without the lock and filled in under it.
    std::vector<std::unique_ptr<TCoreLiveUsageItem>> items(busy.size());
    for (auto& item : items) item = std::make_unique<TCoreLiveUsageItem>();
    std::vector<bool> found(busy.size(), false);
    // The steps run inside InTurns, which holds the list lock around them.
    InTurns(busy.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        const TCoreRuleStreamItem* stream = LiveStream(busy[i].rule_id, busy[i].key);
        if (stream == nullptr) return;  // freed since its rate was read
        TCoreLiveUsageItem& item = *items[i];
        item.SetID(stream->ID());
        item.SetConnCount(static_cast<uint32_t>(stream->Connections().Count()));
        item.RecvSamples().Samples() = stream->RecvSamples().Samples();
        item.SendSamples().Samples() = stream->SendSamples().Samples();
        found[i] = true;
    });
    usage.items = std::make_unique<TCoreLiveUsageList>();
    for (size_t i = 0; i < items.size(); ++i) {
        if (found[i]) usage.items->Add(std::move(items[i]));
    }
    return usage;
}

void TCoreRuleList::RemoveStreams(uint32_t rule_id) {
    TSQLiteDBEx& db = DB();
    if (rule_id == 0) {
        for (const auto& rule : *this) {
            DrainStreams(*rule);
            rule->Streams().Clear();
        }
        TSQLiteLockGuard db_lock(db);
        db.ExecSQL("DELETE FROM STREAM");
        return;
    }
    TCoreRuleItem* rule = ItemByID(rule_id);
    DrainStreams(*rule);
    rule->Streams().Clear();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM STREAM WHERE RULE_ID = :RULE_ID");
    db.BindInt64("RULE_ID", rule_id);
    db.Exec();
}

void TCoreRuleList::RemoveStream(uint32_t stream_id) {
    if (stream_id == 0) {
        RemoveStreams(0);
        return;
    }
    for (const auto& rule : *this) {
        if (TCoreRuleStreamItem* stream = rule->Streams().FindByID(stream_id)) {
            DrainStream(*stream);
            rule->Streams().Remove(stream->Hash());
            break;
        }
    }
    TSQLiteDBEx& db = DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM STREAM WHERE ID = :ID");
    db.BindInt64("ID", stream_id);
    db.Exec();
}

}  // namespace qb
