// A group's lookup tables against the plain walk over its entries in list
// order: both must name the same first matching entry, for singles, ranges
// and network masks of both versions, hardware addresses, inverted entries,
// entries the tables leave to the walk, and nested groups; and the tables
// follow the entries when a group changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "core/policy/Groups.h"
#include "core/store/DB.h"

namespace qb {
namespace {

using T = TRuleAddrType;

// One entry as a case writes it; Entry() turns it into a TGroupAddrItem, and inverted defaults to
// false, so most cases give only type and text.
struct TEntry {
    T type;
    std::string text;  // "@name": the ID of the group added under that name
    bool inverted = false;
};

// One probe of a case; hw defaults to an address that no entry of the fixed cases names, so only
// the hardware case sets it.
struct TProbe {
    std::string ip;
    std::string hw = "020000000001";
};

const TIPAddr kLocal = TIPAddr::Parse("192.168.0.1");
// Stands in for an address the name cache knows inside the entry's domain.
const TIPAddr kNamed = TIPAddr::Parse("198.51.100.9");

// The rule list's test of a single entry (its Inverted applied).
bool Leaf(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) {
    // Each kind sets hit from the probe alone, and Inverted is applied once, at the return.
    bool hit = false;
    switch (addr.AddrType()) {
        case T::atAny:
            return true;
        case T::atLocalHost:
            hit = ip == kLocal;
            break;
        case T::atSingleIPv4:
        case T::atSingleIPv6:
            hit = ip == addr.Addr();
            break;
        case T::atRangeIPv4:
        case T::atRangeIPv6:
            // The backwards-range case expects this to be false when the first address lies above
            // the last, so that range's inverted copy then matches every probe.
            hit = TIPAddr::InRange(ip, addr.Addr(), addr.AddrLast());
            break;
        case T::atSingleHW:
            hit = hw == addr.HWAddr();
            break;
        case T::atDomainName:
            hit = ip == kNamed;
            break;
        // PlainWalk resolves group entries itself, so only the tables could pass one here; the
        // failure is recorded and hit stays false.
        case T::atGroup:
            ADD_FAILURE() << "a group entry reached the leaf test";
            break;
    }
    return hit != addr.Inverted();
}

// A string that does not parse fails the current test, but HW still returns, so the probe goes on.
THWAddr HW(const std::string& text) {
    THWAddr hw;
    EXPECT_TRUE(hw.Parse(text)) << text;
    return hw;
}

// Each test gets its own scratch database and group list; ids_ maps group names to IDs for '@'
// entries, and now_ is the tick handed to the tables.
class GroupIndexTest : public ::testing::Test {
protected:
    // ids_.at throws for a name not yet added, so a nested group must be added before any group
    // that names it.
    std::unique_ptr<TGroupAddrItem> Entry(const TEntry& e) {
        auto entry = std::make_unique<TGroupAddrItem>();
        entry->SetAddrType(e.type);
        entry->SetAsString(e.text.starts_with('@') ? std::to_string(ids_.at(e.text.substr(1)))
                                                   : e.text);
        entry->SetInverted(e.inverted);
        return entry;
    }

    // The name is also the ids_ key; a second group added under an existing name makes later '@'
    // entries resolve to the newer ID.
    uint32_t AddGroup(const std::string& name, const std::vector<TEntry>& entries) {
        auto group = std::make_unique<TCoreGroupItem>();
        group->SetName(name);
        for (const TEntry& e : entries) group->Items().Add(Entry(e));
        const uint32_t id = groups_.AddItemLocked(std::move(group))->ID();
        ids_[name] = id;
        return id;
    }

    // The entries in list order, each tested in full, as matching went before
    // the tables; a nested group by the same walk.
    int32_t PlainWalk(uint32_t id, const TIPAddr& ip, const THWAddr& hw, int depth = 1) {
        // The group list is locked for the whole walk, and each nested level takes its own guard.
        TLockableGuard guard(groups_);
        const TGroupAddrList& entries = groups_.ItemByID(id)->Items();
        // Walks in list order and stops at the first hit, so a later duplicate or overlapping
        // entry never changes the result.
        for (int32_t i = 0; i < entries.Count(); ++i) {
            const TGroupAddrItem& e = *entries.Items(i);
            const bool hit =
                e.AddrType() == T::atGroup
                    ? depth < TCoreGroupList::kMaxNesting &&
                          (PlainWalk(e.GroupID(), ip, hw, depth + 1) >= 0) != e.Inverted()
                    : Leaf(e, ip, hw);
            if (hit) return i;
        }
        // -1 means no entry matched; the cases expect it for addresses outside every entry.
        return -1;
    }

    // Through the tables; a new tick every time, so no cached outcome answers.
    int32_t Indexed(uint32_t id, const TIPAddr& ip, const THWAddr& hw) {
        // now_ is incremented before the call, so the first query runs at tick 1001 and no two
        // queries share a tick; Leaf is the same test PlainWalk uses, so both sides judge single
        // entries alike.
        return groups_.FirstMatchingEntry(id, ip, hw, ++now_, Leaf);
    }

    // Joins every entry's text with "; " for the message of a failed random round.
    std::string Describe(uint32_t id) {
        TLockableGuard guard(groups_);
        std::string text;
        for (const auto& e : groups_.ItemByID(id)->Items()) text += e->ToString() + "; ";
        return text;
    }

    // Members are built in declaration order: db_ needs scratch_'s path and groups_ needs *db_, so
    // these three must keep this order.
    test::TScratchDir scratch_{"group_index"};
    std::unique_ptr<TCoreDB> db_ = std::make_unique<TCoreDB>(scratch_.Str() + "/data");
    TCoreGroupList groups_{*db_};
    std::map<std::string, uint32_t> ids_;
    uint32_t now_ = 1000;
};

TEST_F(GroupIndexTest, TablesAgreeWithThePlainWalk) {
    // The nested case's @outer and @inner entries resolve through ids_, so these groups are added
    // before the cases; outer reaches inner's entries one level down.
    AddGroup("inner", {{T::atSingleIPv4, "10.0.0.5"}, {T::atRangeIPv4, "10.1.0.0,10.1.255.255"}});
    AddGroup("outer", {{T::atSingleIPv4, "10.9.0.1"}, {T::atGroup, "@inner"}});
    struct TCase {
        const char* label;
        std::vector<TEntry> entries;
        std::vector<TProbe> probes;
        // Positions the table expects, one per probe (checked on top of the
        // agreement, so that a walk and tables wrong the same way still fail).
        std::vector<int32_t> expected;
    };
    const std::vector<TCase> cases = {
        {"singles; a duplicate keeps its first place",
         {{T::atSingleIPv4, "10.0.0.1"},
          {T::atSingleIPv4, "10.0.0.2"},
          {T::atSingleIPv4, "10.0.0.1"},
          {T::atSingleIPv6, "2001:db8::1"}},
         {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"2001:db8::1"}, {"::a00:1"}},
         {0, 1, -1, 3, -1}},
        {"overlapping ranges: the first in the list covering the address",
         {{T::atRangeIPv4, "10.0.1.0,10.0.1.255"},
          {T::atRangeIPv4, "10.0.0.0,10.255.255.255"},
          {T::atRangeIPv4, "10.0.1.128,10.0.1.130"},
          {T::atSingleIPv4, "10.0.1.129"},
          {T::atRangeIPv4, "10.0.2.0,10.0.2.9"}},
         {{"10.0.1.129"},
          {"10.0.0.255"},
          {"10.0.2.5"},
          {"9.255.255.255"},
          {"11.0.0.0"},
          {"10.255.255.255"},
          {"10.0.1.0"}},
         {0, 1, 1, -1, -1, 1, 0}},
        {"a narrow range before a wide one",
         {{T::atRangeIPv4, "10.0.1.128,10.0.1.130"}, {T::atRangeIPv4, "10.0.0.0,10.0.255.255"}},
         {{"10.0.1.127"}, {"10.0.1.128"}, {"10.0.1.130"}, {"10.0.1.131"}},
         {1, 0, 0, 1}},
        {"network masks",
         {{T::atRangeIPv4, "192.168.4.0,192.168.7.255"},                           // /22
          {T::atRangeIPv4, "172.16.0.0,172.31.255.255"},                           // /12
          {T::atRangeIPv4, "192.168.5.17,192.168.5.17"},                           // /32
          {T::atRangeIPv4, "0.0.0.0,255.255.255.255"},                             // /0
          {T::atRangeIPv6, "2001:db8:0:1::,2001:db8:0:1:ffff:ffff:ffff:ffff"},     // /64
          {T::atRangeIPv6, "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},  // /32
         {{"192.168.3.255"},
          {"192.168.4.0"},
          {"192.168.5.17"},
          {"192.168.8.0"},
          {"172.31.255.255"},
          {"172.32.0.0"},
          {"2001:db8:0:1::5"},
          {"2001:db8:0:2::5"},
          {"2001:db9::"},
          {"::"}},
         {3, 0, 0, 3, 1, 3, 4, 5, -1, -1}},
        {"the ends of the address spaces",
         {{T::atRangeIPv4, "0.0.0.0,0.0.0.0"},
          {T::atRangeIPv4, "255.255.255.255,255.255.255.255"},
          {T::atRangeIPv6, "::,::1"},
          {T::atRangeIPv6,
           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe,"
           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
         {{"0.0.0.0"},
          {"0.0.0.1"},
          {"255.255.255.254"},
          {"255.255.255.255"},
          {"::"},
          {"::1"},
          {"::2"},
          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd"}},
         {0, -1, -1, 1, 2, 2, -1, 3, -1}},
        {"IPv4 and IPv6 with the same leading bytes stay apart",
         {{T::atRangeIPv6, "2001:db8::,2001:db8::ffff"},
          {T::atSingleIPv4, "32.1.13.184"},
          {T::atRangeIPv4, "32.1.13.0,32.1.13.255"}},
         {{"32.1.13.184"}, {"32.1.13.1"}, {"2001:db8::1"}, {"2001:db8::1:0"}},
         {1, 2, 0, -1}},
        {"ranges backwards or across versions hold nothing, inverted everything",
         {{T::atRangeIPv4, "10.0.0.9,10.0.0.1"},
          {T::atRangeIPv4, "10.0.0.1,2001:db8::1"},
          {T::atSingleIPv4, "10.0.0.5"},
          {T::atRangeIPv4, "10.0.0.9,10.0.0.1", true}},
         {{"10.0.0.5"}, {"10.0.0.1"}, {"2001:db8::1"}},
         {2, 3, 3}},
        {"inverted entries",
         {{T::atSingleIPv4, "10.0.0.6"},
          {T::atRangeIPv4, "10.0.0.0,10.0.0.255", true},
          {T::atSingleIPv4, "10.0.1.7", true},
          {T::atSingleIPv6, "2001:db8::1"}},
         {{"10.0.0.6"}, {"10.0.1.1"}, {"10.0.1.7"}, {"10.0.0.7"}, {"2001:db8::1"}},
         {0, 1, 1, 2, 1}},
        {"hardware addresses",
         {{T::atSingleHW, "02000000000A"},
          {T::atSingleIPv4, "10.0.0.5"},
          {T::atSingleHW, "02000000000B", true}},
         {{"10.0.0.5", "02000000000A"},
          {"10.0.0.5", "02000000000B"},
          {"10.0.0.6", "02000000000B"},
          {"10.0.0.6", "02000000000C"}},
         {0, 1, -1, 2}},
        {"any, whatever its Inverted, before later entries",
         {{T::atSingleIPv4, "10.0.0.5"}, {T::atAny, "", true}, {T::atSingleIPv4, "10.0.0.6"}},
         {{"10.0.0.5"}, {"10.0.0.6"}, {"2001:db8::1"}},
         {0, 1, 1}},
        {"local host and domain entries between table entries",
         {{T::atSingleIPv4, "198.51.100.9"},
          {T::atLocalHost, ""},
          {T::atDomainName, "example.com"},
          {T::atRangeIPv4, "192.168.0.0,192.168.255.255"},
          {T::atDomainName, "example.org", true}},
         {{"192.168.0.1"}, {"198.51.100.9"}, {"192.168.0.2"}, {"10.0.0.1"}},
         {1, 0, 3, 4}},
        {"nested groups, plain and inverted",
         {{T::atSingleIPv4, "10.0.0.9"},
          {T::atGroup, "@outer"},
          {T::atRangeIPv4, "10.1.0.0,10.1.0.9"},
          {T::atGroup, "@inner", true}},
         {{"10.0.0.5"}, {"10.1.0.3"}, {"10.9.0.1"}, {"10.0.0.9"}, {"10.2.0.1"}},
         {1, 1, 1, 0, 3}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case becomes a new group named by its label, so the cases share one group list but
        // not their entries.
        const uint32_t id = AddGroup(c.label, c.entries);
        // A case with a missing expectation stops here instead of reading past the vector.
        ASSERT_EQ(c.probes.size(), c.expected.size());
        for (size_t i = 0; i < c.probes.size(); ++i) {
            const TIPAddr ip = TIPAddr::Parse(c.probes[i].ip);
            const THWAddr hw = HW(c.probes[i].hw);
            const int32_t indexed = Indexed(id, ip, hw);
            // Agreement with the walk and the listed position are checked separately, and each
            // reports the probe address.
            EXPECT_EQ(indexed, PlainWalk(id, ip, hw)) << c.probes[i].ip;
            EXPECT_EQ(indexed, c.expected[i]) << c.probes[i].ip;
        }
    }
}

// Random groups over a few addresses, so that ranges overlap, touch and
// repeat, probed at every address of the space and just outside it.
TEST_F(GroupIndexTest, RandomGroupsAgreeWithThePlainWalk) {
    // A fixed seed makes every run draw the same groups and probes, so a failing round can be
    // repeated.
    std::mt19937 random(20261214);
    // Draws 0 to n-1 by taking one generator output modulo n.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    using TAddrText = std::string (*)(int);
    // Captureless lambdas convert to the plain function pointer type, so v4 and v6 can be chosen
    // and iterated as values.
    const TAddrText v4 = [](int i) { return "10.0.0." + std::to_string(i); };
    const TAddrText v6 = [](int i) { return "2001:db8::" + std::to_string(i); };
    const std::vector<std::string> hws = {"020000000001", "020000000002", "020000000003"};
    // Every atGroup entry in a round names this group, whose range and single v6(7) fall among the
    // generated addresses.
    AddGroup("nested", {{T::atRangeIPv4, "10.0.0.3,10.0.0.5"}, {T::atSingleIPv6, v6(7)}});
    for (int round = 0; round < 40; ++round) {
        std::vector<TEntry> entries;
        const int count = 1 + pick(30);
        for (int i = 0; i < count; ++i) {
            // About one entry in eight is inverted.
            const bool inverted = pick(8) == 0;
            const auto addr = pick(2) == 0 ? v4 : v6;
            // Of nine outcomes, 0–1 give a single, 2–4 a range, 5 hardware, 6 local host and 7 the
            // nested group; 8 gives any with chance one in four and otherwise nothing, so a round
            // may hold fewer than count entries.
            switch (pick(9)) {
                case 0:
                case 1:
                    // Entry addresses stay within 0..19 of the chosen version, so entries often
                    // repeat or overlap.
                    entries.push_back({T::atSingleIPv4, addr(pick(20)), inverted});
                    break;
                case 2:
                case 3:
                case 4:  // sometimes backwards
                    entries.push_back(
                        {T::atRangeIPv4, addr(pick(20)) + "," + addr(pick(20)), inverted});
                    break;
                case 5:
                    entries.push_back({T::atSingleHW, hws[static_cast<size_t>(pick(3))], inverted});
                    break;
                case 6:
                    entries.push_back({T::atLocalHost, "", inverted});
                    break;
                case 7:
                    entries.push_back({T::atGroup, "@nested", inverted});
                    break;
                default:
                    if (pick(4) == 0) entries.push_back({T::atAny, "", inverted});
                    break;
            }
        }
        const uint32_t id = AddGroup("random" + std::to_string(round), entries);
        // Probes run from 0 to 21, so 20 and 21 lie past every drawn entry address.
        for (int a = 0; a <= 21; ++a) {
            for (const TAddrText addr : {v4, v6}) {
                const TIPAddr ip = TIPAddr::Parse(addr(a));
                // The hardware address is drawn per probe, so a hardware entry hits on some probes
                // and not others.
                const THWAddr hw = HW(hws[static_cast<size_t>(pick(3))]);
                // ASSERT ends the test at the first disagreement, with the probe and the whole
                // group described.
                ASSERT_EQ(Indexed(id, ip, hw), PlainWalk(id, ip, hw))
                    << addr(a) << " in " << Describe(id);
            }
        }
    }
}

// The tables follow the entries: added or removed behind the list's back,
// edited in place and then stored, and loaded again.
TEST_F(GroupIndexTest, TablesFollowChangedEntries) {
    const uint32_t id = AddGroup("g", {{T::atSingleIPv4, "10.0.0.1"}});
    const TIPAddr first = TIPAddr::Parse("10.0.0.1");
    const TIPAddr second = TIPAddr::Parse("10.0.0.2");
    const THWAddr hw;
    ASSERT_EQ(Indexed(id, second, hw), -1);
    {
        TLockableGuard guard(groups_);
        // Added straight to the entry list under the lock, without UpdateItems.
        groups_.ItemByID(id)->Items().Add(Entry({T::atSingleIPv4, "10.0.0.2"}));
    }
    // The new entry is second in the list, so its position is 1.
    EXPECT_EQ(Indexed(id, second, hw), 1);
    {
        TLockableGuard guard(groups_);
        groups_.ItemByID(id)->Items().Delete(0);
    }
    EXPECT_EQ(Indexed(id, first, hw), -1);
    EXPECT_EQ(Indexed(id, second, hw), 0);
    {
        // Edited in place, then stored.
        TLockableGuard guard(groups_);
        TCoreGroupItem* group = groups_.ItemByID(id);
        group->Items().Items(0)->SetAsString("10.0.0.1");
        groups_.UpdateItems({group});
    }
    EXPECT_EQ(Indexed(id, first, hw), 0);
    EXPECT_EQ(Indexed(id, second, hw), -1);
    {
        // Reloaded from the tables.
        TLockableGuard guard(groups_);
        // Load reads the groups again from the database, so the same answers afterwards need the
        // stored edit to have reached it.
        groups_.Load();
    }
    EXPECT_EQ(Indexed(id, first, hw), 0);
    EXPECT_EQ(Indexed(id, second, hw), -1);
}

}  // namespace
}  // namespace qb
