/*
 * Tests the adapter layer. The adapter item has a fixed property order and carries its hardware
 * address as text. TCoreAdapterList refreshes itself from an in-memory driver and mirrors its
 * adapters into the ADAPTER table of a scratch database. TCoreWatch is the thread that waits for
 * the driver's change event and for kernel address notifications, and calls the adapter or address
 * callback only while armed. The AdapterListTest fixture owns the scratch directory, database,
 * driver and list, and CoreWatchTest adds a watch whose adapter callback refreshes that list.
 * Address handling is checked on hand-built netlink messages and, as root, on real loopback
 * changes in a private network namespace.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScratchDir.h"
#include "common/Adapters.h"
#include "common/Error.h"
#include "common/Hash.h"
#include "common/Streaming.h"
#include "core/base/Types.h"
#include "core/engine/Adapters.h"
#include "core/engine/Watch.h"
#include "core/platform/MemoryDriver.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough for a loaded machine; a passing test never waits this long.
constexpr milliseconds kPatience{10000};

// A parse failure is reported as a test failure and returns the address as parsed so far.
THWAddr HW(const char* text) {
    THWAddr addr;
    EXPECT_TRUE(addr.Parse(text));
    return addr;
}

// --- the adapter object on the wire

TEST(AdapterItemTest, PublishesItsPropertiesInOrder) {
    std::vector<std::string> names;
    // Entries lists the base item's properties first, in declaration order.
    for (const TPropertyInfo& entry : TCommonAdapterItem::ClassProperties().Entries()) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"ID", "Name", "MTU", "Medium", "Handle", "HWString"}));
}

TEST(AdapterItemTest, TravelsWithItsHardwareAddressAsText) {
    TCommonAdapterItem item;
    // An ID with the top bit set checks that the unsigned value survives the text form.
    item.SetID(0xDEADBEEF);
    item.SetName("LAN");
    item.SetMTU(9000);
    item.SetMedium(0);
    item.SetHandle(7);
    item.SetHWAddr(HW("00:1a:2b:3c:4d:5e"));

    std::string stream;
    TXMLWriter writer(stream);
    writer.Push();
    writer.OpenElement("item");
    item.SaveToXML(writer);
    writer.Pop();
    writer.Flush();
    // An address given with colons and lower case is written as twelve upper-case hex digits.
    EXPECT_NE(stream.find("<hwstring>001A2B3C4D5E</hwstring>"), std::string::npos) << stream;
    EXPECT_NE(stream.find("<mtu>9000</mtu>"), std::string::npos) << stream;

    TXMLReader reader(stream);
    reader.Load();
    reader.SelectElement("item");
    TCommonAdapterItem copy;
    copy.LoadFromXML(reader);
    EXPECT_EQ(copy.ID(), 0xDEADBEEFu);
    EXPECT_EQ(copy.Name(), "LAN");
    EXPECT_EQ(copy.MTU(), 9000);
    EXPECT_EQ(copy.Handle(), 7u);
    EXPECT_EQ(copy.HWAddr(), item.HWAddr());

    // Text that is no hardware address leaves the all-zero address.
    copy.SetHWString("00-1A-2B-3C-4D");
    EXPECT_EQ(copy.HWAddr(), THWAddr::kZero);
}

// --- the list, its refresh from the driver and the ADAPTER rows

class AdapterListTest : public ::testing::Test {
protected:
    // The database lives under the scratch directory, and the list keeps a reference to it.
    void SetUp() override {
        root_ = scratch_.Str();
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        list_ = std::make_unique<TCoreAdapterList>(*db_);
        ASSERT_TRUE(driver_.Open());
    }
    void TearDown() override {
        // The list goes before the database it refers to.
        list_.reset();
        db_.reset();
    }

    void Refresh() {
        // Refresh is called under the list's own lock, as the service does.
        TLockableGuard guard(*list_);
        list_->Refresh(driver_);
    }

    // "ID|NAME|DESC" per row, by ID.
    std::vector<std::string> Rows() {
        TSQLiteLockGuard lock(*db_);
        db_->FetchTable("SELECT ID, NAME, DESC FROM ADAPTER ORDER BY ID");
        std::vector<std::string> rows;
        for (int row = 1; row <= db_->ResultRowCount(); ++row) {
            // Row r starts at cell r times 3, so the first three cells are skipped and row 1
            // starts at index 3.
            const size_t at = static_cast<size_t>(row) * 3;
            rows.push_back(db_->GetResultSet(at) + "|" + db_->GetResultSet(at + 1) + "|" +
                           db_->GetResultSet(at + 2));
        }
        return rows;
    }

    static std::string Row(const std::string& name, const std::string& desc) {
        return std::to_string(AdapterID(name)) + "|" + name + "|" + desc;
    }

    // Sorted by ID, as Rows() lists them.
    static std::vector<std::string> RowsOf(std::vector<std::pair<std::string, std::string>> rows) {
        // Sorted by adapter ID so the result lines up with the ORDER BY ID query in Rows().
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            return AdapterID(a.first) < AdapterID(b.first);
        });
        std::vector<std::string> texts;
        for (const auto& [name, desc] : rows) texts.push_back(Row(name, desc));
        return texts;
    }

    std::vector<std::string> ListNames() {
        TLockableGuard guard(*list_);
        std::vector<std::string> names;
        for (const auto& item : *list_) names.push_back(item->InternalName());
        return names;
    }

    qb::test::TScratchDir scratch_{"adapters"};
    std::string root_;
    std::unique_ptr<TCoreDB> db_;
    TMemoryDriver driver_;
    std::unique_ptr<TCoreAdapterList> list_;
};

// The ID hashes only the four name bytes; including the terminator gives a different value.
TEST_F(AdapterListTest, IDIsTheHashOfTheNameWithoutTerminator) {
    EXPECT_EQ(AdapterID("eth0"), HashBytes("eth0", 4));
    EXPECT_NE(AdapterID("eth0"), HashBytes("eth0", 5));
    EXPECT_NE(AdapterID("eth0"), AdapterID("eth1"));
}

TEST_F(AdapterListTest, RefreshFillsTheListInDriverOrderAndMirrorsTheRows) {
    const TAdapterHandle lan = driver_.AddAdapter("eth0", HW("02:00:00:00:00:01"), 1500, "LAN");
    // No alias is given and the MTU of 70000 does not fit 16 bits.
    const TAdapterHandle wan = driver_.AddAdapter("eth1", HW("02:00:00:00:00:02"), 70000);
    Refresh();

    ASSERT_EQ(list_->Count(), 2);
    const TCoreAdapterItem& first = *list_->Items(0);
    EXPECT_EQ(first.ID(), AdapterID("eth0"));
    EXPECT_EQ(first.InternalName(), "eth0");
    EXPECT_EQ(first.Name(), "LAN");
    EXPECT_EQ(first.Handle(), lan);
    EXPECT_EQ(first.HWString(), "020000000001");
    EXPECT_EQ(first.MTU(), 1500);
    EXPECT_EQ(first.Medium(), 0u);
    const TCoreAdapterItem& second = *list_->Items(1);
    EXPECT_EQ(second.Name(), "eth1");  // no alias: the interface name
    EXPECT_EQ(second.Handle(), wan);
    EXPECT_EQ(second.MTU(), 65535);  // capped to the 16-bit field
    EXPECT_EQ(list_->FindByID(AdapterID("eth1")), list_->Items(1));

    // Without an alias, DESC also falls back to the interface name.
    EXPECT_EQ(Rows(), RowsOf({{"eth0", "LAN"}, {"eth1", "eth1"}}));
}

TEST_F(AdapterListTest, RefreshReplacesTheRowsOfRemovedRenamedAndStaleAdapters) {
    const TAdapterHandle lan = driver_.AddAdapter("eth0", HW("02:00:00:00:00:01"), 1500, "LAN");
    const TAdapterHandle wan = driver_.AddAdapter("eth1", HW("02:00:00:00:00:02"));
    {
        // A row left by an earlier run for an adapter that is gone.
        TSQLiteLockGuard lock(*db_);
        // The ID 12345 belongs to no current adapter.
        db_->ExecSQL("INSERT INTO ADAPTER (ID, NAME, DESC) VALUES (12345, 'old0', 'Old')");
    }
    Refresh();
    // Only the two current adapters remain, so the refresh removed the stale row.
    EXPECT_EQ(Rows().size(), 2u);

    ASSERT_TRUE(driver_.RemoveAdapter(wan));
    // The adapter keeps its handle and its alias, so the new name lan0 gets a new ID but still
    // shows "LAN".
    ASSERT_TRUE(driver_.ChangeAdapter(lan, "lan0", HW("02:00:00:00:00:99"), 1400));
    Refresh();

    ASSERT_EQ(list_->Count(), 1);
    EXPECT_EQ(list_->Items(0)->ID(), AdapterID("lan0"));
    EXPECT_EQ(list_->Items(0)->HWString(), "020000000099");
    EXPECT_EQ(list_->Items(0)->MTU(), 1400);
    EXPECT_EQ(list_->FindByID(AdapterID("eth0")), nullptr);
    EXPECT_EQ(Rows(), RowsOf({{"lan0", "LAN"}}));
}

TEST_F(AdapterListTest, NoAdaptersOrAFailingDriverLeaveTheRowsAsTheyWere) {
    const TAdapterHandle lan = driver_.AddAdapter("eth0", HW("02:00:00:00:00:01"), 1500, "LAN");
    Refresh();
    const std::vector<std::string> rows = Rows();
    ASSERT_EQ(rows, RowsOf({{"eth0", "LAN"}}));

    // On a failing driver the refresh throws and empties the list, but it leaves the table
    // untouched.
    driver_.SetFaults({.adapters = true});
    try {
        Refresh();
        ADD_FAILURE() << "refresh passed with a failing driver";
    } catch (const EHardException& e) {
        EXPECT_STREQ(e.what(), "Error enumerating adapters");
    }
    EXPECT_EQ(list_->Count(), 0);
    EXPECT_EQ(Rows(), rows);

    driver_.SetFaults({});
    ASSERT_TRUE(driver_.RemoveAdapter(lan));
    // A driver with no adapters also leaves the former rows in place.
    Refresh();
    EXPECT_EQ(list_->Count(), 0);
    EXPECT_EQ(Rows(), rows);
}

TEST_F(AdapterListTest, ARefusedRowKeepsTheFormerRows) {
    driver_.AddAdapter("eth0", HW("02:00:00:00:00:01"), 1500, "LAN");
    Refresh();
    const std::vector<std::string> rows = Rows();
    {
        TSQLiteLockGuard lock(*db_);
        // The trigger aborts only the insert of bad0. eth1 is listed before it, yet the table
        // still shows only eth0, so the rewrite of the rows is undone as a whole.
        db_->ExecSQL(
            "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON ADAPTER WHEN NEW.NAME = 'bad0' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    driver_.AddAdapter("eth1", HW("02:00:00:00:00:02"));
    driver_.AddAdapter("bad0", HW("02:00:00:00:00:03"));
    EXPECT_THROW(Refresh(), ESQLiteException);
    EXPECT_EQ(Rows(), rows);
}

// --- the watch thread

// Counts calls of a callback and lets a test wait for them.
class TCalls {
public:
    // The count changes under the lock, and waiters are woken after it is released.
    void Hit() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate absorbs spurious wakeups. The result is false if the count is still short
        // after kPatience.
        return cv_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// The driver was never opened, so it has no change event and the constructor throws.
TEST(CoreWatchLoopTest, NeedsTheDriversChangeEvent) {
    TMemoryDriver closed;
    try {
        TCoreWatch watch(closed, {}, {});
        ADD_FAILURE() << "a watch without a change event";
    } catch (const ESoftException& e) {
        EXPECT_STREQ(e.what(), "Error assigning adapter change event");
    }
}

// The watch restarts what depends on the adapters the way the service does:
// the callback refreshes the list, so the rows follow every change once armed.
class CoreWatchTest : public AdapterListTest {
protected:
    void SetUp() override {
        AdapterListTest::SetUp();
        watch_ = std::make_unique<TCoreWatch>(
            driver_,
            [this] {
                Refresh();
                adapter_calls_.Hit();
            },
            [this] { address_calls_.Hit(); });
        // The watch starts disarmed.
        watch_->Start();
    }
    void TearDown() override {
        watch_.reset();
        AdapterListTest::TearDown();
    }

    TCalls adapter_calls_;
    TCalls address_calls_;
    std::unique_ptr<TCoreWatch> watch_;
};

TEST_F(CoreWatchTest, DisarmedTakesChangesSilentlyArmedReportsEachOnce) {
    EXPECT_FALSE(watch_->Armed());
    const TAdapterHandle lan = driver_.AddAdapter("eth0", HW("02:00:00:00:00:01"));
    // Handled counts events taken even while disarmed, so this wait proves the change was consumed
    // without a callback.
    ASSERT_TRUE(watch_->WaitForHandled(1, kPatience));
    EXPECT_EQ(adapter_calls_.Count(), 0);
    EXPECT_EQ(Rows().size(), 0u);

    watch_->SetArmed(true);
    driver_.AddAdapter("eth1", HW("02:00:00:00:00:02"));
    ASSERT_TRUE(adapter_calls_.WaitFor(1));
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(Rows(), RowsOf({{"eth0", "eth0"}, {"eth1", "eth1"}}));

    ASSERT_TRUE(driver_.ChangeAdapter(lan, "lan0", HW("02:00:00:00:00:01"), 1500));
    ASSERT_TRUE(adapter_calls_.WaitFor(2));
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"lan0", "eth1"}));

    ASSERT_TRUE(driver_.RemoveAdapter(lan));
    ASSERT_TRUE(adapter_calls_.WaitFor(3));
    // The total is four events: the one taken while disarmed plus the three armed changes.
    ASSERT_TRUE(watch_->WaitForHandled(4, kPatience));
    EXPECT_EQ(Rows(), RowsOf({{"eth1", "eth1"}}));

    // One call per change: an event left set would have called again by now.
    EXPECT_EQ(adapter_calls_.Count(), 3);
    EXPECT_EQ(watch_->Handled(), 4u);
    EXPECT_EQ(address_calls_.Count(), 0);
}

// The first call blocks until released while eth1 is added. Exactly two calls show that the event
// set during the callback is taken once, in the following cycle.
TEST(CoreWatchLoopTest, AChangeDuringTheCallbackIsHandledInTheNextCycle) {
    TMemoryDriver driver;
    ASSERT_TRUE(driver.Open());
    TEvent in_callback;
    TEvent release;
    TCalls calls;
    TCoreWatch watch(driver,
                     [&] {
                         if (calls.Count() == 0) {
                             in_callback.Set();
                             EXPECT_EQ(release.Wait(kPatience), TWaitResult::wrSignaled);
                         }
                         calls.Hit();
                     },
                     {});
    watch.SetArmed(true);
    watch.Start();

    driver.AddAdapter("eth0", HW("02:00:00:00:00:01"));
    ASSERT_EQ(in_callback.Wait(kPatience), TWaitResult::wrSignaled);
    driver.AddAdapter("eth1", HW("02:00:00:00:00:02"));
    release.Set();
    EXPECT_TRUE(calls.WaitFor(2));
    ASSERT_TRUE(watch.WaitForHandled(2, kPatience));
    EXPECT_EQ(calls.Count(), 2);
}

TEST(CoreWatchLoopTest, ACallbackErrorEndsTheThreadWithItsClassName) {
    TMemoryDriver driver;
    ASSERT_TRUE(driver.Open());
    std::mutex mutex;
    std::string reported;
    TEvent error_seen;
    // The fourth argument receives the class name and the exception message when the thread ends
    // on an error.
    TCoreWatch watch(
        driver, [] { throw EHardException("Error enumerating adapters"); }, {},
        [&](const std::string& who, const std::string& message) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                reported = who + " " + message;
            }
            error_seen.Set();
        });
    watch.SetArmed(true);
    watch.Start();

    driver.AddAdapter("eth0", HW("02:00:00:00:00:01"));
    ASSERT_EQ(error_seen.Wait(kPatience), TWaitResult::wrSignaled);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(reported, "TCoreWatch Error enumerating adapters");
}

// --- address notifications

// Builds netlink messages the way the kernel sends them to an address group.
std::vector<uint8_t> AddressMessage(uint16_t type, uint8_t family, uint32_t declared_extra = 0) {
    // The buffer holds one padded header plus ifaddrmsg. declared_extra lengthens nlmsg_len beyond
    // the bytes that are actually there.
    std::vector<uint8_t> bytes(NLMSG_SPACE(sizeof(ifaddrmsg)), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifaddrmsg)) + declared_extra);
    header.nlmsg_type = type;
    ifaddrmsg address{};
    address.ifa_family = family;
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &address, sizeof(address));
    return bytes;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AddressMessagesTest, OnlyAddressesOfTheFamilyCount) {
    const std::vector<uint8_t> new_v4 = AddressMessage(RTM_NEWADDR, AF_INET);
    const std::vector<uint8_t> del_v6 = AddressMessage(RTM_DELADDR, AF_INET6);
    const std::vector<uint8_t> link = AddressMessage(RTM_NEWLINK, AF_INET);
    std::vector<uint8_t> short_header = AddressMessage(RTM_NEWADDR, AF_INET);
    short_header.resize(NLMSG_HDRLEN - 1);
    std::vector<uint8_t> zero_length = AddressMessage(RTM_NEWADDR, AF_INET);
    // A zeroed nlmsg_len means the walk cannot advance, so the address message behind it is never
    // seen.
    zero_length[0] = zero_length[1] = zero_length[2] = zero_length[3] = 0;

    struct TCase {
        const char* what;
        std::vector<uint8_t> bytes;
        int family;
        bool change;
    };
    // A message counts only if it is an address message of the watched family, its declared length
    // fits the bytes and its header is complete.
    const std::vector<TCase> cases = {
        {"new IPv4 address", new_v4, AF_INET, true},
        {"new IPv4 address, IPv6 watch", new_v4, AF_INET6, false},
        {"removed IPv6 address", del_v6, AF_INET6, true},
        {"link message", link, AF_INET, false},
        {"second message counts", Join(link, new_v4), AF_INET, true},
        {"length past the bytes", AddressMessage(RTM_NEWADDR, AF_INET, 64), AF_INET, false},
        {"header cut short", short_header, AF_INET, false},
        {"zero length stops the walk", Join(zero_length, new_v4), AF_INET, false},
        {"nothing", {}, AF_INET, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(AddressMessagesChange(c.bytes, c.family), c.change) << c.what;
    }
}

// Adds or removes an IPv4 address on the loopback interface (index 1) of the
// namespace the socket lives in; the kernel's answer, 0 for success.
int ChangeLoopbackAddress(int fd, uint16_t type, const char* address) {
    // The request is a header, an ifaddrmsg and two four-byte address attributes, each padded to
    // RTA_SPACE(4).
    struct {
        nlmsghdr header;
        ifaddrmsg ifa;
        std::array<uint8_t, 2 * RTA_SPACE(4)> attrs;
    } request{};
    in_addr addr{};
    if (inet_pton(AF_INET, address, &addr) != 1) return -EINVAL;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg)) + 2 * RTA_SPACE(4);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // With NLM_F_EXCL, adding an address that already exists is refused by the kernel.
    if (type == RTM_NEWADDR) request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.ifa.ifa_family = AF_INET;
    request.ifa.ifa_prefixlen = 32;
    request.ifa.ifa_scope = RT_SCOPE_HOST;
    request.ifa.ifa_index = 1;
    size_t at = 0;
    // IFA_LOCAL and IFA_ADDRESS carry the same address, as for a point address on one interface.
    for (const uint16_t attr_type : {uint16_t{IFA_LOCAL}, uint16_t{IFA_ADDRESS}}) {
        rtattr attr{};
        attr.rta_len = RTA_LENGTH(4);
        attr.rta_type = attr_type;
        std::memcpy(request.attrs.data() + at, &attr, sizeof(attr));
        std::memcpy(request.attrs.data() + at + RTA_LENGTH(0), &addr, 4);
        at += RTA_SPACE(4);
    }
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) return -errno;

    alignas(nlmsghdr) std::array<uint8_t, 4096> answer{};
    const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    // A reply too short to hold an error message, or of any other type, is treated as -EIO.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return -EIO;
    nlmsghdr header;
    std::memcpy(&header, answer.data(), sizeof(header));
    if (header.nlmsg_type != NLMSG_ERROR) return -EIO;
    nlmsgerr error;
    std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof(error));
    // The acknowledgement's error field is 0 on success or a negative errno.
    return error.error;
}

// The watch's sockets and a control socket made in a network namespace of
// their own, on a thread that exists only for that: the rest of the process
// and the machine never see the addresses. The namespace goes with the last
// socket.
class AddressWatchTest : public ::testing::Test {
protected:
    // unshare moves only the calling thread into a new namespace. The sockets made on that thread,
    // including the watch's own, stay bound to it after the thread ends.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        ASSERT_TRUE(driver_.Open());
        std::string failure;
        std::thread maker([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                failure = std::string("unshare: ") + std::strerror(errno);
                return;
            }
            control_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            watch_ = std::make_unique<TCoreWatch>(
                driver_, [this] { adapter_calls_.Hit(); }, [this] { address_calls_.Hit(); });
        });
        maker.join();
        // Without permission for a new namespace, the test is skipped rather than failed.
        if (!failure.empty()) GTEST_SKIP() << failure;
        ASSERT_GE(control_fd_, 0);
        ASSERT_TRUE(watch_->WatchesAddresses(AF_INET));
        ASSERT_TRUE(watch_->WatchesAddresses(AF_INET6));
        watch_->Start();
    }
    void TearDown() override {
        // The watch goes first. Closing the last socket afterwards lets the namespace go away.
        watch_.reset();
        if (control_fd_ >= 0) close(control_fd_);
    }

    TMemoryDriver driver_;
    int control_fd_ = -1;
    TCalls adapter_calls_;
    TCalls address_calls_;
    std::unique_ptr<TCoreWatch> watch_;
};

// The first add is consumed while disarmed. The add and the delete made after arming give one
// address call each, and three handled events in all, with no adapter call.
TEST_F(AddressWatchTest, ReportsAddressChangesOnceArmedAndNotBefore) {
    ASSERT_EQ(ChangeLoopbackAddress(control_fd_, RTM_NEWADDR, "10.77.9.1"), 0);
    ASSERT_TRUE(watch_->WaitForHandled(1, kPatience));
    EXPECT_EQ(address_calls_.Count(), 0);

    // The notification was taken while disarmed; the next one is reported.
    watch_->SetArmed(true);
    ASSERT_EQ(ChangeLoopbackAddress(control_fd_, RTM_NEWADDR, "10.77.9.2"), 0);
    ASSERT_TRUE(address_calls_.WaitFor(1));
    ASSERT_EQ(ChangeLoopbackAddress(control_fd_, RTM_DELADDR, "10.77.9.1"), 0);
    ASSERT_TRUE(address_calls_.WaitFor(2));
    ASSERT_TRUE(watch_->WaitForHandled(3, kPatience));
    EXPECT_EQ(address_calls_.Count(), 2);
    EXPECT_EQ(adapter_calls_.Count(), 0);
}

}  // namespace
}  // namespace qb
