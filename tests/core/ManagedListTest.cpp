/*
 * Tests the generic database-backed list through a small item type. The item has a number, a list
 * of tags, a string list, and runtime state that is not published. It is stored in a test schema
 * whose CHECK and foreign-key rules give the database two ways to refuse a write. TTestList maps
 * the item to TEST_ITEM, writes its tags to TEST_ITEM_TAG after each insert and update, reads them
 * back after a load, and records item events and Changed calls. The tests cover generated SQL and
 * identifier checks, add, edit, delete and load round trips, rollback of failed edits, inserts and
 * loads, moves, and the order of the list and database locks under concurrent use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScratchDir.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "core/store/ManagedList.h"
#include "core/store/SQLiteDB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// --- a small configuration object with a list, a string list and state of its own

class TTestTag : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t tag_id = 0;
};

// TagID is the tag's only published field; edit requests spell it as the tagid element.
const TPropertyTable& TTestTag::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TTestTag>("TTestTag", TRemotable::ClassProperties())
            .Cardinal("TagID", &TTestTag::tag_id);
    return table;
}

class TTestItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    int32_t limit = 0;
    // Published as Tags, so a request carries a tags element with one tag element per entry.
    TRemotableList<TTestTag> tags;
    std::vector<std::string> notes;
    int hits = 0;  // runtime state, not published: an edit must keep it

    void AddTag(uint32_t id) {
        auto tag = std::make_unique<TTestTag>();
        tag->tag_id = id;
        tags.Add(std::move(tag));
    }

    // name|limit|notes|tags, the same shape as TTestList::Row.
    std::string State() const {
        std::string text = Name() + "|" + std::to_string(limit) + "|" + JoinLines(notes) + "|";
        for (const auto& tag : tags) text += std::to_string(tag->tag_id) + ",";
        return text;
    }
};

// Limit, Tags and Notes are added to the base's published properties. hits is absent from the
// table, so no XML edit can reach it.
const TPropertyTable& TTestItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TTestItem>("TTestItem", TManagedItem::ClassProperties())
            .Integer("Limit", &TTestItem::limit)
            .List("Tags", &TTestItem::tags)
            .StringList("Notes", &TTestItem::notes);
    return table;
}

// LIMIT_VALUE must not be negative and tags must exist: the two ways the
// database refuses an update (the row itself, and the rows written after it).
constexpr const char* kSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS TAG (ID INTEGER PRIMARY KEY, NAME TEXT);"
    "INSERT OR IGNORE INTO TAG (ID, NAME) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
    "CREATE TABLE IF NOT EXISTS TEST_ITEM (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "NAME TEXT NOT NULL, LIMIT_VALUE INTEGER NOT NULL CHECK (LIMIT_VALUE >= 0), "
    "POS INTEGER NOT NULL DEFAULT 0, NOTES TEXT);"
    "CREATE TABLE IF NOT EXISTS TEST_ITEM_TAG ("
    "ITEM_ID INTEGER NOT NULL REFERENCES TEST_ITEM (ID) ON DELETE CASCADE, "
    "TAG_ID INTEGER NOT NULL REFERENCES TAG (ID));";

class TTestDB : public TSQLiteDBEx {
protected:
    void InitializeDatabase() override { ExecSQL(kSchema); }
};

class TTestList : public TCoreManagedObjectList<TTestItem> {
public:
    using TCoreManagedObjectList::TCoreManagedObjectList;

    // One (name, kind) pair per ItemChanged call, in call order.
    std::vector<std::pair<std::string, TItemChangeKind>> events;
    // The number of Changed calls.
    int changed = 0;
    std::string fail_on_row;  // CreateItemFromRow refuses the row with this name

    // The stored state of a row in the shape of TTestItem::State; "" when absent.
    std::string Row(uint32_t id) {
        TSQLiteLockGuard lock(DB());
        managed_list::TQueryGuard query(DB());
        DB().OpenQuery("SELECT NAME, LIMIT_VALUE, NOTES FROM TEST_ITEM WHERE ID = :ID");
        DB().BindInt64("ID", id);
        if (!DB().Next()) return "";
        std::string text = DB().GetFieldAsString(0) + "|" + DB().GetFieldAsString(1) + "|" +
                           DB().GetFieldAsString(2) + "|";
        // Reuses the open query for the tag rows. ORDER BY ROWID gives insertion order, which
        // WriteTags keeps equal to the item's tag order.
        DB().OpenQuery("SELECT TAG_ID FROM TEST_ITEM_TAG WHERE ITEM_ID = :ID ORDER BY ROWID");
        DB().BindInt64("ID", id);
        while (DB().Next()) text += DB().GetFieldAsString(0) + ",";
        return text;
    }

    int RowCount() {
        TSQLiteLockGuard lock(DB());
        DB().FetchTable("SELECT COUNT(*) FROM TEST_ITEM");
        return std::stoi(DB().GetResultSet(1));
    }

protected:
    std::string GetTableName() const override { return "TEST_ITEM"; }
    // BindParams stores each item's index as POS, so this order brings a load back in list order,
    // with ID settling equal positions.
    std::string GetOrderField() const override { return "POS, ID"; }
    // The base's column (NAME, as StatementTexts shows) followed by this list's three, in the
    // order the generated statements use.
    std::vector<std::string> GetFieldNames() const override {
        std::vector<std::string> names = TCoreManagedObjectList::GetFieldNames();
        names.insert(names.end(), {"LIMIT_VALUE", "POS", "NOTES"});
        return names;
    }

    void BindParams(const TTestItem& item) override {
        TCoreManagedObjectList::BindParams(item);
        DB().BindInteger("LIMIT_VALUE", item.limit);
        // POS is the item's current index in the list at the time of the write.
        DB().BindInteger("POS", IndexOf(&item));
        // Notes are stored as one text in JoinLines form; CreateItemFromRow splits them back with
        // SplitLines.
        DB().BindText("NOTES", JoinLines(item.notes));
    }

    std::unique_ptr<TTestItem> CreateItemFromRow() override {
        std::unique_ptr<TTestItem> item = TCoreManagedObjectList::CreateItemFromRow();
        // Throwing after the base has read the row lets FailedLoadKeepsTheList stop a load partway
        // through.
        if (item->Name() == fail_on_row) throw ESQLiteException("Row cannot be read");
        item->limit = DB().GetFieldAsInteger("LIMIT_VALUE");
        item->notes = SplitLines(DB().GetFieldAsString("NOTES"));
        return item;
    }

    // Item events run under the list lock alone: every operation takes the
    // database lock after the list's own work, never before the list lock (an
    // edit that locked the database first deadlocked against a concurrent add).
    void ItemChanged(TTestItem* item, TItemChangeKind kind) override {
        EXPECT_EQ(DB().LockCount(), 0) << "item event with the database lock held";
        events.emplace_back(item->Name(), kind);
    }

    // REQUIRES(this) marks that the caller holds the list lock. Tags are written once the item
    // rows have their IDs, before the base's own after-insert step.
    void AfterInsert(const ItemList& saved) override REQUIRES(this) {
        WriteTags(saved);
        TCoreManagedObjectList::AfterInsert(saved);
    }
    // The same as after insert: the tag rows are replaced to match the edited item.
    void AfterUpdate(const ItemList& saved) override REQUIRES(this) {
        WriteTags(saved);
        TCoreManagedObjectList::AfterUpdate(saved);
    }
    // The database lock is held only around the tag query and is released before the base's
    // AfterLoad runs.
    void AfterLoad() override REQUIRES(this) {
        {
            TSQLiteLockGuard lock(DB());
            managed_list::TQueryGuard query(DB());
            DB().OpenQuery("SELECT ITEM_ID, TAG_ID FROM TEST_ITEM_TAG ORDER BY ROWID");
            while (DB().Next()) {
                ItemByID(static_cast<uint32_t>(DB().GetFieldAsInt64(0)))
                    ->AddTag(static_cast<uint32_t>(DB().GetFieldAsInt64(1)));
            }
        }
        TCoreManagedObjectList::AfterLoad();
    }
    void Changed() override { ++changed; }

private:
    // Replaces each saved item's tag rows: delete them all, then insert one row per tag in list
    // order. A tag refused by the foreign key throws from here, during the save, and
    // FailedInsertLeavesListAndTableAsTheyWere expects the item row to be gone as well.
    void WriteTags(const ItemList& saved) {
        for (TTestItem* item : saved) {
            DB().OpenQuery("DELETE FROM TEST_ITEM_TAG WHERE ITEM_ID = :ITEM_ID");
            DB().BindInt64("ITEM_ID", item->ID());
            DB().Exec();
            DB().OpenQuery(
                "INSERT INTO TEST_ITEM_TAG (ITEM_ID, TAG_ID) VALUES (:ITEM_ID, :TAG_ID)");
            for (const auto& tag : item->tags) {
                DB().BindInt64("ITEM_ID", item->ID());
                DB().BindInt64("TAG_ID", tag->tag_id);
                DB().Exec();
            }
        }
        // The statement is freed once, after every item has been written.
        DB().FreeQuery();
    }
};

// Builds an item that has not been saved; its ID stays 0 unless the caller sets one.
std::unique_ptr<TTestItem> MakeItem(std::string name, int32_t limit,
                                    std::vector<uint32_t> tag_ids = {},
                                    std::vector<std::string> notes = {}) {
    auto item = std::make_unique<TTestItem>();
    item->SetName(std::move(name));
    item->limit = limit;
    for (uint32_t id : tag_ids) item->AddTag(id);
    item->notes = std::move(notes);
    return item;
}

// An edit request as the console sends it: root/item with the whole object.
std::string EditRequest(const TTestItem& item) {
    std::string text;
    TXMLWriter writer(text);
    {
        TXMLPositionGuard guard(writer);
        writer.OpenElement("item");
        item.SaveToXML(writer);
    }
    writer.Flush();
    return text;
}

// ASSERT_NE inside a void helper returns from this helper only, so on a miss the caller carries on
// with the text unchanged.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
}

class ManagedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Str();
        db_.Open((fs::path(dir_) / "test.db").string());
    }
    void TearDown() override { db_.Close(); }

    // Parses the request, selects the item element and hands it to EditFromXML, which returns the
    // live item it changed.
    TTestItem* Edit(const std::string& request) {
        TXMLReader reader(request);
        reader.Load();
        reader.SelectElement("item");
        TTestItem* item = list_.EditFromXML(reader);
        reader.CheckStack();
        return item;
    }

    qb::test::TScratchDir scratch_{"managed_list"};
    std::string dir_;
    TTestDB db_;
    // Declared after db_, so it is built over an already-open object and destroyed before the
    // database closes.
    TTestList list_{db_};
};

// Every column sits on its own line. ID appears in the insert only when asked for, and the update
// always selects the row by ID.
TEST_F(ManagedListTest, StatementTexts) {
    EXPECT_EQ(list_.InsertSQL(false),
              "INSERT INTO\nTEST_ITEM\n(\nNAME,\nLIMIT_VALUE,\nPOS,\nNOTES\n) VALUES (\n"
              ":NAME,\n:LIMIT_VALUE,\n:POS,\n:NOTES\n)");
    EXPECT_EQ(list_.InsertSQL(true),
              "INSERT INTO\nTEST_ITEM\n(\nID,\nNAME,\nLIMIT_VALUE,\nPOS,\nNOTES\n) VALUES (\n"
              ":ID,\n:NAME,\n:LIMIT_VALUE,\n:POS,\n:NOTES\n)");
    EXPECT_EQ(list_.UpdateSQL(),
              "UPDATE\nTEST_ITEM\nSET\nNAME = :NAME,\nLIMIT_VALUE = :LIMIT_VALUE,\n"
              "POS = :POS,\nNOTES = :NOTES\nWHERE ID = :ID");
    EXPECT_EQ(list_.SelectSQL(), "SELECT * FROM TEST_ITEM ORDER BY POS, ID");
    // Only the base's columns: the comma goes after NAME as well.
    EXPECT_EQ(managed_list::InsertSQL("QUOTA", {}, false),
              "INSERT INTO\nQUOTA\n(\nNAME\n) VALUES (\n:NAME\n)");
    EXPECT_EQ(managed_list::UpdateSQL("QUOTA", {}),
              "UPDATE\nQUOTA\nSET\nNAME = :NAME\nWHERE ID = :ID");
}

// Table, column and order names are pasted into SQL text, so anything but a plain identifier
// throws EListError. Order clauses allow comma-separated columns, each with optional ASC or DESC
// in any case, with no empty parts and nothing after them.
TEST_F(ManagedListTest, NamesThatAreNotIdentifiersAreRefused) {
    for (const char* bad : {"", "1ABC", "T; DROP TABLE TAG", "A-B", "NAME)", "\"X\""}) {
        EXPECT_THROW(managed_list::InsertSQL(bad, {}, false), EListError) << bad;
        EXPECT_THROW(managed_list::InsertSQL("T", {bad}, false), EListError) << bad;
        EXPECT_THROW(managed_list::UpdateSQL("T", {bad}), EListError) << bad;
        EXPECT_THROW(managed_list::DeleteByIDSQL(bad), EListError) << bad;
        EXPECT_THROW(managed_list::SelectSQL("T", bad), EListError) << bad;
    }
    for (const char* order : {"POS", "POS, ID", "ADDR_TYPE,ADDR_VALUE", "POS DESC, ID asc"}) {
        EXPECT_NO_THROW(managed_list::CheckOrderClause(order)) << order;
    }
    for (const char* order : {"POS,", ",POS", "POS DROP", "POS, ID; --"}) {
        EXPECT_THROW(managed_list::CheckOrderClause(order), EListError) << order;
    }
}

TEST_F(ManagedListTest, AddEditDeleteAndLoadRoundTrip) {
    TTestItem* first = list_.AddItemLocked(MakeItem("first", 10, {1, 2}, {"a", "b"}));
    auto stale = MakeItem("second", 20, {3});
    stale->SetID(77);  // an ID the item brings along is not kept
    TTestItem* second = list_.AddItemLocked(std::move(stale));

    // The table hands out IDs 1 and 2 in the order added, ignoring the 77.
    EXPECT_EQ(first->ID(), 1u);
    EXPECT_EQ(second->ID(), 2u);
    EXPECT_EQ(list_.ItemByID(2), second);
    EXPECT_EQ(list_.Row(1), "first|10|a\r\nb\r\n|1,2,");
    EXPECT_EQ(list_.Row(2), "second|20||3,");
    // One Changed per add.
    EXPECT_EQ(list_.changed, 2);

    // hits is set only in memory; after the edit it shows the live object was changed in place,
    // not replaced.
    first->hits = 5;
    TTestItem edited;
    // Only tag 3 ends up on the item after the edit, so Assign did not carry the tags over;
    // CopyPublishedProperties below does.
    edited.Assign(*first);
    edited.SetName("renamed");
    edited.limit = 11;
    edited.AddTag(3);
    edited.notes = {"c"};
    EXPECT_EQ(Edit(EditRequest(edited)), first);
    EXPECT_EQ(first->State(), "renamed|11|c\r\n|3,");
    EXPECT_EQ(first->hits, 5);  // same object: its own state stays
    EXPECT_EQ(list_.Row(1), "renamed|11|c\r\n|3,");
    EXPECT_EQ(list_.changed, 3);

    // A second list over the same database sees the same items in order.
    TTestList other(db_);
    {
        TLockableGuard guard(other);
        other.LoadAll();
    }
    ASSERT_EQ(other.Count(), 2);
    EXPECT_EQ(other[0]->ID(), 1u);
    EXPECT_EQ(other[0]->State(), "renamed|11|c\r\n|3,");
    EXPECT_EQ(other[1]->ID(), 2u);
    EXPECT_EQ(other[1]->State(), "second|20||3,");
    // A load counts as one Changed and raises one event per item.
    EXPECT_EQ(other.changed, 1);
    EXPECT_EQ(other.events.size(), 2u);

    list_.DeleteByIDLocked(1);
    EXPECT_EQ(list_.Count(), 1);
    EXPECT_EQ(list_.Row(1), "");
    // ItemByID throws for a missing ID, while FindByID returns null.
    EXPECT_THROW(list_.ItemByID(1), ESoftException);

    // IDs are never handed out twice, even after a delete.
    EXPECT_EQ(list_.AddItemLocked(MakeItem("third", 30))->ID(), 3u);

    list_.DeleteAllLocked();
    EXPECT_EQ(list_.Count(), 0);
    EXPECT_EQ(list_.RowCount(), 0);

    using K = TItemChangeKind;
    // The edit is reported under the new name. Deleting everything removes from the end, so third
    // goes before second.
    const std::vector<std::pair<std::string, K>> expected = {
        {"first", K::icAdded},     {"second", K::icAdded}, {"renamed", K::icEdited},
        {"renamed", K::icRemoved}, {"third", K::icAdded},  {"third", K::icRemoved},
        {"second", K::icRemoved}};
    EXPECT_EQ(list_.events, expected);
}

TEST_F(ManagedListTest, InsertWithIDKeepsTheIDs) {
    std::vector<std::unique_ptr<TTestItem>> owned;
    owned.push_back(MakeItem("x", 1));
    owned.push_back(MakeItem("y", 2));
    owned[0]->SetID(40);
    owned[1]->SetID(41);
    TLockableGuard guard(list_);
    // With true, the items' own IDs are written. AUTOINCREMENT then continues past the largest ID
    // stored, so the next add gets 42.
    list_.InsertItems({owned[0].get(), owned[1].get()}, true);
    EXPECT_EQ(owned[0]->ID(), 40u);
    EXPECT_EQ(list_.Row(40), "x|1||");
    EXPECT_EQ(list_.Row(41), "y|2||");
    // The next ID the database hands out follows them.
    EXPECT_EQ(list_.AddItemLocked(MakeItem("z", 3))->ID(), 42u);
}

// Every way an edit can fail leaves the live object, its row and the rows
// written after it as they were.
TEST_F(ManagedListTest, FailedEditChangesNothing) {
    TTestItem* live = list_.AddItemLocked(MakeItem("keep", 10, {1}, {"n"}));
    live->hits = 7;
    const std::string live_before = live->State();
    const std::string row_before = list_.Row(live->ID());

    TTestItem change;
    managed_list::CopyPublishedProperties(*live, change);  // lists and string lists too
    change.SetName("changed");
    change.limit = 123456;
    change.AddTag(2);
    // The good request keeps tag 1 and note n, since CopyPublishedProperties copied them, and adds
    // tag 2.
    const std::string good = EditRequest(change);

    struct Case {
        const char* what;
        std::string from;
        std::string to;
        const char* message;  // part of the error text
    };
    // Each case breaks one stage of the edit: parsing (a bad integer, a missing list), the item
    // row (the CHECK on LIMIT_VALUE), the tag rows written after it (the foreign key to TAG), or
    // the ID lookup.
    const Case cases[] = {
        {"bad number", "<limit>123456</limit>", "<limit>abc</limit>", "not a valid integer"},
        {"list missing", "<tags>", "<tagz>", "is not found"},
        {"row refused by a check", "<limit>123456</limit>", "<limit>-1</limit>", "CHECK"},
        {"tag rows refused by a foreign key", "<tagid>2</tagid>", "<tagid>99</tagid>",
         "FOREIGN KEY"},
        {"unknown id", "<id>1</id>", "<id>5</id>", "Object for this action was not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = good;
        ReplaceOnce(request, c.from, c.to);
        // The closing tag is renamed too, so the XML stays well formed and the tags list is simply
        // absent.
        if (c.to == "<tagz>") ReplaceOnce(request, "</tags>", "</tagz>");
        list_.events.clear();
        try {
            Edit(request);
            ADD_FAILURE() << "no error";
        } catch (const QbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        ASSERT_EQ(list_.Count(), 1);
        EXPECT_EQ(list_[0], live);
        EXPECT_EQ(live->State(), live_before);
        EXPECT_EQ(live->hits, 7);
        EXPECT_EQ(list_.Row(live->ID()), row_before);
        // The failure must not leave a transaction open on the shared connection.
        EXPECT_FALSE(db_.InTransaction());
    }
    // The same request without the fault goes through.
    Edit(good);
    EXPECT_EQ(live->State(), "changed|123456|n\r\n|1,2,");
    EXPECT_EQ(list_.Row(live->ID()), "changed|123456|n\r\n|1,2,");
}

// An unknown ID is refused before any event, any Changed call, or any write.
TEST_F(ManagedListTest, UnknownIDIsRefusedBeforeAnythingChanges) {
    list_.AddItemLocked(MakeItem("only", 1));
    list_.events.clear();
    const int changed = list_.changed;
    EXPECT_THROW(Edit("<root><item><id>9</id><name>x</name><tags/></item></root>"), ESoftException);
    EXPECT_THROW(list_.DeleteByIDLocked(9), ESoftException);
    EXPECT_EQ(list_.Count(), 1);
    EXPECT_EQ(list_.RowCount(), 1);
    EXPECT_TRUE(list_.events.empty());
    EXPECT_EQ(list_.changed, changed);
}

TEST_F(ManagedListTest, FailedInsertLeavesListAndTableAsTheyWere) {
    list_.AddItemLocked(MakeItem("ok", 1));
    list_.events.clear();

    // The row is refused.
    EXPECT_THROW(list_.AddItemLocked(MakeItem("negative", -1)), ESQLiteException);
    // The row is accepted but the rows written after it are not.
    EXPECT_THROW(list_.AddItemLocked(MakeItem("bad tag", 1, {99})), ESQLiteException);
    EXPECT_EQ(list_.Count(), 1);
    EXPECT_EQ(list_.RowCount(), 1);
    using K = TItemChangeKind;
    // A failed add still reports icAdded and then icRemoved for the item, and afterwards the list
    // and the table both hold only ok.
    const std::vector<std::pair<std::string, K>> expected = {{"negative", K::icAdded},
                                                             {"negative", K::icRemoved},
                                                             {"bad tag", K::icAdded},
                                                             {"bad tag", K::icRemoved}};
    EXPECT_EQ(list_.events, expected);

    // Several items in one transaction: the second fails, so the first row goes
    // too and the ID handed to the first item is taken back.
    TTestItem* a = nullptr;
    TTestItem* b = nullptr;
    {
        TLockableGuard guard(list_);
        // Add puts the items into the list without writing them; InsertItems writes both in one
        // transaction.
        a = list_.Add(MakeItem("a", 1));
        b = list_.Add(MakeItem("b", -1));
        EXPECT_THROW(list_.InsertItems({a, b}, false), ESQLiteException);
    }
    EXPECT_EQ(a->ID(), 0u);
    EXPECT_EQ(b->ID(), 0u);
    EXPECT_EQ(list_.RowCount(), 1);
    // The ID 2 that the first item briefly held is not left in the list.
    EXPECT_EQ(list_.FindByID(2), nullptr);
    EXPECT_FALSE(db_.InTransaction());
}

// other holds only c in memory. Its load reads a and then throws on b, and the list must still
// hold c, with no events.
TEST_F(ManagedListTest, FailedLoadKeepsTheList) {
    list_.AddItemLocked(MakeItem("a", 1));
    list_.AddItemLocked(MakeItem("b", 2));
    TTestList other(db_);
    other.AddItemLocked(MakeItem("c", 3));  // the table now has a, b, c
    other.fail_on_row = "b";
    other.events.clear();
    {
        TLockableGuard guard(other);
        EXPECT_THROW(other.LoadAll(), ESQLiteException);
    }
    ASSERT_EQ(other.Count(), 1);
    EXPECT_EQ(other[0]->Name(), "c");
    EXPECT_TRUE(other.events.empty());
}

TEST_F(ManagedListTest, MoveMarksTheMovedItem) {
    TLockableGuard guard(list_);
    list_.AddItem(MakeItem("a", 1));
    list_.AddItem(MakeItem("b", 2));
    list_.AddItem(MakeItem("c", 3));
    list_.events.clear();
    // Moving a from index 0 to index 2 shifts b and c, yet only a is reported as moved.
    list_.Move(0, 2);
    EXPECT_EQ(list_[2]->Name(), "a");
    EXPECT_EQ(
        list_.events,
        (std::vector<std::pair<std::string, TItemChangeKind>>{{"a", TItemChangeKind::icMoved}}));
}

// List lock first, database lock last: adders, editors, readers of the list
// and users of the database alone run side by side. Run under the thread
// sanitizer, a lock taken in the other order shows up as an inversion.
TEST_F(ManagedListTest, ConcurrentAddEditAndDatabaseUse) {
    TTestItem* target = list_.AddItemLocked(MakeItem("target", 0));
    const uint32_t target_id = target->ID();
    constexpr int kRounds = 40;

    std::vector<std::thread> threads;
    // Adds 40 items, each through the locked add.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) list_.AddItemLocked(MakeItem("n" + std::to_string(i), i));
    });
    // Each round sets limit i and tag 1 on the same item, so after the last round it reads
    // edit|40||1,.
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            std::string request = "<root><item><id>" + std::to_string(target_id) +
                                  "</id><name>edit</name><limit>" + std::to_string(i) +
                                  "</limit><tags><tag><tagid>1</tagid></tag></tags></item></root>";
            Edit(request);
        }
    });
    // Uses the database alone, without the list lock.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            TSQLiteLockGuard lock(db_);
            db_.FetchTable("SELECT COUNT(*) FROM TEST_ITEM");
        }
    });
    // Reads the whole list under its lock only.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            TLockableGuard guard(list_);
            std::string text;
            TXMLWriter writer(text);
            list_.SaveToXML(writer, "items");
        }
    });
    for (std::thread& t : threads) t.join();

    // 40 added plus the target; every item's row matches its in-memory state, and no ID was handed
    // out twice.
    EXPECT_EQ(list_.Count(), kRounds + 1);
    EXPECT_EQ(list_.RowCount(), kRounds + 1);
    std::set<uint32_t> ids;
    for (const auto& item : list_) {
        EXPECT_EQ(list_.Row(item->ID()), item->State());
        ids.insert(item->ID());
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRounds + 1));
    EXPECT_EQ(target->State(), "edit|" + std::to_string(kRounds) + "||1,");
}

}  // namespace
}  // namespace qb
