// Rules restricted to protocol groups and wide throttles triggered by them, on
// the packet path of the whole core (memory driver), fed with the frames of
// recorded captures. A second engine, fed the same frames, says on which frame
// each connection's protocol became known.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "Captures.h"
#include "ScratchDir.h"
#include "core/engine/CaptureFile.h"
#include "core/engine/DPI.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"
#include "core/service/Timer.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::vector<uint8_t>> CaptureFrames(const std::string& name) {
    TCaptureReader reader(test::CapturePath(name).string());
    std::vector<std::vector<uint8_t>> frames;
    TCaptureFrame frame;
    while (reader.Next(frame)) {
        if (!frame.data.empty() && frame.data.size() <= kFrameBufferSize) {
            frames.push_back(frame.data);
        }
    }
    return frames;
}

// A UDP frame 10.77.2.2:40001 -> 10.77.1.2:40002 with 64 bytes of payload
// from `seed`, which no detector recognises.
std::vector<uint8_t> NoiseFrame(uint32_t seed) {
    std::vector<uint8_t> f = {0x02, 0, 0,  0,  0, 0x01, 0x02, 0,    0,    0,    0, 0x02, 0x08, 0x00,
                              0x45, 0, 0,  92, 0, 0,    0x40, 0,    64,   17,   0, 0,    10,   77,
                              2,    2, 10, 77, 1, 2,    0x9C, 0x41, 0x9C, 0x42, 0, 72,   0,    0};
    std::mt19937 random(seed);
    for (int i = 0; i < 64; ++i) f.push_back(static_cast<uint8_t>(random()));
    return f;
}

class DPIPathTest : public ::testing::Test {
protected:
    void SetUp() override { StartCore(); }
    void TearDown() override { StopCore(); }

    // A core on the memory driver with a fresh database (each start its own).
    void StartCore() {
        TCoreMain::TOptions o;
        o.data_dir = (scratch_.Path() / std::to_string(++starts_)).string();
        o.command_port = 17702;
        o.start_timer = false;
        o.exit_handler = [this](int code) { exit_code_ = code; };
        o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
            lan_ = driver->AddAdapter("lan0", THWAddr(std::span<const uint8_t, 6>(mac)));
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(std::move(o));
        injected_ = passed_ = dropped_ = last_dropped_ = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!memory_->InTunnelMode(lan_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(memory_->InTunnelMode(lan_));
    }
    void StopCore() {
        core_.reset();
        EXPECT_EQ(exit_code_, -1);
    }

    // Adds an enabled rule for every frame; `edit` sets its conditions.
    void AddRule(const std::string& rate, const std::function<void(TCoreRuleItem&)>& edit = {}) {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("rule " + std::to_string(rules.Count()));
        rule->SetEnabled(true);
        rule->RateValue().SetAsString(rate);
        if (edit) edit(*rule);
        rules.AddRule(std::move(rule));
    }
    // A blocking rule for the groups, rules that take nothing (so that the
    // rule cache is in use), then an unlimited rule for the rest.
    void AddBlockingDPIRule(uint32_t mask) {
        AddRule("Blocked", [&](TCoreRuleItem& r) { r.SetDPIMask(mask); });
        for (int port = 1; port <= 5; ++port) {
            AddRule("Unlimited", [&](TCoreRuleItem& r) {
                r.DstPort().SetPortType(TRulePortType::ptSpecific);
                r.DstPort().SetAsString(std::to_string(port));
            });
        }
        AddRule("Unlimited");
        core_->UpdateDetectionSet();
    }
    void SwitchOff(const std::string& protocols) {
        {
            TLockGuard lock(core_->Settings().SettingsLock());
            core_->Settings().SetDPIOffString(protocols);
        }
        core_->UpdateDetectionSet();
    }

    // Injects the frame and waits for its verdict: true when it was dropped.
    // Frames the driver does not take (0 as their ID) give nullopt.
    std::optional<bool> Verdict(const std::vector<uint8_t>& frame) {
        if (memory_->Inject(lan_, kFrameReceived, frame) == 0) return std::nullopt;
        ++injected_;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (passed_ + dropped_ < injected_ && std::chrono::steady_clock::now() < deadline) {
            passed_ += memory_->TakeSentToStack().size();
            dropped_ += memory_->TakeDropped().size();
            if (passed_ + dropped_ < injected_) {
                // A limited rule's new stream waits for its first tokens.
                std::this_thread::sleep_for(100us);
                core_->TokenTick();
                core_->DequeueRound();
            }
        }
        EXPECT_EQ(passed_ + dropped_, injected_);
        return last_dropped_ != dropped_ ? (last_dropped_ = dropped_, true) : false;
    }

    // Replays the frames; for each, whether it was dropped, next to whether
    // the reference engine had the connection in one of the groups of `mask`
    // (less the switched-off protocols) by that frame.
    struct TReplay {
        std::vector<bool> dropped;
        std::vector<bool> in_groups;
        uint64_t reference_calls = 0;
    };
    TReplay Replay(const std::vector<std::vector<uint8_t>>& frames, uint32_t mask,
                   const TDPIProtocolSet& off = {}) {
        TManualTickSource ticks;
        TDPIEngine reference(ticks);
        reference.SetActiveSet(DPIActiveSet(mask, off));
        TReplay replay;
        for (const auto& frame : frames) {
            const std::optional<bool> dropped = Verdict(frame);
            if (!dropped) continue;
            const TFrameInfo info = DecodeFrame(frame, kFrameReceived);
            const TDPIDetection detection = reference.Detect(info, frame);
            replay.dropped.push_back(*dropped);
            replay.in_groups.push_back((reference.ActiveGroups(detection.protocol) & mask) != 0);
        }
        replay.reference_calls = reference.LibraryCalls();
        return replay;
    }

    qb::test::TScratchDir scratch_{"dpi_path"};
    std::unique_ptr<TCoreMain> core_;
    TMemoryDriver* memory_ = nullptr;
    TAdapterHandle lan_ = 0;
    int exit_code_ = -1;
    int starts_ = 0;
    size_t injected_ = 0, passed_ = 0, dropped_ = 0, last_dropped_ = 0;
};

// A rule takes a connection's frames from the frame on which its protocol
// became known to fall into one of the rule's groups, and never when the
// protocol is switched off.
TEST_F(DPIPathTest, RuleTakesFramesFromTheDetectionOfOneOfItsGroups) {
    struct Case {
        const char* capture;
        uint32_t mask;
        const char* off;
        bool takes;
    };
    const Case cases[] = {
        {"dns.pcap", 0x10, "", true},        // DNS naming Google: Web
        {"dns.pcap", 0x200, "", false},      // not Net Management
        {"dns.pcap", 0x210, "", true},       // any group of the mask
        {"dns.pcap", 0x10, "5,126", false},  // Google switched off
        {"ssh.pcap", 0x400, "", true},       // Remote Control
        {"ssh.pcap", 0x3FF, "", false},      // every other group
        {"bittorrent.pcap", 0x1, "", true},  // P2P
        {"bittorrent.pcap", 0x1, "37", false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capture) + " " + std::to_string(c.mask) + " off " + c.off);
        if (!first) {
            StopCore();
            StartCore();
        }
        first = false;
        AddBlockingDPIRule(c.mask);
        SwitchOff(c.off);
        const TReplay replay = Replay(CaptureFrames(c.capture), c.mask, DPISetFromString(c.off));
        ASSERT_FALSE(replay.dropped.empty());
        EXPECT_EQ(replay.dropped, replay.in_groups);
        const auto taken = std::find(replay.dropped.begin(), replay.dropped.end(), true);
        EXPECT_EQ(taken != replay.dropped.end(), c.takes);
        // A TCP connection's first frames carry no payload: they come before
        // any detection.
        if (c.takes && std::string(c.capture) == "ssh.pcap") {
            EXPECT_GT(taken - replay.dropped.begin(), 2);
        }
    }
}

// However many rules and throttles ask, a frame reaches the library once.
TEST_F(DPIPathTest, EachFrameReachesTheLibraryOnceWhateverAsks) {
    AddRule("Blocked", [](TCoreRuleItem& r) { r.SetDPIMask(0x1); });
    AddRule("Blocked", [](TCoreRuleItem& r) { r.SetDPIMask(0x2); });
    AddRule("100000000:100000000", [](TCoreRuleItem& r) {
        r.WideThrottle().SetDPIMask(0x800);
        r.WideThrottle().SetReduction(50);
        r.WideThrottle().SetDuration(10);
    });
    core_->UpdateDetectionSet();
    const TReplay replay = Replay(CaptureFrames("kerberos-login.pcap"), 0x3);
    EXPECT_GT(replay.reference_calls, 10u);
    EXPECT_EQ(core_->DPI().LibraryCalls(), replay.reference_calls);
}

// A connection the library cannot name is given up on after ten inspected
// frames: one more call, then none; it never matches, and only from then on
// may the flow be cached on a later rule.
TEST_F(DPIPathTest, UnnamedConnectionIsGivenUpOnAndThenCached) {
    AddBlockingDPIRule(0xFFF);
    for (uint32_t i = 1; i <= 12; ++i) {
        EXPECT_EQ(Verdict(NoiseFrame(i)), false) << i;
        EXPECT_EQ(core_->DPI().LibraryCalls(), std::min<uint64_t>(i, 11)) << i;
        TLockableGuard guard(core_->Rules());
        EXPECT_EQ(core_->Rules().Cache().Count(), i <= 10 ? 0 : 1) << i;
    }
}

// A connection silent for a minute is forgotten by the purge; its frames are
// then detected afresh, as those of a new connection.
TEST_F(DPIPathTest, SilentConnectionIsDetectedAfresh) {
    AddBlockingDPIRule(0x10);
    auto frames = CaptureFrames("dns.pcap");
    // The frames of its one UDP connection.
    std::erase_if(frames, [](const auto& f) { return !DecodeFrame(f, kFrameReceived).HasPorts(); });
    const TReplay first = Replay(frames, 0x10);
    ASSERT_TRUE(first.dropped.back());
    const uint64_t calls = core_->DPI().LibraryCalls();
    EXPECT_EQ(core_->DPI().ConnectionCount(), 1);
    EXPECT_EQ(Verdict(frames.back()), true);  // known: no library call
    EXPECT_EQ(core_->DPI().LibraryCalls(), calls);

    for (int i = 0; i < 59; ++i) core_->Timer().Step();
    EXPECT_EQ(core_->DPI().ConnectionCount(), 1);  // the purge runs at 60 s
    core_->Timer().Step();
    EXPECT_EQ(core_->DPI().ConnectionCount(), 0);
    const TReplay again = Replay(frames, 0x10);
    EXPECT_EQ(again.dropped, first.dropped);
    EXPECT_EQ(core_->DPI().LibraryCalls(), 2 * calls);
}

// A detected protocol of the throttle's groups throttles every TCP and UDP
// frame of the stream for the throttle's duration (reduction 0: dropped).
TEST_F(DPIPathTest, WideThrottleStartsOnAFrameOfItsGroups) {
    bool first = true;
    for (const auto& [mask, hits] : {std::pair{0x10u, true}, std::pair{0x200u, false}}) {
        SCOPED_TRACE(mask);
        if (!first) {
            StopCore();
            StartCore();
        }
        first = false;
        AddRule("100000000:100000000", [mask = mask](TCoreRuleItem& r) {
            r.WideThrottle().SetDPIMask(mask);
            r.WideThrottle().SetReduction(0);
            r.WideThrottle().SetDuration(60);
        });
        core_->UpdateDetectionSet();
        EXPECT_EQ(Verdict(NoiseFrame(1)), false);
        const auto frames = CaptureFrames("dns.pcap");
        const TReplay replay = Replay(frames, mask);
        EXPECT_EQ(replay.dropped, replay.in_groups);
        EXPECT_EQ(Verdict(NoiseFrame(2)), hits);
    }
}

}  // namespace
}  // namespace qb
