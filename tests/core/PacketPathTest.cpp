// The packet path on the memory driver: capture threads, ProcessFrame, the
// sender threads and the core's start-up and adapter restarts around them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ScratchDir.h"
#include "core/engine/Sender.h"
#include "core/engine/Thread.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Process.h"
#include "core/service/Main.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The upper bound for every wait in this file, so a stuck path fails the test instead of hanging
// it.
constexpr auto kPatience = 10s;

// The memory driver behind a layer that tells waiting tests about every call
// that hands frames back or changes tunnel mode, records the size of every
// send batch, and can hold the senders inside their driver call.
class TObservedDriver final : public TPacketDriver {
public:
    // One entry per send call: which side it went to and how many frames it carried.
    struct TBatch {
        bool to_stack = false;
        size_t size = 0;
    };

    // Calls made straight on the wrapped driver do not Poke. WaitFor still sees their effects
    // through its 5 ms re-checks.
    TMemoryDriver& Memory() { return memory_; }

    // Waits (bounded) until the predicate holds. It is checked after every
    // observed call and Poke, and every few milliseconds for what no call
    // announces.
    bool WaitFor(const std::function<bool()>& done) {
        // done runs while mutex_ is held. It must not wait on anything that a thread needs while
        // that thread is blocked on mutex_ in Enter or Poke.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::unique_lock lock(mutex_);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            cv_.wait_for(lock, 5ms);
        }
        return true;
    }
    // Wakes WaitFor.
    void Poke() {
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }
    // From now on every send call blocks until Step lets one through or
    // Release lets all through.
    void Hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Steps add up: a step given while no call waits is used by the next held call.
    void Step() {
        {
            std::lock_guard lock(mutex_);
            ++steps_;
        }
        cv_.notify_all();
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    // Waits until the n-th held call (counted from 1) is blocked.
    bool WaitUntilHolding(int n = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return held_calls_ >= n && blocked_; });
    }
    std::vector<TBatch> Batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

    bool Open() override { return memory_.Open(); }
    bool IsLoaded() const override { return memory_.IsLoaded(); }
    void Close() override { memory_.Close(); }
    std::optional<std::vector<TDriverAdapter>> GetAdapters() override {
        return memory_.GetAdapters();
    }
    // The wrapped driver's error is copied so readers of this driver's LastError see its message.
    // The Poke wakes StartThread, which waits for tunnel mode.
    bool SetTunnelMode(TAdapterHandle adapter, bool on) override {
        const bool ok = memory_.SetTunnelMode(adapter, on);
        if (!ok) SetLastError(memory_.LastError());
        Poke();
        return ok;
    }
    int FrameEventFd(TAdapterHandle adapter) override {
        const int fd = memory_.FrameEventFd(adapter);
        if (fd < 0) SetLastError(memory_.LastError());
        return fd;
    }
    size_t ReadPackets(TAdapterHandle adapter, std::span<TDriverFrame> frames) override {
        return memory_.ReadPackets(adapter, frames);
    }
    // The batch is recorded and possibly held before the frames reach the memory driver. The Poke
    // afterwards lets waiters pick up the handed frames at once.
    bool SendToStack(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override {
        Enter(true, frames.size());
        const bool ok = memory_.SendToStack(adapter, frames);
        Poke();
        return ok;
    }
    bool SendToNetwork(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override {
        Enter(false, frames.size());
        const bool ok = memory_.SendToNetwork(adapter, frames);
        Poke();
        return ok;
    }
    void DropPackets(std::span<const uint64_t> packet_ids) override {
        memory_.DropPackets(packet_ids);
        Poke();
    }
    bool FlushQueue(TAdapterHandle adapter) override { return memory_.FlushQueue(adapter); }
    std::optional<uint32_t> GetHwFilter(TAdapterHandle adapter) override {
        return memory_.GetHwFilter(adapter);
    }
    bool SetHwFilter(TAdapterHandle adapter, uint32_t filter) override {
        return memory_.SetHwFilter(adapter, filter);
    }
    int AdapterChangeEventFd() override { return memory_.AdapterChangeEventFd(); }
    void ClearAdapterChangeEvent() override { memory_.ClearAdapterChangeEvent(); }
    bool SetLanFilter(std::span<const TLanFilterRange> ranges) override {
        return memory_.SetLanFilter(ranges);
    }
    TDriverCounters Counters() const override { return memory_.Counters(); }

private:
    // Every call is recorded, held or not. A held call counts itself, marks itself blocked and
    // wakes WaitUntilHolding. It then waits for Release or a step and uses up one step if there is
    // one. The wait is bounded by kPatience: after a timeout the call goes on while hold_ is still
    // set.
    void Enter(bool to_stack, size_t size) {
        std::unique_lock lock(mutex_);
        batches_.push_back({to_stack, size});
        if (!hold_) return;
        ++held_calls_;
        blocked_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kPatience, [&] { return !hold_ || steps_ > 0; });
        if (steps_ > 0) --steps_;
        blocked_ = false;
    }
    TMemoryDriver memory_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    int steps_ = 0;
    int held_calls_ = 0;
    bool blocked_ = false;
    std::vector<TBatch> batches_;
};

// Frames of several kinds; `tag` makes each one distinct.
std::vector<uint8_t> Udp4Frame(uint8_t tag) {
    std::vector<uint8_t> f = {0x02, 0,    0, 0,  0,  0x02, 0x02, 0, 0,    0,    0, 0x01,
                              0x08, 0x00,                                              // Ethernet
                              0x45, 0,    0, 30, 0,  tag,  0,    0, 64,   17,   0, 0,  // IPv4
                              10,   77,   1, 2,  10, 77,   2,    2, 0x30, 0x39, 0, 53,
                              0,    10,   0, 0,  // UDP 12345 -> 53
                              tag,  0xEE};
    return f;
}

std::vector<uint8_t> Tcp4Frame(uint8_t tag) {
    std::vector<uint8_t> f = {
        0x02, 0,    0,    0, 0,  0x01, 0x02, 0, 0,  0,  0,    0x02, 0x08, 0x00, 0x45, 0, 0,    40,
        0,    tag,  0x40, 0, 64, 6,    0,    0, 10, 77, 2,    2,    10,   77,   1,    2, 0x01, 0xBB,
        0xC3, 0x50, 0,    0, 0,  1,    0,    0, 0,  0,  0x50, 0x12, 0xFF, 0xFF, 0,    0, 0,    0};
    // Index 17 is set to the length after the first 14 bytes: 54 - 14 = 40, the value already
    // written there.
    f[17] = static_cast<uint8_t>(f.size() - 14);
    return f;
}

std::vector<uint8_t> ArpFrame(uint8_t tag) {
    // The frame is padded to 42 bytes with the tag, so the tag also makes these frames distinct.
    std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0,
                              tag,  0x08, 0x06, 0,    1,    0x08, 0,    6, 4, 0, 1};
    f.resize(42, tag);
    return f;
}

std::vector<uint8_t> VlanTcpFrame(uint8_t tag) {
    std::vector<uint8_t> f = Tcp4Frame(tag);
    const uint8_t vlan[] = {0x81, 0x00, 0x00, 0x2A};
    // The four bytes go in at offset 12, after the two six-byte addresses, so the frame grows by
    // four.
    f.insert(f.begin() + 12, std::begin(vlan), std::end(vlan));
    return f;
}

// An IPv4 header cut short: decoding stops early, the frame still passes.
std::vector<uint8_t> TruncatedFrame(uint8_t tag) {
    std::vector<uint8_t> f = Udp4Frame(tag);
    // 20 bytes keep the 14 Ethernet bytes and only the first 6 of the IPv4 header.
    f.resize(20);
    return f;
}

// What one Inject was expected to yield: the adapter, the side, the exact bytes and the packet ID
// the driver returned.
struct TInjected {
    TAdapterHandle adapter;
    uint32_t direction;
    std::vector<uint8_t> bytes;
    uint64_t id;
};

class PacketPathTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver_.Open()); }
    // The capture threads are destroyed first; they reach the sender through their context and
    // must stop before it goes.
    void TearDown() override {
        threads_.clear();
        sender_.reset();
    }

    TAdapterHandle AddAdapter(const std::string& name, uint8_t last_byte) {
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last_byte};
        return memory().AddAdapter(name, THWAddr(std::span<const uint8_t, 6>(mac)));
    }

    TMemoryDriver& memory() { return driver_.Memory(); }

    // Each call replaces the previous sender and processor, so the looped tests get fresh ones per
    // case.
    void MakeSender(size_t capacity = TCoreFrameSenderThread::kQueueCapacity) {
        sender_ = std::make_unique<TCoreFrameSender>(driver_, Sink(), capacity);
        processor_ = std::make_unique<TCoreFrameProcessor>(*sender_);
    }

    TCoreThreadContext Context() {
        return TCoreThreadContext{driver_,
                                  *sender_,
                                  *processor_,
                                  restarting_,
                                  [this](TLogItemSeverity severity, const std::string& text) {
                                      std::lock_guard lock(log_mutex_);
                                      log_.emplace_back(severity, text);
                                  },
                                  Sink()};
    }

    // Each error is stored as "who message". The Poke makes a pending WaitFor re-check at once.
    TErrorSink Sink() {
        return [this](const std::string& who, const std::string& message) {
            {
                std::lock_guard lock(log_mutex_);
                errors_.push_back(who + " " + message);
            }
            driver_.Poke();
        };
    }

    // Starts a capture thread on the adapter and waits until it captures.
    TCoreThread& StartThread(TAdapterHandle adapter, const std::string& name) {
        TCoreThreadAdapter a;
        a.handle = adapter;
        a.name = name;
        // The ID is derived from the handle, 100 + adapter, so threads on different adapters get
        // different IDs.
        a.id = 100 + adapter;
        threads_.push_back(std::make_unique<TCoreThread>(Context(), a));
        threads_.back()->Start();
        EXPECT_TRUE(driver_.WaitFor([&] { return memory().InTunnelMode(adapter); }));
        return *threads_.back();
    }

    // Frames read back from the driver as a capture thread would, so they
    // are held packets the senders must hand back.
    std::vector<TDriverFrame> ReadHeld(TAdapterHandle adapter, uint32_t direction, size_t n) {
        EXPECT_TRUE(memory().SetTunnelMode(adapter, true));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NE(memory().Inject(adapter, direction, Udp4Frame(static_cast<uint8_t>(i))), 0u);
        }
        std::vector<TDriverFrame> frames(n);
        size_t got = 0;
        while (got < n) {
            const size_t read = memory().ReadPackets(adapter, std::span(frames).subspan(got));
            if (read == 0) break;
            got += read;
        }
        EXPECT_EQ(got, n);
        return frames;
    }

    std::vector<std::string> Logged(TLogItemSeverity severity) {
        std::lock_guard lock(log_mutex_);
        std::vector<std::string> out;
        for (const auto& [s, text] : log_) {
            if (s == severity) out.push_back(text);
        }
        return out;
    }

    TObservedDriver driver_;
    // Shared with every context; the capture threads read it when they stop.
    std::atomic<bool> restarting_{false};
    std::unique_ptr<TCoreFrameSender> sender_;
    std::unique_ptr<TCoreFrameProcessor> processor_;
    std::vector<std::unique_ptr<TCoreThread>> threads_;
    std::mutex log_mutex_;
    std::vector<std::pair<TLogItemSeverity, std::string>> log_;
    std::vector<std::string> errors_;
};

// Until a console asks, no tick of the first minute counts as watched, so
// no connection entries are kept for nobody.
TEST_F(PacketPathTest, LiveUsageIsUnwatchedUntilAConsoleAsks) {
    MakeSender();
    // With no request recorded, every tick, including those well past the window, counts as
    // unwatched.
    for (uint32_t tick : {0u, 1u, kLiveUsageWindow - 1, kLiveUsageWindow, 100000u}) {
        EXPECT_FALSE(IsLiveUsageWatched(tick, processor_->LastLiveUsageRequest())) << tick;
    }
    processor_->SetLastLiveUsageRequest(7);
    // After a request at tick 7, tick 7 + kLiveUsageWindow - 1 is still watched.
    EXPECT_TRUE(IsLiveUsageWatched(7 + kLiveUsageWindow - 1, processor_->LastLiveUsageRequest()));
}

TEST_F(PacketPathTest, FramesPassUnchangedOnTheirOwnSideInBothDirections) {
    const TAdapterHandle lan = AddAdapter("lan0", 1);
    const TAdapterHandle wan = AddAdapter("wan0", 2);
    MakeSender();
    StartThread(lan, "LAN");
    StartThread(wan, "WAN");

    using TMaker = std::vector<uint8_t> (*)(uint8_t);
    const TMaker makers[] = {Udp4Frame, Tcp4Frame, ArpFrame, VlanTcpFrame, TruncatedFrame};
    std::vector<TInjected> injected;
    uint8_t tag = 0;
    // 20 rounds of 5 makers on 2 adapters and 2 sides inject 400 frames, 100 per adapter and side.
    // The byte tag wraps, so the packet IDs tell the frames apart.
    for (int round = 0; round < 20; ++round) {
        for (TMaker make : makers) {
            for (TAdapterHandle adapter : {lan, wan}) {
                for (uint32_t direction : {kFrameReceived, kFrameSent}) {
                    std::vector<uint8_t> bytes = make(++tag);
                    const uint64_t id = memory().Inject(adapter, direction, bytes);
                    ASSERT_NE(id, 0u);
                    injected.push_back({adapter, direction, std::move(bytes), id});
                }
            }
        }
    }
    std::vector<TMemoryDriver::THandedFrame> to_stack;
    std::vector<TMemoryDriver::THandedFrame> to_network;
    // Each check drains both handed lists into the local vectors until every injected frame is
    // back.
    ASSERT_TRUE(driver_.WaitFor([&] {
        for (auto& f : memory().TakeSentToStack()) to_stack.push_back(f);
        for (auto& f : memory().TakeSentToNetwork()) to_network.push_back(f);
        return to_stack.size() + to_network.size() == injected.size();
    }));

    // Per adapter and side, every frame in injection order, bytes untouched.
    for (TAdapterHandle adapter : {lan, wan}) {
        for (uint32_t direction : {kFrameReceived, kFrameSent}) {
            std::vector<const TInjected*> expected;
            for (const TInjected& i : injected) {
                if (i.adapter == adapter && i.direction == direction) expected.push_back(&i);
            }
            std::vector<const TMemoryDriver::THandedFrame*> got;
            // Frames read as received must come out on the stack side, frames read as sent on the
            // network side.
            for (const auto& f : direction == kFrameReceived ? to_stack : to_network) {
                if (f.adapter == adapter) got.push_back(&f);
            }
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) {
                const TDriverFrame& frame = got[k]->frame;
                EXPECT_FALSE(got[k]->unread);
                EXPECT_EQ(frame.packet_id, expected[k]->id);
                EXPECT_EQ(frame.device_flags, direction);
                EXPECT_FALSE(frame.modified);
                const auto bytes = frame.Bytes();
                EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected[k]->bytes);
            }
        }
    }
    EXPECT_TRUE(memory().TakeDropped().empty());
    EXPECT_EQ(memory().Counters().held, 0u);

    // Destroying the threads stops capture, which must switch tunnel mode off on both adapters.
    threads_.clear();
    EXPECT_FALSE(memory().InTunnelMode(lan));
    EXPECT_FALSE(memory().InTunnelMode(wan));
    // Each stopping thread logs its adapter's counts; 100 frames per side.
    TFrameCounts expected;
    expected.read_received = expected.read_sent = 100;
    expected.to_stack = expected.to_network = 100;
    std::vector<std::string> info = Logged(TLogItemSeverity::isInfo);
    // The two threads stop in no fixed order, so their count lines are sorted before comparing.
    std::sort(info.begin(), info.end());
    EXPECT_EQ(info, (std::vector<std::string>{TCoreThread::CountsText("LAN", expected),
                                              TCoreThread::CountsText("WAN", expected)}));
    EXPECT_TRUE(Logged(TLogItemSeverity::isWarning).empty());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(PacketPathTest, FramesQueuedWhileTheSenderIsBusyLeaveInFullBatches) {
    const TAdapterHandle lan = AddAdapter("lan0", 1);
    MakeSender();
    sender_->AddAdapter(lan);
    // 301 frames: one for the held call and 300 more to queue behind it.
    std::vector<TDriverFrame> frames = ReadHeld(lan, kFrameReceived, 301);

    driver_.Hold();
    sender_->Send(lan, frames[0]);
    ASSERT_TRUE(driver_.WaitUntilHolding());
    // These 300 queue while the sender is stuck in the driver. After Release they leave in batches
    // of at most 256: 256 then 44.
    for (size_t i = 1; i < frames.size(); ++i) sender_->Send(lan, frames[i]);
    driver_.Release();

    std::vector<TMemoryDriver::THandedFrame> sent;
    ASSERT_TRUE(driver_.WaitFor([&] {
        for (auto& f : memory().TakeSentToStack()) sent.push_back(f);
        return sent.size() == frames.size();
    }));
    const std::vector<TObservedDriver::TBatch> batches = driver_.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size, 1u);
    EXPECT_EQ(batches[1].size, 256u);
    EXPECT_EQ(batches[2].size, 44u);
    for (const auto& batch : batches) EXPECT_TRUE(batch.to_stack);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].frame.packet_id, frames[i].packet_id);
    EXPECT_TRUE(memory().TakeSentToNetwork().empty());

    // Removing the adapter hands back its totals: all 301 to the stack, none dropped.
    const std::optional<TFrameCounts> counts = sender_->RemoveAdapter(lan);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->to_stack, 301u);
    EXPECT_EQ(counts->dropped_received, 0u);
}

TEST_F(PacketPathTest, RingGrowsPastItsFirstSizeKeepingTheOrder) {
    const TAdapterHandle wan = AddAdapter("wan0", 2);
    MakeSender();
    sender_->AddAdapter(wan);
    // The expected batch sizes below fit an initial ring of 512: the 44 left plus 2 * 512 new
    // frames is 1068 = 4 * 256 + 44.
    const size_t total = 1 + 300 + 2 * TCoreFrameSenderThread::kInitialRingSize;
    std::vector<TDriverFrame> frames = ReadHeld(wan, kFrameSent, total);

    driver_.Hold();
    sender_->Send(wan, frames[0]);
    ASSERT_TRUE(driver_.WaitUntilHolding(1));
    size_t next = 1;
    for (; next < 301; ++next) sender_->Send(wan, frames[next]);
    // The sender takes 256 of the 300 and blocks again: the ring now starts
    // in its middle, and the frames that follow wrap round and then make it
    // grow twice.
    driver_.Step();
    ASSERT_TRUE(driver_.WaitUntilHolding(2));
    // These frames go into a ring that starts mid-way, wrap round, and then outgrow it.
    for (; next < total; ++next) sender_->Send(wan, frames[next]);
    driver_.Release();

    std::vector<TMemoryDriver::THandedFrame> sent;
    ASSERT_TRUE(driver_.WaitFor([&] {
        for (auto& f : memory().TakeSentToNetwork()) sent.push_back(f);
        return sent.size() == total;
    }));
    // Order must hold across the wrap and both growths.
    for (size_t i = 0; i < total; ++i) {
        ASSERT_EQ(sent[i].frame.packet_id, frames[i].packet_id) << i;
    }
    std::vector<size_t> sizes;
    for (const auto& batch : driver_.Batches()) sizes.push_back(batch.size);
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 256, 256, 256, 256, 256, 44}));
    EXPECT_TRUE(memory().TakeDropped().empty());
}

TEST_F(PacketPathTest, EveryVanishedFrameReachesDropPackets) {
    const TAdapterHandle lan = AddAdapter("lan0", 1);
    const TAdapterHandle gone = AddAdapter("gone0", 9);
    // Rings of four make the full-ring case reach after five frames.
    MakeSender(4);  // rings of four frames
    sender_->AddAdapter(lan);
    std::vector<TDriverFrame> frames = ReadHeld(lan, kFrameSent, 10);
    auto ids = [&](size_t from, size_t to) {
        std::vector<uint64_t> out;
        for (size_t i = from; i < to; ++i) out.push_back(frames[i].packet_id);
        return out;
    };

    // No sender pair for the adapter.
    sender_->Send(gone, frames[9]);
    EXPECT_EQ(memory().TakeDropped(), ids(9, 10));
    EXPECT_EQ(sender_->OrphanDrops(), 1u);

    // Ring full: one frame in the busy driver call, four in the ring, the
    // next two are dropped at once.
    driver_.Hold();
    sender_->Send(lan, frames[0]);
    ASSERT_TRUE(driver_.WaitUntilHolding());
    // Frames 1 to 4 fill the ring and frames 5 and 6 are dropped at once.
    for (size_t i = 1; i < 7; ++i) sender_->Send(lan, frames[i]);
    EXPECT_EQ(memory().TakeDropped(), ids(5, 7));

    // Removing the adapter (its capture thread stopping) while four frames
    // still wait in the ring: the busy batch completes, the rest is dropped.
    std::optional<TFrameCounts> counts;
    // RemoveAdapter waits for the held batch, so it runs on its own thread while this one releases
    // the driver.
    std::thread remover([&] { counts = sender_->RemoveAdapter(lan); });
    // The pair disappears before the held batch ends, so the next Send finds no pair.
    ASSERT_TRUE(driver_.WaitFor([&] { return !sender_->HasAdapter(lan); }));
    // Too late for the ring: there is no pair any more.
    sender_->Send(lan, frames[7]);
    driver_.Release();
    remover.join();

    std::vector<uint64_t> dropped = memory().TakeDropped();
    // Frame 7 was dropped at its Send, before Release. Frames 1 to 4 follow, dropped when the
    // adapter was removed.
    std::vector<uint64_t> expected = ids(7, 8);
    for (uint64_t id : ids(1, 5)) expected.push_back(id);
    EXPECT_EQ(dropped, expected);
    const auto sent = memory().TakeSentToNetwork();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.packet_id, frames[0].packet_id);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->to_network, 1u);
    EXPECT_EQ(counts->dropped_sent, 6u);  // two for the full ring, four at the stop
    EXPECT_EQ(sender_->OrphanDrops(), 2u);
    // Only frames[8] was never handed to the sender; everything else is back.
    EXPECT_EQ(memory().Counters().held, 1u);
    EXPECT_EQ(memory().Counters().stale_verdicts, 0u);
}

TEST_F(PacketPathTest, StoppingThreadWarnsAboutFailedDriverCallsUnlessAdaptersRestart) {
    struct TCase {
        bool restarting;
        std::vector<std::string> warnings;
    };
    const TCase cases[] = {
        {false, {"Error while setting up filtering", "Error flushing driver queue"}},
        {true, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.restarting ? "restarting" : "normal stop");
        log_.clear();
        // The bool in the name gives eth0 and eth1, a new adapter per case, since each case
        // removes its own.
        const TAdapterHandle adapter = AddAdapter("eth" + std::to_string(c.restarting), 3);
        MakeSender();
        StartThread(adapter, "ETH");
        restarting_ = c.restarting;
        // Removing the adapter under the running thread makes its driver calls fail. The thread
        // warns about them only when restarting_ is false.
        memory().RemoveAdapter(adapter);  // unplugged under the running thread
        threads_.clear();
        // Reset after the threads are gone so the next case starts as a normal stop.
        restarting_ = false;
        EXPECT_EQ(Logged(TLogItemSeverity::isWarning), c.warnings);
        EXPECT_EQ(Logged(TLogItemSeverity::isInfo).size(), 1u) << "the counts";
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(PacketPathTest, AdapterThatCannotBeCapturedIsLeftOutWithOneWarning) {
    struct TCase {
        const char* what;
        bool refuse_tunnel_mode;  // else the adapter vanishes before its thread starts
        std::string warning;
    };
    const TCase cases[] = {
        {"tunnel mode refused", true,
         "The adapter ETH cannot be captured and is left out: Setting the adapter mode failed "
         "(injected fault)"},
        {"adapter gone", false, "The adapter ETH went away before its capture started."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's threads before its log is wiped and new adapters are made.
        threads_.clear();
        log_.clear();
        const TAdapterHandle adapter = AddAdapter("eth0", 1);
        const TAdapterHandle other = AddAdapter("eth1", 2);
        TMemoryDriver::TFaults faults;
        faults.tunnel_mode = c.refuse_tunnel_mode;
        memory().SetFaults(faults);
        MakeSender();
        // Removing the adapter before the thread starts gives the "went away" case.
        if (!c.refuse_tunnel_mode) memory().RemoveAdapter(adapter);
        TCoreThreadAdapter a;
        a.handle = adapter;
        a.name = "ETH";
        threads_.push_back(std::make_unique<TCoreThread>(Context(), a));
        threads_.back()->Start();
        // Waits for the one warning, since the thread gives up on its own.
        ASSERT_TRUE(driver_.WaitFor([&] { return !Logged(TLogItemSeverity::isWarning).empty(); }));
        // Faults are cleared so the other adapter can enter tunnel mode.
        memory().SetFaults({});
        StartThread(other, "OTHER");  // the next adapter is still captured
        EXPECT_EQ(Logged(TLogItemSeverity::isWarning), std::vector<std::string>{c.warning});
        EXPECT_TRUE(errors_.empty()) << errors_.front();
        if (c.refuse_tunnel_mode) {
            // Its frames keep flowing past the core.
            EXPECT_EQ(memory().Inject(adapter, kFrameReceived, Udp4Frame(1)), 0u);
            EXPECT_EQ(memory().TakeSentToStack().size(), 1u);
        }
        memory().RemoveAdapter(other);
        memory().RemoveAdapter(adapter);
    }
}

TEST_F(PacketPathTest, DequeueThreadRunsOneRoundPerTokenSignal) {
    TEvent tokens;
    std::atomic<int> rounds{0};
    TDequeueThread dequeue(
        tokens,
        [&] {
            rounds.fetch_add(1);
            driver_.Poke();
        },
        Sink());
    dequeue.Start();
    // Each Set waits for its round before the next one, so the three wake-ups are counted
    // separately.
    for (int i = 1; i <= 3; ++i) {
        tokens.Set();
        ASSERT_TRUE(driver_.WaitFor([&] { return rounds.load() == i; }));
    }
    dequeue.Stop();
    EXPECT_EQ(dequeue.WakeUps(), 3u);
    EXPECT_TRUE(errors_.empty());
}

// The core as a whole on the memory driver.
class CorePacketPathTest : public ::testing::Test {
protected:
    // TearDown removes the whole directory, so each test starts without a database.
    void SetUp() override { dir_ = scratch_.Path(); }
    void TearDown() override { fs::remove_all(dir_); }

    TCoreMain::TOptions Options() {
        TCoreMain::TOptions o;
        o.data_dir = dir_.string();
        o.start_timer = false;
        // -1 stays as long as the core never calls its exit handler.
        o.exit_handler = [this](int code) { exit_code_ = code; };
        o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
            auto driver = std::make_unique<TObservedDriver>();
            driver_ = driver.get();
            // Two adapters in the order lan0, wan0, so handles_[0] is the LAN and handles_[1] the
            // WAN. Each MAC ends with the first letter of its name.
            for (const char* name : {"lan0", "wan0"}) {
                const uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(name[0])};
                handles_.push_back(
                    driver->Memory().AddAdapter(name, THWAddr(std::span<const uint8_t, 6>(mac))));
            }
            // The adapters were there before the core: no change to react to.
            driver->Memory().ClearAdapterChangeEvent();
            return driver;
        };
        return o;
    }

    // Interface names in the ADAPTER table, in ID order.
    std::vector<std::string> AdapterRows(TCoreMain& core) {
        std::vector<std::string> names;
        // The query runs under the database lock, and the query is freed before the lock goes.
        TSQLiteLockGuard lock(core.DB());
        // Sorted by NAME, so the expected lists are alphabetical: dmz0 before lan0.
        core.DB().OpenQuery("SELECT NAME FROM ADAPTER ORDER BY NAME");
        while (core.DB().Next()) names.push_back(core.DB().GetFieldAsString(0));
        core.DB().FreeQuery();
        return names;
    }

    std::vector<std::string> Events(TCoreMain& core) {
        TCoreLogList list;
        core.Logger().Query(list, 0);
        std::vector<std::string> texts;
        for (int i = 0; i < list.Count(); ++i) texts.push_back(list[i]->Msg());
        return texts;
    }

    // Injects a frame and waits until it comes out on the stack side.
    bool PassesToStack(TAdapterHandle adapter, uint8_t tag) {
        // A return of 0 from Inject means the adapter is not being captured. Frames of other
        // adapters and unread frames are taken but not counted, and exactly one frame must arrive.
        if (driver_->Memory().Inject(adapter, kFrameReceived, Udp4Frame(tag)) == 0) return false;
        size_t got = 0;
        driver_->WaitFor([&] {
            for (const auto& f : driver_->Memory().TakeSentToStack()) {
                if (f.adapter == adapter && !f.unread) ++got;
            }
            return got == 1;
        });
        return got == 1;
    }

    qb::test::TScratchDir scratch_{"packet_path"};
    fs::path dir_;
    TObservedDriver* driver_ = nullptr;
    std::vector<TAdapterHandle> handles_;
    int exit_code_ = -1;
};

TEST_F(CorePacketPathTest, AdapterChangesRestartTheCaptureThreads) {
    TCoreMain core(Options());
    // The test calls AdaptersChanged itself; the watch thread would race it.
    core.Watch().SetArmed(false);
    ASSERT_NE(driver_, nullptr);
    TMemoryDriver& memory = driver_->Memory();
    const TAdapterHandle lan = handles_[0];
    const TAdapterHandle wan = handles_[1];
    ASSERT_TRUE(
        driver_->WaitFor([&] { return memory.InTunnelMode(lan) && memory.InTunnelMode(wan); }));
    EXPECT_TRUE(PassesToStack(lan, 1));
    EXPECT_TRUE(PassesToStack(wan, 2));
    // One traffic entry per captured adapter.
    ASSERT_EQ(core.Traffic().size(), 2u);
    EXPECT_EQ(AdapterRows(core), (std::vector<std::string>{"lan0", "wan0"}));

    // The WAN adapter is unplugged: its thread goes without complaint.
    memory.RemoveAdapter(wan);
    // Called directly and finished on return, so Traffic already reflects the removal.
    core.AdaptersChanged();
    std::vector<TCoreMain::TAdapterTraffic> traffic = core.Traffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].adapter.handle, lan);
    EXPECT_EQ(traffic[0].adapter.name, "lan0");
    ASSERT_TRUE(driver_->WaitFor([&] { return memory.InTunnelMode(lan); }));
    EXPECT_TRUE(PassesToStack(lan, 3));

    // A new adapter gets a thread of its own.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x33};
    const TAdapterHandle dmz = memory.AddAdapter("dmz0", THWAddr(std::span<const uint8_t, 6>(mac)));
    core.AdaptersChanged();
    ASSERT_EQ(core.Traffic().size(), 2u);
    ASSERT_TRUE(driver_->WaitFor([&] { return memory.InTunnelMode(dmz); }));
    EXPECT_TRUE(PassesToStack(dmz, 4));
    EXPECT_EQ(memory.Counters().held, 0u);
    // wan0's row is gone and dmz0's added.
    EXPECT_EQ(AdapterRows(core), (std::vector<std::string>{"dmz0", "lan0"}));

    const std::vector<std::string> events = Events(core);
    TFrameCounts wan_counts;
    // wan0 saw one frame, read as received and passed to the stack, from PassesToStack(wan, 2).
    wan_counts.read_received = wan_counts.to_stack = 1;
    bool wan_logged = false;
    for (const std::string& e : events) {
        // No event of the whole run may mention an error.
        EXPECT_EQ(e.find("Error"), std::string::npos) << e;
        if (e == TCoreThread::CountsText("wan0", wan_counts)) wan_logged = true;
    }
    EXPECT_TRUE(wan_logged);
    EXPECT_EQ(exit_code_, -1);
}

// Adapters created and deleted fast under a running core, traffic flowing
// on a steady one and on the short-lived ones: the core stays up, every
// packet it read gets exactly one verdict, and nothing stays held.
TEST_F(CorePacketPathTest, AdapterChurnKeepsTheCoreUpAndEveryReadPacketGetsAVerdict) {
    TCoreMain core(Options());
    ASSERT_NE(driver_, nullptr);
    TMemoryDriver& memory = driver_->Memory();
    const TAdapterHandle lan = handles_[0];
    ASSERT_TRUE(driver_->WaitFor([&] { return memory.InTunnelMode(lan); }));

    // Unread frames were never read by the core, so they need no verdict. Every drop is a verdict.
    uint64_t handed = 0;  // verdicts for packets the core read
    auto collect = [&] {
        for (const auto& f : memory.TakeSentToStack()) handed += f.unread ? 0 : 1;
        for (const auto& f : memory.TakeSentToNetwork()) handed += f.unread ? 0 : 1;
        handed += memory.TakeDropped().size();
    };
    constexpr int kCycles = 150;
    for (int i = 0; i < kCycles; ++i) {
        // The counter is split over two bytes so each churn adapter gets its own MAC.
        const uint8_t mac[6] = {
            0x02, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        const TAdapterHandle churn = memory.AddAdapter("churn" + std::to_string(i),
                                                       THWAddr(std::span<const uint8_t, 6>(mac)));
        for (int k = 0; k < 4; ++k) {
            const auto tag = static_cast<uint8_t>(i * 4 + k);
            // The steady adapter alternates sides. The churn adapter only receives, so its frames
            // may be read or never reached.
            memory.Inject(lan, k % 2 == 0 ? kFrameReceived : kFrameSent, Udp4Frame(tag));
            memory.Inject(churn, kFrameReceived, Udp4Frame(tag));
        }
        // Sometimes gone before its thread could start, sometimes after.
        if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
        memory.RemoveAdapter(churn);
        // Draining every tenth cycle keeps the handed lists short.
        if (i % 10 == 0) collect();
    }
    // The watch catches up with the last change; then the steady adapter is
    // still captured and passes frames. (Polled here, not inside WaitFor: the
    // thread list's lock must not be taken under the observer's mutex, which
    // stopping capture threads need.)
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (core.Traffic().size() != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(core.Traffic().size(), 2u);
    ASSERT_TRUE(driver_->WaitFor([&] { return memory.InTunnelMode(lan); }));
    auto settled = [&] {
        collect();
        const TDriverCounters counters = memory.Counters();
        // Settled means nothing is still held and the verdicts collected equal the frames the
        // driver reports as read.
        return counters.held == 0 && handed == counters.frames_read;
    };
    ASSERT_TRUE(driver_->WaitFor(settled))
        << "read " << memory.Counters().frames_read << ", verdicts " << handed << ", held "
        << memory.Counters().held;
    const uint64_t read = memory.Counters().frames_read;
    ASSERT_NE(memory.Inject(lan, kFrameReceived, Udp4Frame(1)), 0u);
    EXPECT_TRUE(driver_->WaitFor([&] {
        // One more frame must be read, exactly one, and get its verdict.
        return settled() && memory.Counters().frames_read == read + 1;
    })) << "the steady adapter is no longer captured";
    EXPECT_EQ(memory.Counters().stale_verdicts, 0u);
    EXPECT_EQ(exit_code_, -1) << "the core ended";
    for (const std::string& e : Events(core)) {
        // Any event text containing "TCore" fails the test.
        EXPECT_EQ(e.find("TCore"), std::string::npos) << "critical: " << e;
    }
}

TEST_F(CorePacketPathTest, DriverThatDoesNotLoadFailsTheStartUp) {
    struct TCase {
        const char* what;
        std::function<void(TCoreMain::TOptions&)> setup;
    };
    const TCase cases[] = {
        {"unknown backend", [](TCoreMain::TOptions& o) { o.driver = "nosuch"; }},
        {"open fails",
         [this](TCoreMain::TOptions& o) {
             o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
                 auto driver = std::make_unique<TObservedDriver>();
                 TMemoryDriver::TFaults faults;
                 faults.open = true;
                 driver->Memory().SetFaults(faults);
                 driver_ = driver.get();
                 return driver;
             };
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TCoreMain::TOptions options = Options();
        // Without the factory the core uses o.driver, unless the case installs its own factory.
        options.driver_factory = nullptr;
        c.setup(options);
        try {
            TCoreMain core(options);
            // Reached only if the constructor returned instead of throwing.
            ADD_FAILURE() << "started";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Error loading network driver");
        }
        // A fresh handle on the same directory reads what the failed start logged. Both cases
        // share that directory, so only the last two events are checked.
        TCoreDB db(dir_.string());
        TSQLiteLockGuard lock(db);
        db.OpenQuery("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
        std::vector<std::string> texts;
        while (db.Next()) texts.push_back(db.GetFieldAsString(0));
        db.FreeQuery();
        ASSERT_GE(texts.size(), 2u);
        // The load error must be the second-to-last event, and the last must be the core's stop.
        EXPECT_EQ(texts[texts.size() - 2], "Error loading network driver");
        EXPECT_NE(texts.back().find(" stopped"), std::string::npos);
    }
}

}  // namespace
}  // namespace qb
