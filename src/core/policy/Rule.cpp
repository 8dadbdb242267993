#include "core/policy/Rule.h"

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Streaming.h"
#include "core/policy/RuleRow.h"

namespace qb {

// --- TCoreRuleList: construction and hooks ----------------------------------------

TCoreRuleList::TCoreRuleList(TSQLiteDBEx& db, const TTickSource& ticks,
                             TCoreLocalAddrList* local_addrs)
    : TCoreManagedObjectList(db),
      ticks_(ticks),
      cache_(ticks),
      matcher_(ticks, local_addrs, cache_),
      streams_(ticks) {}

TCoreRuleList::~TCoreRuleList() {
    // The rules go before the cache and the callbacks they might reach.
    Clear();
}

std::unique_ptr<TCoreRuleItem> TCoreRuleList::CreateItem() const {
    return std::make_unique<TCoreRuleItem>(ticks_);
}

std::vector<std::string> TCoreRuleList::GetFieldNames() const {
    std::vector<std::string> fields = TCoreManagedObjectList::GetFieldNames();
    const std::vector<std::string>& own = RuleRowFields();
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
}

void TCoreRuleList::BindParams(const TCoreRuleItem& rule) {
    TCoreManagedObjectList::BindParams(rule);
    BindRuleRow(DB(), rule, IndexOf(&rule));
}

std::unique_ptr<TCoreRuleItem> TCoreRuleList::CreateItemFromRow() {
    std::unique_ptr<TCoreRuleItem> rule = TCoreManagedObjectList::CreateItemFromRow();
    ReadRuleRow(DB(), *rule);
    return rule;
}

void TCoreRuleList::ItemChanged(TCoreRuleItem* rule, TItemChangeKind kind) {
    streams_.Recount();
    // Until Changed (or the move) builds it again, frames walk the list.
    matcher_.Index().Clear();
    switch (kind) {
        case TItemChangeKind::icAdded:
            rule->Streams().SetTicks(ticks_);
            for (TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                shaping_.Adopt(*rule, *stream);
            }
            break;
        case TItemChangeKind::icRemoved:
        case TItemChangeKind::icExtracted:
            streams_.DrainStreams(*rule);
            shaping_.Release(*rule);
            break;
        case TItemChangeKind::icMoved:
            matcher_.RulesMoved(*this);
            break;
        case TItemChangeKind::icEdited:
            // Streams of a rule with its own rate follow the rule's rate.
            if (rule->RateType() == TRuleRateType::rtValue) {
                for (TCoreRuleStreamItem* stream : rule->Streams().Values()) stream->SetRule(rule);
            }
            // A new rate may leave full buckets short or above their cap, and
            // frames queued on a stream that is now Blocked must go: the next
            // tick and round look at every stream once.
            TRuleShaping::Wake(*rule);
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
    streams_.LoadStreams(*this);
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
// alike, by the fields the row stores: what the core sets in memory alone is
// left out. A scheduled rule's Enabled is the schedule's (applied after a
// reload), a quota rule's rate is the one the quota pass gave it, and a date
// that is not stored (validity "always") is a default of the day the rule
// was read on.
bool SameRule(const TCoreRuleItem& live, const TCoreRuleItem& stored) {
    const bool scheduled = live.Scheduled() && stored.Scheduled();
    const bool quota =
        live.RateType() == TRuleRateType::rtQuota && stored.RateType() == TRuleRateType::rtQuota;
    const bool always = live.ValidityType() == TRuleValidityType::vtAlways &&
                        stored.ValidityType() == TRuleValidityType::vtAlways;
    return SameProperties(live, stored, [&](const std::string& name) {
        return Cosmetic(name) || (scheduled && name == "Enabled") ||
               (quota && name == "RateValue") || (always && name == "ValidityDate");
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
    std::vector<TRuleStreams::TRowRead> rows;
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
        rows = TRuleStreams::ReadRows(db);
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
    TRuleStreams::MakeStreams(*this, rows, rule_of);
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
    streams_.Recount();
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
        streams_.DrainStream(*live.ItemByKey(key));
        live.Remove(key);
    }
    while (rows.Count() > 0) {
        const uint32_t key = rows.Keys().back();
        std::unique_ptr<TCoreRuleStreamItem> stream = TakeStream(rows, key);
        stream->SetRule(&kept);
        TCoreRuleStreamItem* added = stream.get();
        live.Add(key, std::move(stream));
        shaping_.Adopt(kept, *added);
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

void TCoreRuleList::Changed() {
    matcher_.RulesChanged(*this);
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
    if (matcher_.KeyBlindIndex() < Count()) hand_back_generation_ = 0;
    if (hand_back_hook_) hand_back_hook_(hand_back_generation_);
}

void TCoreRuleList::LogError(const std::string& message) const {
    if (error_log_) error_log_(message);
}

void TCoreRuleList::LogWarning(const std::string& message) const {
    if (warning_log_) warning_log_(message);
}

// --- commands -------------------------------------------------------------------------

TCoreRuleItem* TCoreRuleList::AddRule(std::unique_ptr<TCoreRuleItem> rule) {
    return AddItem(std::move(rule));
}

TCoreRuleItem* TCoreRuleList::InsertRuleAt(std::unique_ptr<TCoreRuleItem> rule,
                                           uint32_t before_id) {
    const int at = IndexByID(before_id);
    std::vector<const TCoreRuleItem*> order;
    for (const auto& live : *this) order.push_back(live.get());
    order.insert(order.begin() + at, rule.get());
    rule->SetID(0);
    {
        // The row, its links and every position are stored first; the list
        // takes the rule only once they are committed.
        TSQLiteDBEx& db = DB();
        TSQLiteLockGuard db_lock(db);
        managed_list::TJoinedTransaction transaction(db);
        {
            managed_list::TQueryGuard query(db);
            db.OpenQuery(InsertSQL(false));
            BindParams(*rule);
            db.Exec();
            rule->SetID(managed_list::RowIDToItemID(db.LastInsertRowId()));
        }
        try {
            WriteNotifications({rule.get()});
            WritePositions(order);
            transaction.Commit();
        } catch (...) {
            rule->SetID(0);
            throw;
        }
    }
    TCoreRuleItem* added = Insert(at, std::move(rule));
    Changed();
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
    // Another order may give a connection another rule: a new generation
    // takes the connections handed back under the former one. The rules are
    // the same, so the cache (which checks positions) stays.
    if (++generation_ == 0) ++generation_;
    const bool handing_back = hand_back_generation_ != 0 && matcher_.KeyBlindIndex() >= Count();
    hand_back_generation_ = handing_back ? generation_ : 0;
    if (hand_back_hook_) hand_back_hook_(hand_back_generation_);
}

void TCoreRuleList::DeleteRule(uint32_t id) {
    const int index = IndexByID(id);
    std::vector<const TCoreRuleItem*> order;
    for (const auto& live : *this) {
        if (live->ID() != id) order.push_back(live.get());
    }
    {
        // The row goes and the positions close up in one transaction; the
        // rule leaves the list only once it is committed.
        TSQLiteDBEx& db = DB();
        TSQLiteLockGuard db_lock(db);
        managed_list::TJoinedTransaction transaction(db);
        {
            managed_list::TQueryGuard query(db);
            db.OpenQuery(managed_list::DeleteByIDSQL(GetTableName()));
            db.BindInt64("ID", id);
            db.Exec();
        }
        WritePositions(order);
        transaction.Commit();
    }
    Delete(index);
    AfterDelete();
}

void TCoreRuleList::WritePositions() {
    std::vector<const TCoreRuleItem*> order;
    for (const auto& rule : *this) order.push_back(rule.get());
    WritePositions(order);
}

void TCoreRuleList::WritePositions(const std::vector<const TCoreRuleItem*>& order) {
    TSQLiteDBEx& db = DB();
    managed_list::TQueryGuard query(db);
    db.OpenQuery("UPDATE RULE SET POS = ? WHERE ID = ?");
    int position = 0;
    for (const TCoreRuleItem* rule : order) {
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

}  // namespace qb
