// Bridges of the whole core on the memory driver: a bridge makes both adapters
// promiscuous; frames for other hosts cross both ways as frames the other
// adapter sends, through the rules; frames for the machine stay with it;
// broadcasts go to both; removing the bridge restores both adapters.
// Restoring at a stop of the core is checked in the bridge lab.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ScratchDir.h"
#include "core/engine/Bridges.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"
#include "core/store/Logger.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint8_t kLanMac = 0x01;
constexpr uint8_t kWanMac = 0x02;
constexpr uint8_t kOtherHost = 0x77;  // a host beyond the bridge

// An Ethernet frame to the host whose address ends in `dst` (0xFF: broadcast)
// of a UDP datagram, or an ARP request when `arp`; `tag` marks it.
std::vector<uint8_t> Frame(uint8_t dst, uint8_t tag, bool arp = false) {
    std::vector<uint8_t> f(arp ? 42 : 60, tag);
    for (int i = 0; i < 6; ++i) f[i] = dst == 0xFF ? 0xFF : (i == 0 ? 0x02 : i == 5 ? dst : 0);
    const uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x55};
    std::copy(std::begin(src), std::end(src), f.begin() + 6);
    f[12] = 0x08;
    f[13] = arp ? 0x06 : 0x00;
    if (!arp) {
        const uint8_t ip[] = {0x45, 0, 0, 46, 0,  tag, 0, 0,    64,   17, 0,  0, 10,
                              77,   3, 1, 10, 77, 3,   2, 0x9C, 0x40, 0,  53, 0, 26};
        std::copy(std::begin(ip), std::end(ip), f.begin() + 14);
    }
    return f;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TCoreMain::TOptions o;
        o.data_dir = scratch_.Path().string();
        o.start_timer = false;
        o.exit_handler = [this](int code) { exit_code_ = code; };
        o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            for (uint8_t mac : {kLanMac, kWanMac}) {
                const uint8_t bytes[6] = {0x02, 0, 0, 0, 0, mac};
                handles_.push_back(driver->AddAdapter(mac == kLanMac ? "lan0" : "wan0",
                                                      THWAddr(std::span<const uint8_t, 6>(bytes))));
            }
            driver->ClearAdapterChangeEvent();
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(std::move(o));
        lan_ = handles_[0];
        wan_ = handles_[1];
        ASSERT_TRUE(
            WaitFor([&] { return memory_->InTunnelMode(lan_) && memory_->InTunnelMode(wan_); }));
        for (const auto& t : core_->Traffic()) ids_[t.adapter.handle] = t.adapter.id;
    }
    void TearDown() override {
        core_.reset();
        EXPECT_EQ(exit_code_, -1);
    }

    static bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    uint32_t AddBridge() {
        TCoreBridgeList& bridges = core_->Bridges();
        TLockableGuard guard(bridges);
        auto bridge = std::make_unique<TCoreBridgeItem>();
        bridge->SetName("segment");
        bridge->SetSrcAdapterID(ids_[lan_]);
        bridge->SetDstAdapterID(ids_[wan_]);
        return bridges.AddItem(std::move(bridge))->ID();
    }

    void DeleteBridge(uint32_t id) {
        TCoreBridgeList& bridges = core_->Bridges();
        TLockableGuard guard(bridges);
        bridges.DeleteByID(id);
    }

    uint32_t AddRule(const std::string& rate, uint32_t adapter_id, TRuleDirection direction) {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("rule " + rate);
        rule->SetEnabled(true);
        rule->SetAdapterID(adapter_id);
        rule->SetDirection(direction);
        rule->RateValue().SetAsString(rate);
        return rules.AddRule(std::move(rule))->ID();
    }

    // What left towards the network and the stack until `n` frames came out
    // (bounded), then a short while for stragglers.
    void Collect(size_t n) {
        WaitFor([&] {
            for (auto& f : memory_->TakeSentToNetwork()) network_.push_back(f);
            for (auto& f : memory_->TakeSentToStack()) stack_.push_back(f);
            return network_.size() + stack_.size() >= n;
        });
        std::this_thread::sleep_for(50ms);
        for (auto& f : memory_->TakeSentToNetwork()) network_.push_back(f);
        for (auto& f : memory_->TakeSentToStack()) stack_.push_back(f);
    }

    std::vector<std::string> Events() {
        TCoreLogList list;
        core_->Logger().Query(list, 0);
        std::vector<std::string> texts;
        for (int i = 0; i < list.Count(); ++i) texts.push_back(list[i]->Msg());
        return texts;
    }

    bool Logged(const std::string& text) {
        for (const std::string& e : Events()) {
            if (e == text) return true;
        }
        return false;
    }

    qb::test::TScratchDir scratch_{"bridge"};
    TMemoryDriver* memory_ = nullptr;
    std::vector<TAdapterHandle> handles_;
    TAdapterHandle lan_ = 0;
    TAdapterHandle wan_ = 0;
    std::map<TAdapterHandle, uint32_t> ids_;
    std::unique_ptr<TCoreMain> core_;
    std::vector<TMemoryDriver::THandedFrame> network_;
    std::vector<TMemoryDriver::THandedFrame> stack_;
    int exit_code_ = -1;
};

TEST_F(BridgeTest, FramesForOtherHostsCrossBothWaysAndTheMachineKeepsItsOwn) {
    const uint32_t bridge = AddBridge();
    ASSERT_TRUE(
        WaitFor([&] { return memory_->IsPromiscuous(lan_) && memory_->IsPromiscuous(wan_); }));
    EXPECT_TRUE(WaitFor([&] { return Logged("lan0 has been bridged (promiscuous mode on)"); }));

    struct TCase {
        const char* what;
        TAdapterHandle from;
        std::vector<uint8_t> frame;
        size_t to_partner;  // copies written on the other adapter
        size_t to_stack;    // frames handed up to the machine on `from`
    };
    const TCase cases[] = {
        {"unicast lan to wan", lan_, Frame(kOtherHost, 1), 1, 0},
        {"unicast wan to lan", wan_, Frame(kOtherHost, 2), 1, 0},
        {"for the machine itself", lan_, Frame(kLanMac, 3), 0, 1},
        {"broadcast ARP", wan_, Frame(0xFF, 4, true), 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        network_.clear();
        stack_.clear();
        memory_->Inject(c.from, kFrameReceived, c.frame);
        Collect(c.to_partner + c.to_stack);
        const TAdapterHandle partner = c.from == lan_ ? wan_ : lan_;
        ASSERT_EQ(network_.size(), c.to_partner);
        ASSERT_EQ(stack_.size(), c.to_stack);
        for (const auto& f : network_) {
            EXPECT_EQ(f.adapter, partner);
            EXPECT_EQ(f.frame.device_flags, kFrameSent);
            EXPECT_EQ(f.frame.packet_flags & kPacketFlagBridged, kPacketFlagBridged);
            EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), f.frame.data.begin()));
            EXPECT_EQ(f.frame.length, c.frame.size());
        }
        for (const auto& f : stack_) EXPECT_EQ(f.adapter, c.from);
    }
    EXPECT_EQ(memory_->Counters().held, 0u);

    DeleteBridge(bridge);
    ASSERT_TRUE(
        WaitFor([&] { return !memory_->IsPromiscuous(lan_) && !memory_->IsPromiscuous(wan_); }));
    EXPECT_TRUE(WaitFor([&] { return Logged("wan0 has been unbridged (promiscuous mode off)"); }));
    network_.clear();
    stack_.clear();
    memory_->Inject(lan_, kFrameReceived, Frame(kOtherHost, 5));
    Collect(1);
    EXPECT_TRUE(network_.empty()) << "nothing crosses without the bridge";
}

TEST_F(BridgeTest, BridgedFramesMeetTheRulesAsFramesTheOtherAdapterSends) {
    AddBridge();
    ASSERT_TRUE(
        WaitFor([&] { return memory_->IsPromiscuous(lan_) && memory_->IsPromiscuous(wan_); }));
    // Blocked for what wan0 sends: frames from lan0 to hosts beyond wan0 stop
    // there, frames the other way still cross (wan0 receives them, lan0 sends
    // them).
    const uint32_t rule = AddRule("Blocked", ids_[wan_], TRuleDirection::rdOut);
    memory_->Inject(lan_, kFrameReceived, Frame(kOtherHost, 1));
    memory_->Inject(wan_, kFrameReceived, Frame(kOtherHost, 2));
    Collect(1);
    ASSERT_EQ(network_.size(), 1u);
    EXPECT_EQ(network_[0].adapter, lan_);

    // Unlimited: both cross, and the rule counts the frame wan0 sent on.
    {
        TLockableGuard guard(core_->Rules());
        core_->Rules().ItemByID(rule)->RateValue().SetAsString("Unlimited");
    }
    network_.clear();
    memory_->Inject(lan_, kFrameReceived, Frame(kOtherHost, 3));
    memory_->Inject(wan_, kFrameReceived, Frame(kOtherHost, 4));
    Collect(2);
    EXPECT_EQ(network_.size(), 2u);
    TLockableGuard guard(core_->Rules());
    uint64_t sent = 0;
    uint64_t received = 0;
    for (TCoreRuleStreamItem* s : core_->Rules().ItemByID(rule)->Streams().Values()) {
        sent += s->PendingSend();
        received += s->PendingRecv();
    }
    EXPECT_EQ(sent, 60u);
    EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace qb
