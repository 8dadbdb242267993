// Address groups in rule sources: every entry kind, inverted entries and
// groups, nesting and its depth bound (also for groups stored before the
// checks existed, cycles included), and the per-group match cache.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "core/RuleTestFrame.h"
#include "core/policy/Groups.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace qb {
namespace {

struct TEntry {
    TRuleAddrType type;
    std::string text;
    bool inverted = false;
};

class GroupMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TCoreDB>(scratch_.Str() + "/data");
        local_.push_back(TIPAddr::Parse("192.168.0.1"));
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_, &local_);
        groups_ = std::make_unique<TCoreGroupList>(*db_);
        rules_->SetGroups(groups_.get());
    }

    uint32_t AddGroup(const std::string& name, const std::vector<TEntry>& entries) {
        auto group = std::make_unique<TCoreGroupItem>();
        group->SetName(name);
        for (const TEntry& e : entries) {
            auto entry = std::make_unique<TGroupAddrItem>();
            entry->SetAddrType(e.type);
            entry->SetAsString(e.text);
            entry->SetInverted(e.inverted);
            group->Items().Add(std::move(entry));
        }
        return groups_->AddItemLocked(std::move(group))->ID();
    }

    // The only rule: source in group_id (inverted as asked).
    void SetRule(uint32_t group_id, bool inverted = false) {
        TLockableGuard guard(*rules_);
        rules_->DeleteAllRules();
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("group");
        rule->SetEnabled(true);
        rule->SrcAddr().SetAddrType(TRuleAddrType::atGroup);
        rule->SrcAddr().SetGroupID(group_id);
        rule->SrcAddr().SetInverted(inverted);
        rule->SetDirection(TRuleDirection::rdOut);
        rules_->AddRule(std::move(rule));
    }

    bool Matches(const std::string& src, const std::string& src_mac = "02000000000A") {
        TTestFrame frame;
        frame.src = src;
        frame.src_mac = src_mac;
        const std::vector<uint8_t> bytes = frame.Build();
        const TFrameInfo info = frame.Decode();
        TLockableGuard guard(*rules_);
        TCoreRuleStreamItem* stream = nullptr;
        return rules_->FindRule(info, bytes, stream) >= 0;
    }

    size_t CacheSize(uint32_t group_id) {
        TLockableGuard guard(*groups_);
        return groups_->ItemByID(group_id)->MatchCache().size();
    }

    test::TScratchDir scratch_{"group_match"};
    std::unique_ptr<TCoreDB> db_;
    TManualTickSource ticks_{1000};
    TCoreLocalAddrList local_;
    std::unique_ptr<TCoreRuleList> rules_;
    std::unique_ptr<TCoreGroupList> groups_;
};

TEST_F(GroupMatchTest, EntriesMatchAsRuleAddressesDo) {
    using T = TRuleAddrType;
    const uint32_t inner = AddGroup("inner", {{T::atSingleIPv4, "10.0.0.5"}});
    struct TCase {
        const char* label;
        std::vector<TEntry> entries;
        bool rule_inverted;
        std::string src;
        bool hit;
    };
    const std::vector<TCase> cases = {
        {"single", {{T::atSingleIPv4, "10.0.0.5"}}, false, "10.0.0.5", true},
        {"other single", {{T::atSingleIPv4, "10.0.0.6"}}, false, "10.0.0.5", false},
        {"range", {{T::atRangeIPv4, "10.0.0.1,10.0.0.9"}}, false, "10.0.0.5", true},
        {"IPv6 single", {{T::atSingleIPv6, "2001:db8::5"}}, false, "2001:db8::5", true},
        {"IPv6 range", {{T::atRangeIPv6, "2001:db8::1,2001:db8::4"}}, false, "2001:db8::5", false},
        {"hardware", {{T::atSingleHW, "02000000000A"}}, false, "10.0.0.77", true},
        {"local host", {{T::atLocalHost, ""}}, false, "192.168.0.1", true},
        {"any", {{T::atAny, "", true}}, false, "10.0.0.77", true},
        {"inverted entry, other address",
         {{T::atSingleIPv4, "10.0.0.6", true}},
         false,
         "10.0.0.5",
         true},
        {"inverted entry, its address",
         {{T::atSingleIPv4, "10.0.0.5", true}},
         false,
         "10.0.0.5",
         false},
        {"first of several",
         {{T::atSingleIPv4, "10.0.0.1"}, {T::atSingleIPv4, "10.0.0.5"}},
         false,
         "10.0.0.5",
         true},
        {"inner group", {{T::atGroup, std::to_string(inner)}}, false, "10.0.0.5", true},
        {"inverted inner group",
         {{T::atGroup, std::to_string(inner), true}},
         false,
         "10.0.0.5",
         false},
        {"inverted inner group, other address",
         {{T::atGroup, std::to_string(inner), true}},
         false,
         "10.0.0.6",
         true},
        {"inverted rule address", {{T::atSingleIPv4, "10.0.0.5"}}, true, "10.0.0.5", false},
        {"inverted rule address, other address",
         {{T::atSingleIPv4, "10.0.0.5"}},
         true,
         "10.0.0.6",
         true},
        {"empty group", {}, false, "10.0.0.5", false},
    };
    for (const TCase& c : cases) {
        SetRule(AddGroup(c.label, c.entries), c.rule_inverted);
        EXPECT_EQ(Matches(c.src), c.hit) << c.label;
    }
}

// Groups stored by hand (as an older database may hold them) are taken as
// they are at load: a chain deeper than 16 groups stops at the bound and a
// cycle ends there too, instead of recursing without end.
TEST_F(GroupMatchTest, NestingIsFollowedSixteenDeepAndNoFurther) {
    {
        TSQLiteLockGuard lock(*db_);
        for (int id = 1; id <= 20; ++id) {
            db_->ExecSQL(
                Format("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES "
                       "(%d, 'g%d', 0)",
                       id, id));
        }
        // 1 -> 2 -> ... -> 17 -> 10.0.0.5; 18 -> 19 -> 18 (a cycle).
        for (int id = 1; id <= 16; ++id) {
            db_->ExecSQL(
                Format("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, "
                       "GROUP_ID) VALUES (%d, '%d', 0, %d)",
                       static_cast<int>(TRuleAddrType::atGroup), id + 1, id));
        }
        db_->ExecSQL(Format(
            "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, "
            "GROUP_ID) VALUES (%d, '10.0.0.5', 0, 17), (%d, '19', 0, 18), "
            "(%d, '18', 0, 19)",
            static_cast<int>(TRuleAddrType::atSingleIPv4), static_cast<int>(TRuleAddrType::atGroup),
            static_cast<int>(TRuleAddrType::atGroup)));
    }
    {
        TLockableGuard guard(*groups_);
        groups_->Load();
    }
    SetRule(2);  // 2 .. 17: sixteen groups
    EXPECT_TRUE(Matches("10.0.0.5"));
    SetRule(1);  // seventeen
    EXPECT_FALSE(Matches("10.0.0.5"));
    SetRule(18);
    EXPECT_FALSE(Matches("10.0.0.5"));
    SetRule(18, true);
    EXPECT_TRUE(Matches("10.0.0.5"));
}

// A group of more than five entries keeps its outcome per host for the tick
// it was found in; a smaller group scans every time.
TEST_F(GroupMatchTest, LargeGroupsAnswerFromTheirCacheWithinATick) {
    std::vector<TEntry> five;
    for (int i = 1; i <= 5; ++i)
        five.push_back({TRuleAddrType::atSingleIPv4, Format("10.1.0.%d", i)});
    std::vector<TEntry> six = five;
    six.push_back({TRuleAddrType::atSingleIPv4, "10.1.0.6"});
    const uint32_t small = AddGroup("five", five);
    const uint32_t large = AddGroup("six", six);
    const auto add_entry = [&](uint32_t id) {
        TLockableGuard guard(*groups_);
        auto entry = std::make_unique<TGroupAddrItem>();
        entry->SetAddrType(TRuleAddrType::atSingleIPv4);
        entry->SetAsString("10.0.0.5");
        groups_->ItemByID(id)->Items().Add(std::move(entry));
    };

    SetRule(small);
    EXPECT_FALSE(Matches("10.0.0.5"));
    add_entry(small);  // now six entries, but nothing cached yet
    EXPECT_TRUE(Matches("10.0.0.5"));

    SetRule(large);
    EXPECT_FALSE(Matches("10.0.0.5"));
    EXPECT_EQ(CacheSize(large), 1u);
    // Changed behind the list's back: the outcome of this tick stands ...
    add_entry(large);
    EXPECT_FALSE(Matches("10.0.0.5"));
    // ... another host is scanned ...
    EXPECT_TRUE(Matches("10.1.0.6"));
    // ... and in the next tick the entries are scanned again.
    ticks_.Advance();
    EXPECT_TRUE(Matches("10.0.0.5"));
    // A remembered hit is used only while its entry still matches.
    {
        TLockableGuard guard(*groups_);
        TCoreGroupItem* group = groups_->ItemByID(large);
        group->Items().Delete(group->Items().Count() - 1);
    }
    EXPECT_FALSE(Matches("10.0.0.5"));

    // 10.1.0.6 was last found a tick before 10.0.0.5.
    EXPECT_EQ(CacheSize(large), 2u);
    ticks_.Advance(29);
    groups_->PurgeMatchCaches(ticks_.Ticks());
    EXPECT_EQ(CacheSize(large), 1u);
    ticks_.Advance();
    groups_->PurgeMatchCaches(ticks_.Ticks());
    EXPECT_EQ(CacheSize(large), 0u);
}

}  // namespace
}  // namespace qb
