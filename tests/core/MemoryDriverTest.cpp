/*
 * Tests the in-memory packet driver: frames injected on an adapter wait in its queue, are read in
 * bounded batches, and each packet read is then held until it takes one verdict (up to the stack,
 * down to the network, or dropped), which the test takes back out of the driver's records. The
 * fixture opens a driver with two adapters already in tunnel mode, and `frames_` is the buffer
 * every read fills. Further tests cover the event descriptors, stale verdicts, frames passed
 * unread, flushing, queue overflow, adapter set changes and injected faults. The last two tests
 * check the driver factory's backends and the IP packet length helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "core/platform/MemoryDriver.h"

namespace qb {
namespace {

// Zero timeout, so this reports only whether the descriptor is signalled now and never waits.
bool Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

// An Ethernet frame with an IPv4 header from src to dst; `tag` goes into the
// identification field so frames can be told apart.
std::vector<uint8_t> Ipv4Frame(const char* src, const char* dst, uint16_t tag = 0) {
    // 14-byte Ethernet header plus 28 bytes (a 20-byte IPv4 header and 8 more), 42 in all, as the
    // length check below expects. Byte 12 makes the EtherType 0x0800, 0x45 is version 4 with a
    // five-word header, 28 is the low byte of the total length, and 17 in the protocol byte marks
    // UDP.
    std::vector<uint8_t> f(14 + 28, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[17] = 28;
    f[18] = static_cast<uint8_t>(tag >> 8);
    f[19] = static_cast<uint8_t>(tag);
    f[23] = 17;
    // The addresses are copied byte for byte as `V4Addr` holds them, at the IPv4 source (offset
    // 26) and destination (offset 30).
    const uint32_t s = TIPAddr::Parse(src).V4Addr();
    const uint32_t d = TIPAddr::Parse(dst).V4Addr();
    std::memcpy(f.data() + 26, &s, 4);
    std::memcpy(f.data() + 30, &d, 4);
    return f;
}

// Reads the identification field big-endian, undoing the two writes in `Ipv4Frame`.
uint16_t Tag(const TDriverFrame& f) {
    return static_cast<uint16_t>((f.data[18] << 8) | f.data[19]);
}

class MemoryDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // eth1 gets an MTU of 9000 and the friendly name "Uplink", and eth0 takes the defaults, so
        // the listing test can tell given values from defaulted ones.
        eth0_ = driver_.AddAdapter("eth0", THWAddr(THWAddr::THWBytes{2, 0, 0, 0, 0, 1}));
        eth1_ = driver_.AddAdapter("eth1", THWAddr(THWAddr::THWBytes{2, 0, 0, 0, 0, 2}), 9000,
                                   "Uplink");
        ASSERT_TRUE(driver_.Open());
        ASSERT_TRUE(driver_.SetTunnelMode(eth0_, true));
        ASSERT_TRUE(driver_.SetTunnelMode(eth1_, true));
    }

    TMemoryDriver driver_;
    TAdapterHandle eth0_ = 0;
    TAdapterHandle eth1_ = 0;
    // Ten slots more than one batch, so a read into the whole buffer is bounded by the driver's
    // batch size and not by the span.
    std::vector<TDriverFrame> frames_ = std::vector<TDriverFrame>(kMaxFrameBatch + 10);
};

TEST_F(MemoryDriverTest, ListsAdaptersWithTheirDetails) {
    auto adapters = driver_.GetAdapters();
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ((*adapters)[0].name, "eth0");
    // Without a given friendly name the adapter's name serves as one.
    EXPECT_EQ((*adapters)[0].friendly_name, "eth0");
    EXPECT_EQ((*adapters)[1].friendly_name, "Uplink");
    EXPECT_EQ((*adapters)[1].mtu, 9000u);
    EXPECT_EQ((*adapters)[1].hw_addr.AsString(':'), "02:00:00:00:00:02");
    EXPECT_NE((*adapters)[0].handle, (*adapters)[1].handle);
}

TEST_F(MemoryDriverTest, InjectedFramesAreReadWithDirectionAndEvent) {
    const int fd = driver_.FrameEventFd(eth0_);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    // Each injection that is queued returns a nonzero packet id, and the two ids differ.
    const uint64_t in = driver_.Inject(eth0_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1", 1));
    const uint64_t out = driver_.Inject(eth0_, kFrameSent, Ipv4Frame("10.0.0.1", "10.0.0.2", 2));
    EXPECT_NE(in, 0u);
    EXPECT_NE(out, in);
    EXPECT_TRUE(Readable(fd));
    EXPECT_FALSE(Readable(driver_.FrameEventFd(eth1_))) << "other adapters stay quiet";

    ASSERT_EQ(driver_.ReadPackets(eth0_, frames_), 2u);
    EXPECT_EQ(frames_[0].device_flags, kFrameReceived);
    EXPECT_EQ(frames_[0].packet_id, in);
    EXPECT_EQ(frames_[0].length, 42u);
    EXPECT_EQ(Tag(frames_[0]), 1);
    EXPECT_EQ(frames_[1].device_flags, kFrameSent);
    EXPECT_EQ(frames_[1].packet_id, out);
    EXPECT_FALSE(Readable(fd)) << "the event clears when the queue is empty";
    EXPECT_EQ(driver_.ReadPackets(eth0_, frames_), 0u);
    // Both packets were read but have no verdict yet, so both count as held.
    EXPECT_EQ(driver_.Counters().held, 2u);
}

// 300 frames split as 256 + 10 + 34: a full read stops at one batch (tags 0 to 255), a 10-slot
// span takes 256 to 265, and the rest come in order up to tag 299.
TEST_F(MemoryDriverTest, ReadsAtMostOneBatchAndKeepsOrder) {
    for (uint16_t i = 0; i < 300; ++i) {
        ASSERT_NE(driver_.Inject(eth1_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1", i)), 0u);
    }
    ASSERT_EQ(driver_.ReadPackets(eth1_, frames_), kMaxFrameBatch);
    EXPECT_EQ(Tag(frames_[255]), 255);
    EXPECT_TRUE(Readable(driver_.FrameEventFd(eth1_))) << "44 frames still wait";
    ASSERT_EQ(driver_.ReadPackets(eth1_, std::span(frames_).first(10)), 10u);
    EXPECT_EQ(Tag(frames_[0]), 256);
    ASSERT_EQ(driver_.ReadPackets(eth1_, frames_), 34u);
    EXPECT_EQ(Tag(frames_[33]), 299);
    EXPECT_EQ(driver_.Counters().frames_read, 300u);
}

TEST_F(MemoryDriverTest, EveryHeldPacketTakesExactlyOneVerdict) {
    for (uint16_t i = 0; i < 4; ++i)
        driver_.Inject(eth0_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1", i));
    ASSERT_EQ(driver_.ReadPackets(eth0_, frames_), 4u);

    // Frame 0 modified up to the stack, 1 down to the network, 2 dropped, 3
    // left held until close.
    const std::vector<uint8_t> changed = Ipv4Frame("10.0.0.9", "10.0.0.1", 77);
    // The changed bytes replace frame 0's content, and the frame is then marked modified, as
    // checked on the record below.
    ASSERT_TRUE(frames_[0].Assign(changed));
    EXPECT_TRUE(driver_.SendToStack(eth0_, std::span(frames_).first(1)));
    EXPECT_TRUE(driver_.SendToNetwork(eth1_, std::span(frames_).subspan(1, 1)));
    driver_.DropFrames(std::span(frames_).subspan(2, 1));
    EXPECT_EQ(driver_.Counters().held, 1u);

    // Second verdicts for the same packets are ignored and counted.
    EXPECT_TRUE(driver_.SendToNetwork(eth0_, std::span(frames_).first(2)));
    const uint64_t again[] = {frames_[2].packet_id, 987654};
    driver_.DropPackets(again);
    EXPECT_EQ(driver_.Counters().stale_verdicts, 4u);

    auto up = driver_.TakeSentToStack();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].adapter, eth0_);
    EXPECT_TRUE(up[0].frame.modified);
    EXPECT_EQ(Tag(up[0].frame), 77);
    auto down = driver_.TakeSentToNetwork();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].adapter, eth1_) << "recorded on the adapter it was sent by";
    EXPECT_EQ(Tag(down[0].frame), 1);
    EXPECT_THAT(driver_.TakeDropped(), ::testing::ElementsAre(frames_[2].packet_id));

    // Closing drops the one packet still held (frame 3), so the held count falls to zero.
    driver_.Close();
    EXPECT_THAT(driver_.TakeDropped(), ::testing::ElementsAre(frames_[3].packet_id));
    EXPECT_EQ(driver_.Counters().held, 0u);
}

TEST_F(MemoryDriverTest, FramesTheCoreMadeItselfAreSentWithoutAPacket) {
    TDriverFrame made;
    ASSERT_TRUE(made.Assign(Ipv4Frame("10.0.0.1", "10.0.0.3", 5)));
    made.device_flags = kFrameSent;
    // A frame the test built itself carries no packet id from a read, so sending it counts no
    // stale verdict.
    EXPECT_TRUE(driver_.SendToNetwork(eth1_, std::span(&made, 1)));
    EXPECT_EQ(driver_.TakeSentToNetwork().size(), 1u);
    EXPECT_EQ(driver_.Counters().stale_verdicts, 0u);
}

TEST_F(MemoryDriverTest, FramesPassUnreadWithoutTunnelModeOrInsideLanRanges) {
    ASSERT_TRUE(driver_.SetTunnelMode(eth1_, false));
    // Without tunnel mode the frame is not queued (id 0) but is handed straight on, unread.
    EXPECT_EQ(driver_.Inject(eth1_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1")), 0u);

    const TLanFilterRange lan[] = {
        {TIPAddr::Parse("192.168.1.0"), TIPAddr::Parse("192.168.1.255")}};
    ASSERT_TRUE(driver_.SetLanFilter(lan));
    struct TCase {
        const char* src;
        const char* dst;
        bool waits;
    };
    const TCase cases[] = {
        {"192.168.1.5", "192.168.1.9", false},  // both inside
        {"192.168.1.5", "8.8.8.8", true},       // one end outside
        {"8.8.8.8", "192.168.1.5", true},
    };
    for (const TCase& c : cases) {
        // Only frames with an end outside every LAN range wait to be read; a frame with both ends
        // inside one range passes unread.
        EXPECT_EQ(driver_.Inject(eth0_, kFrameSent, Ipv4Frame(c.src, c.dst)) != 0, c.waits)
            << c.src << " -> " << c.dst;
    }
    // The two cases with one end outside the range.
    EXPECT_EQ(driver_.WaitingCount(eth0_), 2u);
    auto up = driver_.TakeSentToStack();
    auto down = driver_.TakeSentToNetwork();
    ASSERT_EQ(up.size(), 1u);  // received frame without tunnel mode: to the stack
    EXPECT_TRUE(up[0].unread);
    EXPECT_EQ(up[0].adapter, eth1_);
    ASSERT_EQ(down.size(), 1u);  // sent frame inside the LAN: to the network
    EXPECT_TRUE(down[0].unread);
    EXPECT_EQ(driver_.Counters().passed_unread, 2u);

    // A range whose ends are of different IP versions is refused, and the table set before stays
    // in force.
    const TLanFilterRange mixed[] = {{TIPAddr::Parse("10.0.0.1"), TIPAddr::Parse("::1")}};
    EXPECT_FALSE(driver_.SetLanFilter(mixed));
    EXPECT_EQ(driver_.LanFilter().size(), 1u) << "a refused table leaves the old one";
}

TEST_F(MemoryDriverTest, FlushLetsWaitingFramesPass) {
    driver_.Inject(eth0_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1", 1));
    driver_.Inject(eth0_, kFrameSent, Ipv4Frame("10.0.0.1", "10.0.0.2", 2));
    // Flushing passes each waiting frame unread by its direction: the received one to the stack,
    // the sent one to the network.
    ASSERT_TRUE(driver_.FlushQueue(eth0_));
    EXPECT_FALSE(Readable(driver_.FrameEventFd(eth0_)));
    EXPECT_EQ(driver_.ReadPackets(eth0_, frames_), 0u);
    EXPECT_EQ(driver_.TakeSentToStack().size(), 1u);
    EXPECT_EQ(driver_.TakeSentToNetwork().size(), 1u);
    EXPECT_EQ(driver_.Counters().held, 0u);
}

TEST_F(MemoryDriverTest, RefusesBadInjections) {
    const std::vector<uint8_t> frame = Ipv4Frame("10.0.0.2", "10.0.0.1");
    // Refused, each with id 0: an unknown handle, a direction value of 3, an empty frame and a
    // frame one byte over the buffer size; exactly `kFrameBufferSize` bytes is still accepted.
    EXPECT_EQ(driver_.Inject(999, kFrameReceived, frame), 0u);
    EXPECT_EQ(driver_.Inject(eth0_, 3, frame), 0u);
    EXPECT_EQ(driver_.Inject(eth0_, kFrameReceived, {}), 0u);
    EXPECT_EQ(driver_.Inject(eth0_, kFrameReceived, std::vector<uint8_t>(kFrameBufferSize + 1)),
              0u);
    EXPECT_NE(driver_.Inject(eth0_, kFrameReceived, std::vector<uint8_t>(kFrameBufferSize)), 0u);
}

TEST(MemoryDriverQueueTest, AFullQueueDropsFurtherFrames) {
    // The argument bounds the queue: three frames wait and the fourth is refused and counted as an
    // overflow.
    TMemoryDriver driver(3);
    const TAdapterHandle eth0 = driver.AddAdapter("eth0", THWAddr::kZero);
    ASSERT_TRUE(driver.Open());
    ASSERT_TRUE(driver.SetTunnelMode(eth0, true));
    const std::vector<uint8_t> frame = Ipv4Frame("10.0.0.2", "10.0.0.1");
    for (int i = 0; i < 3; ++i) ASSERT_NE(driver.Inject(eth0, kFrameReceived, frame), 0u);
    EXPECT_EQ(driver.Inject(eth0, kFrameReceived, frame), 0u);
    EXPECT_EQ(driver.QueueOverflows(), 1u);
    EXPECT_EQ(driver.WaitingCount(eth0), 3u);
    // The overflowing frame is dropped, not passed to the stack as an unread frame would be.
    EXPECT_TRUE(driver.TakeSentToStack().empty()) << "dropped, not passed";
}

TEST_F(MemoryDriverTest, AdapterSetChangesSignalButPromiscuityDoesNot) {
    const int fd = driver_.AdapterChangeEventFd();
    ASSERT_GE(fd, 0);
    driver_.ClearAdapterChangeEvent();

    ASSERT_TRUE(driver_.SetHwFilter(eth0_, kHwFilterNormal | kHwFilterPromiscuous));
    EXPECT_EQ(driver_.GetHwFilter(eth0_), kHwFilterNormal | kHwFilterPromiscuous);
    // A filter of 0 does not leave reception off; the driver restores normal reception.
    ASSERT_TRUE(driver_.SetHwFilter(eth0_, 0));
    EXPECT_EQ(driver_.GetHwFilter(eth0_), kHwFilterNormal) << "0 restores normal reception";
    // Filter changes never touch the adapter-change event; only adding, changing or removing
    // adapters sets it.
    EXPECT_FALSE(Readable(fd));

    const TAdapterHandle eth2 = driver_.AddAdapter("eth2", THWAddr::kZero);
    EXPECT_TRUE(Readable(fd));
    driver_.ClearAdapterChangeEvent();
    EXPECT_FALSE(Readable(fd));
    ASSERT_TRUE(driver_.ChangeAdapter(eth2, "wan0", THWAddr::kZero, 1400));
    EXPECT_TRUE(Readable(fd));
    driver_.ClearAdapterChangeEvent();

    // Frames waiting on a removed adapter vanish; held ones still take their verdict.
    driver_.Inject(eth0_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1"));
    // The first frame is read and so held; the second is left waiting when the adapter goes.
    ASSERT_EQ(driver_.ReadPackets(eth0_, frames_), 1u);
    driver_.Inject(eth0_, kFrameReceived, Ipv4Frame("10.0.0.2", "10.0.0.1"));
    ASSERT_TRUE(driver_.RemoveAdapter(eth0_));
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(driver_.FrameEventFd(eth0_), -1);
    // eth1 and eth2 remain.
    EXPECT_EQ(driver_.GetAdapters()->size(), 2u);
    // A verdict on the removed adapter's handle still settles the held packet.
    EXPECT_TRUE(driver_.SendToStack(eth0_, std::span(frames_).first(1)));
    EXPECT_EQ(driver_.TakeSentToStack().size(), 1u);
    EXPECT_EQ(driver_.Counters().held, 0u);
}

TEST(MemoryDriverFaultTest, InjectedFaultsFailTheirCalls) {
    TMemoryDriver driver;
    const TAdapterHandle eth0 = driver.AddAdapter("eth0", THWAddr::kZero);
    TMemoryDriver::TFaults faults;
    // With opening made to fail, the driver reports an error and has no adapter-change descriptor.
    faults.open = true;
    driver.SetFaults(faults);
    EXPECT_FALSE(driver.Open());
    EXPECT_FALSE(driver.LastError().empty());
    EXPECT_EQ(driver.AdapterChangeEventFd(), -1);

    faults = {};
    faults.get_hw_filter = true;
    // Promiscuous mode is accepted by `SetHwFilter` yet does not take effect, and reading the
    // filter back gives no value.
    faults.promiscuous_ignored = true;
    driver.SetFaults(faults);
    ASSERT_TRUE(driver.Open());
    EXPECT_FALSE(driver.GetHwFilter(eth0).has_value());
    EXPECT_TRUE(driver.SetHwFilter(eth0, kHwFilterPromiscuous));
    EXPECT_FALSE(driver.IsPromiscuous(eth0)) << "accepted but without effect";
}

TEST(PacketDriverFactoryTest, KnowsItsBackends) {
    // "memory" and "nfqueue" give drivers; any other name, as "winpk" here, gives null.
    EXPECT_NE(CreatePacketDriver("memory"), nullptr);
    EXPECT_NE(CreatePacketDriver("nfqueue"), nullptr);
    EXPECT_EQ(CreatePacketDriver("winpk"), nullptr);
}

TEST(PacketDriverHelpersTest, IPPacketLengthChecksTheHeader) {
    struct TCase {
        std::vector<uint8_t> bytes;
        std::optional<size_t> length;
    };
    // The length comes from the header, not the buffer: a 40-byte buffer whose IPv4 total length
    // is 28 gives 28, and 41 would run past the buffer.
    std::vector<uint8_t> v4(40, 0);
    v4[0] = 0x45;
    v4[3] = 28;
    std::vector<uint8_t> v4_long = v4;
    v4_long[3] = 41;  // claims more than there is
    std::vector<uint8_t> v4_ihl = v4;
    v4_ihl[0] = 0x44;  // header shorter than 20 bytes
    // IPv6 length is the 40-byte fixed header plus the payload length field, 40 + 20 = 60, exactly
    // this buffer; a payload length of 0 is refused.
    std::vector<uint8_t> v6(60, 0);
    v6[0] = 0x60;
    v6[5] = 20;
    std::vector<uint8_t> jumbo = v6;
    jumbo[5] = 0;
    // Empty, truncated (three bytes) and version-1 buffers all give no length.
    const TCase cases[] = {
        {v4, 28},
        {v4_long, std::nullopt},
        {v4_ihl, std::nullopt},
        {v6, 60},
        {jumbo, std::nullopt},
        {{}, std::nullopt},
        {{0x45, 0, 0}, std::nullopt},
        {{0x10}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(IPPacketLength(cases[i].bytes), cases[i].length) << "case " << i;
    }
}

}  // namespace
}  // namespace qb
