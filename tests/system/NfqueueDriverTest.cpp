// The nfqueue driver on real traffic in the namespace lab: root only. Each
// test builds its own lab (prefix with the PID), runs the driver on a thread
// that lives in the router's namespace, and removes the lab again. Traffic
// goes only between the lab's 10.77.x addresses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/platform/NfqueueDriver.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

// Every lab command here gets an empty standard input and the same 20-second limit, which is
// generous next to the pings' own 2-second and 15-second waits.
TCommandResult Cmd(const std::vector<std::string>& argv) { return RunCommand(argv, {}, 20s); }

// Runs fn on a thread inside the named namespace; every socket and program the
// driver opens there belongs to it.
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
    // The thread captures ns and fn by reference, which holds because the thread is joined before
    // InNamespace returns; setns moves only this thread, so the test's main thread keeps its own
    // namespace. A failed ASSERT here returns from the lambda only, so fn is skipped but the
    // caller still continues after join.
    std::thread thread([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "namespace " << ns;
        const int rc = setns(fd, CLONE_NEWNET);
        // The descriptor is only needed for the setns call itself; the joined namespace stays in
        // effect after it is closed.
        close(fd);
        ASSERT_EQ(rc, 0);
        fn();
    });
    thread.join();
}

THWAddr InterfaceAddress(const char* ns, const char* dev) {
    // Reading sysfs through ip netns exec shows the named namespace's view, so eth0 is that
    // namespace's interface and not the host's.
    TCommandResult r = Cmd({kIp, "netns", "exec", Ns(ns), "/bin/cat",
                            std::string("/sys/class/net/") + dev + "/address"});
    THWAddr addr;
    // A colon-separated MAC is exactly 17 characters, so substr drops the trailing newline that
    // cat prints.
    EXPECT_TRUE(r.exit_code == 0 && addr.Parse(r.output.substr(0, 17))) << r.output;
    return addr;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd pfd{fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) count as not readable.
    return poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

// The folded ones'-complement sum of big-endian 16-bit words. It is used only on IPv4 headers,
// whose length is a multiple of four, so the pairs cover every byte. With the checksum field
// zeroed first, the result is the value to store.
uint16_t Checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Pairs each frame as it was read with the adapter it came from, so the checks after the ping know
// which side and direction a copy belongs to.
struct TSeen {
    std::string adapter;
    TDriverFrame frame;
};

// True for an IPv4 ICMP packet whose type byte, just after the IP header, equals type (8 is echo
// request, 0 is echo reply). For ip[0] = 0x45 the header is 20 bytes, so the frame must hold the
// Ethernet header, 20 bytes and the 8-byte ICMP header.
bool IsEcho(const TDriverFrame& f, uint8_t type) {
    const uint8_t* ip = f.data.data() + kEthHeaderSize;
    const size_t ihl = (ip[0] & 0x0F) * 4u;
    return f.length >= kEthHeaderSize + ihl + 8 && (ip[0] >> 4) == 4 && ip[9] == 1 &&
           ip[ihl] == type;
}

// Dumps the mangle table with iptables-save or ip6tables-save; only the text is used, and the exit
// code is ignored.
std::string Save(const char* program) {
    return Cmd({std::string("/usr/sbin/") + program, "-t", "mangle"}).output;
}

// The lab without a core: the tests run the driver themselves.
class NfqueueDriverTest : public TCoreLabTest {
protected:
    NfqueueDriverTest()
        : TCoreLabTest([] {
              TLabOptions options;
              options.command_port = 0;
              return options;
          }()) {}

    // The check runs only for root, because the ping test ends by inspecting ip6tables-save output
    // and cannot do so without the tool.
    void SetUp() override {
        if (geteuid() == 0 && access(kIp6tablesSave, X_OK) != 0) {
            GTEST_SKIP() << kIp6tablesSave << " is not available";
        }
        TCoreLabTest::SetUp();
    }
};

TEST_F(NfqueueDriverTest, PingIsQueuedBothWaysWithSynthesisedHeaders) {
    // The MACs of the two ends outside the router are read first; they are the expected peers in
    // the header checks below.
    const THWAddr cli_mac = InterfaceAddress("cli", "eth0");
    const THWAddr srv_mac = InterfaceAddress("srv", "eth0");

    InNamespace(Ns("rtr"), [&] {
        // The router knows both neighbours before the first queued packet.
        ASSERT_EQ(Cmd({kPing, "-c1", "-W2", "10.77.1.2"}).exit_code, 0);
        ASSERT_EQ(Cmd({kPing, "-c1", "-W2", "10.77.2.2"}).exit_code, 0);

        TNfqueueDriver driver;
        ASSERT_TRUE(driver.Open()) << driver.LastError();
        auto adapters = driver.GetAdapters();
        ASSERT_TRUE(adapters.has_value()) << driver.LastError();
        std::map<std::string, TDriverAdapter> by_name;
        for (const TDriverAdapter& a : *adapters) by_name[a.name] = a;
        // The driver must report exactly the router's two veths, keyed by name so the lookups
        // below do not depend on order.
        ASSERT_EQ(by_name.size(), 2u) << "only the two veths, no loopback";
        const TDriverAdapter to_cli = by_name.at("to-cli");
        const TDriverAdapter to_srv = by_name.at("to-srv");
        EXPECT_EQ(to_cli.friendly_name, "to-cli");
        EXPECT_EQ(to_cli.mtu, 1500u);

        std::vector<TSeen> seen;
        // ReadPackets fills at most this many frames per call and returns the count, so one buffer
        // serves every read.
        std::vector<TDriverFrame> batch(kMaxFrameBatch);
        // Reads both adapters, lowers the TTL of the requests arriving from cli
        // to 9 (a modified frame) and accepts everything.
        auto pump = [&] {
            for (const TDriverAdapter* a : {&to_cli, &to_srv}) {
                // At most 64 batches per adapter per pump, so a busy queue cannot keep one pump
                // running forever; an empty read ends the loop early.
                for (int round = 0; round < 64; ++round) {
                    const size_t n = driver.ReadPackets(a->handle, batch);
                    if (n == 0) break;
                    for (size_t i = 0; i < n; ++i) {
                        TDriverFrame& f = batch[i];
                        // The copy is taken before any change, so seen holds every frame as it
                        // arrived.
                        seen.push_back({a->name, f});
                        // Only echo requests entering from cli are changed; replies and frames on
                        // to-srv pass as they are.
                        if (a == &to_cli && f.device_flags == kFrameReceived && IsEcho(f, 8)) {
                            uint8_t* ip = f.data.data() + kEthHeaderSize;
                            // Byte 8 is the TTL and bytes 10–11 are the header checksum, which
                            // must be zero while the new sum is computed. For example, a request
                            // that arrives with TTL 64 leaves as 9, and the router's forwarding
                            // then takes it to 8 on to-srv.
                            ip[8] = 9;
                            ip[10] = ip[11] = 0;
                            const uint16_t sum = Checksum(ip, (ip[0] & 0x0F) * 4u);
                            ip[10] = static_cast<uint8_t>(sum >> 8);
                            ip[11] = static_cast<uint8_t>(sum);
                            // The later check that to-srv sees TTL 8 depends on this frame going
                            // back marked as changed.
                            f.modified = true;
                        }
                    }
                    // The span covers only the n frames just read, not the whole batch, so stale
                    // slots from an earlier, larger read are not handed back.
                    std::span<const TDriverFrame> read(batch.data(), n);
                    EXPECT_TRUE(driver.SendToNetwork(a->handle, read));
                }
            }
        };

        // Both event descriptors and tunnel mode are set up before ping starts, so the very first
        // echo is already captured.
        for (const TDriverAdapter* a : {&to_cli, &to_srv}) {
            ASSERT_GE(driver.FrameEventFd(a->handle), 0) << driver.LastError();
            ASSERT_TRUE(driver.SetTunnelMode(a->handle, true)) << driver.LastError();
        }
        // Five echoes 0.2 s apart, with -w15 as ping's own overall deadline.
        const pid_t ping = Spawn(
            {kIp, "netns", "exec", Ns("cli"), kPing, "-c5", "-i0.2", "-W2", "-w15", "10.77.2.2"});
        ASSERT_GT(ping, 0);
        int status = -1;
        // The 20 s loop outlasts ping's 15 s deadline, so ping normally ends on its own.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{driver.FrameEventFd(to_cli.handle), POLLIN, 0},
                             {driver.FrameEventFd(to_srv.handle), POLLIN, 0}};
            // poll's result is ignored: the pump runs at least every 100 ms and drains whatever is
            // there.
            poll(fds, 2, 100);
            pump();
            // WNOHANG keeps the pumping going while ping runs; only a reap fills status.
            if (waitpid(ping, &status, WNOHANG) == ping) break;
        }
        // A status that is still -1 means ping was never reaped within 20 s; it is killed and
        // reaped so status holds a real result for the check below.
        if (status == -1) {
            kill(ping, SIGKILL);
            waitpid(ping, &status, 0);
        }
        // Drains frames that arrived between the last pump and ping's exit, so no packet stays
        // held.
        pump();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ping failed";

        // Every echo seen once per adapter, in the right direction, with the
        // header the driver made up for it.
        std::map<std::string, int> counts;
        for (const TSeen& s : seen) {
            const TDriverFrame& f = s.frame;
            const bool request = IsEcho(f, 8);
            if (!request && !IsEcho(f, 0)) continue;
            const uint8_t* ip = f.data.data() + kEthHeaderSize;
            // The IP total length sits in bytes 2–3, big-endian. A default 84-byte ping packet
            // must give exactly a 98-byte frame with a 14-byte Ethernet header, with no padding.
            const size_t ip_len = (static_cast<size_t>(ip[2]) << 8) | ip[3];
            EXPECT_EQ(f.length, ip_len + kEthHeaderSize);
            // Bytes 12–13 are the Ethernet type, which must be 0x0800 (IPv4).
            EXPECT_EQ(f.data[12], 0x08);
            EXPECT_EQ(f.data[13], 0x00);
            EXPECT_NE(f.packet_id, 0u);
            THWAddr dst(std::span<const uint8_t, 6>(f.data.data(), 6));
            THWAddr src(std::span<const uint8_t, 6>(f.data.data() + 6, 6));
            const bool on_cli = s.adapter == "to-cli";
            const THWAddr own = on_cli ? to_cli.hw_addr : to_srv.hw_addr;
            const THWAddr peer = on_cli ? cli_mac : srv_mac;
            // Arriving frames go from the peer to the router's adapter; sent frames go the other
            // way. Any other flag fails the test.
            if (f.device_flags == kFrameReceived) {
                EXPECT_EQ(src, peer) << s.adapter;
                EXPECT_EQ(dst, own) << s.adapter;
            } else {
                ASSERT_EQ(f.device_flags, kFrameSent);
                EXPECT_EQ(src, own) << s.adapter;
                EXPECT_EQ(dst, peer) << s.adapter;
            }
            // A request leaving on to-srv is the forwarded copy of a changed cli request: 9 after
            // the change, minus one hop, gives 8.
            if (request && !on_cli) {
                EXPECT_EQ(ip[8], 8) << "the modified packet went on";
            }
            // Keys look like "to-cli request in".
            counts[s.adapter + (request ? " request " : " reply ") +
                   (f.device_flags == kFrameReceived ? "in" : "out")]++;
        }
        // ping -c5 sends five echoes, and each echo and each reply crosses each adapter exactly
        // once, in one direction.
        const std::map<std::string, int> expected = {{"to-cli request in", 5},
                                                     {"to-cli reply out", 5},
                                                     {"to-srv request out", 5},
                                                     {"to-srv reply in", 5}};
        EXPECT_EQ(counts, expected);
        // Every queued frame got its verdict, and none of them was answered twice.
        EXPECT_EQ(driver.Counters().held, 0u);
        EXPECT_EQ(driver.Counters().stale_verdicts, 0u);

        // A second verdict for a packet already handed back is ignored.
        ASSERT_FALSE(seen.empty());
        // The first frame seen was accepted long ago, so this verdict still reports success but is
        // only counted as stale.
        EXPECT_TRUE(driver.SendToStack(to_cli.handle, std::span(&seen.front().frame, 1)));
        EXPECT_EQ(driver.Counters().stale_verdicts, 1u);

        // Traffic inside the LAN ranges never reaches the queues (and is not
        // stuck there: nobody reads while this ping runs).
        const TLanFilterRange lan{TIPAddr::Parse("10.77.1.0"), TIPAddr::Parse("10.77.2.255")};
        ASSERT_TRUE(driver.SetLanFilter(std::span(&lan, 1))) << driver.LastError();
        TCommandResult lan_ping =
            Cmd({kIp, "netns", "exec", Ns("cli"), kPing, "-c2", "-i0.2", "-W2", "10.77.2.2"});
        EXPECT_EQ(lan_ping.exit_code, 0) << lan_ping.output;
        // Empty reads show nothing was queued, and the successful ping shows nothing was held
        // unread.
        EXPECT_EQ(driver.ReadPackets(to_cli.handle, batch), 0u);
        EXPECT_EQ(driver.ReadPackets(to_srv.handle, batch), 0u);

        for (const TDriverAdapter* a : {&to_cli, &to_srv}) {
            EXPECT_TRUE(driver.SetTunnelMode(a->handle, false)) << driver.LastError();
            EXPECT_TRUE(driver.FlushQueue(a->handle));
        }
        driver.Close();
        EXPECT_FALSE(driver.IsLoaded());
        // After Close no chain or rule with the QB- prefix is left in either mangle table.
        EXPECT_EQ(Save("iptables-save").find("QB-"), std::string::npos) << Save("iptables-save");
        EXPECT_EQ(Save("ip6tables-save").find("QB-"), std::string::npos);
    });
}

TEST_F(NfqueueDriverTest, StartAfterCrashReplacesLeftoverRules) {
    InNamespace(Ns("rtr"), [&] {
        // What a crashed run leaves: a hooked chain (twice) with a queue rule
        // nobody listens to.
        const std::string ipt = "/usr/sbin/iptables";
        // The leftover state: a QB-PRE chain whose rule queues to 7700 with --queue-bypass, and
        // two identical hooks in PREROUTING.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {ipt, "-t", "mangle", "-N", "QB-PRE"},
                 {ipt, "-t", "mangle", "-A", "QB-PRE", "-i", "to-cli", "-j", "NFQUEUE",
                  "--queue-num", "7700", "--queue-bypass"},
                 {ipt, "-t", "mangle", "-A", "PREROUTING", "-j", "QB-PRE"},
                 {ipt, "-t", "mangle", "-A", "PREROUTING", "-j", "QB-PRE"}}) {
            ASSERT_EQ(Cmd(args).exit_code, 0);
        }
        // The bypass keeps traffic flowing meanwhile.
        EXPECT_EQ(
            Cmd({kIp, "netns", "exec", Ns("cli"), kPing, "-c1", "-W2", "10.77.2.2"}).exit_code, 0);

        TNfqueueDriver driver;
        ASSERT_TRUE(driver.Open()) << driver.LastError();
        // Open must replace the leftovers: no queue rule is present before any capture, exactly
        // one PREROUTING hook remains, and a POSTROUTING hook has been added.
        const std::string rules = Save("iptables-save");
        EXPECT_EQ(rules.find("NFQUEUE"), std::string::npos) << rules;
        const size_t hook = rules.find("-A PREROUTING -j QB-PRE");
        ASSERT_NE(hook, std::string::npos) << rules;
        // Searching again from just past the first hook catches a duplicate that survived.
        EXPECT_EQ(rules.find("-A PREROUTING -j QB-PRE", hook + 1), std::string::npos) << rules;
        EXPECT_NE(rules.find("-A POSTROUTING -j QB-POST"), std::string::npos) << rules;
        driver.Close();
        EXPECT_EQ(Save("iptables-save").find("QB-"), std::string::npos);
    });
}

TEST_F(NfqueueDriverTest, AdapterChangesSignalPromiscuityAndStateDoNot) {
    InNamespace(Ns("rtr"), [&] {
        TNfqueueDriver driver;
        ASSERT_TRUE(driver.Open()) << driver.LastError();
        // The descriptor becomes readable when an adapter change is reported.
        const int fd = driver.AdapterChangeEventFd();
        ASSERT_GE(fd, 0);
        auto adapters = driver.GetAdapters();
        ASSERT_TRUE(adapters && !adapters->empty());
        const TAdapterHandle handle = adapters->front().handle;

        // Lets the notifications of one step arrive before the next step.
        auto settle = [&] {
            std::this_thread::sleep_for(300ms);
            driver.ClearAdapterChangeEvent();
        };
        auto ip = [&](std::vector<std::string> args) {
            args.insert(args.begin(), kIp);
            ASSERT_EQ(Cmd(args).exit_code, 0);
        };

        // Promiscuous mode is switched on and back off; neither switch may signal a change.
        ASSERT_TRUE(driver.SetHwFilter(handle, kHwFilterNormal | kHwFilterPromiscuous));
        EXPECT_EQ(driver.GetHwFilter(handle).value_or(0) & kHwFilterPromiscuous,
                  kHwFilterPromiscuous);
        ASSERT_TRUE(driver.SetHwFilter(handle, 0));
        EXPECT_EQ(driver.GetHwFilter(handle).value_or(kHwFilterPromiscuous) & kHwFilterPromiscuous,
                  0u);
        EXPECT_FALSE(WaitReadable(fd, 500ms)) << "promiscuity is no adapter change";

        // Adding a veth pair creates two links; one readable event is enough.
        ip({"link", "add", "qbx0", "type", "veth", "peer", "name", "qbx1"});
        EXPECT_TRUE(WaitReadable(fd, 3s)) << "added";
        settle();
        // Bringing the link up changes only its state, which must not signal; no settle follows
        // because nothing was expected.
        ip({"link", "set", "qbx0", "up"});
        EXPECT_FALSE(WaitReadable(fd, 500ms)) << "state is no adapter change";
        ip({"link", "set", "qbx0", "mtu", "1400"});
        EXPECT_TRUE(WaitReadable(fd, 3s)) << "MTU";
        settle();
        // Changes to the peer end qbx1 count as well.
        ip({"link", "set", "qbx1", "address", "02:00:00:77:00:01"});
        EXPECT_TRUE(WaitReadable(fd, 3s)) << "hardware address";
        settle();
        ip({"link", "set", "qbx1", "name", "qbx2"});
        EXPECT_TRUE(WaitReadable(fd, 3s)) << "renamed";
        settle();
        // Deleting one end of a veth pair also removes its peer, now named qbx2.
        ip({"link", "del", "qbx0"});
        EXPECT_TRUE(WaitReadable(fd, 3s)) << "removed";
        driver.Close();
    });
}

// The queues bound in the calling thread's namespace, by number.
std::vector<int> BoundQueues() {
    // thread-self and not self, because only this thread joined the router namespace.
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::vector<int> numbers;
    int number = 0;
    std::string rest;
    while (in >> number && std::getline(in, rest)) numbers.push_back(number);
    return numbers;
}

// The count includes the directory iterator's own descriptor, but it does so on every call, so
// comparisons stay valid.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST_F(NfqueueDriverTest, QueueOfAVanishedLinkIsReleasedAndItsNumberReused) {
    InNamespace(Ns("rtr"), [&] {
        TNfqueueDriver driver;
        ASSERT_TRUE(driver.Open()) << driver.LastError();
        std::optional<size_t> descriptors;
        // Twelve links are created and removed in turn; each one must get queue 7700 again and
        // must release it, with no descriptor left behind.
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            const std::string name = "qbq" + std::to_string(i);
            ASSERT_EQ(Cmd({kIp, "link", "add", name, "type", "veth", "peer", "name", name + "p"})
                          .exit_code,
                      0);
            std::optional<TAdapterHandle> handle;
            for (const TDriverAdapter& a :
                 driver.GetAdapters().value_or(std::vector<TDriverAdapter>{})) {
                if (a.name == name) handle = a.handle;
            }
            ASSERT_TRUE(handle.has_value());
            ASSERT_GE(driver.FrameEventFd(*handle), 0) << driver.LastError();
            ASSERT_TRUE(driver.SetTunnelMode(*handle, true)) << driver.LastError();
            // Exactly one queue is bound, so the number of the previous, removed link was freed
            // and reused.
            EXPECT_EQ(BoundQueues(), std::vector<int>{7700});
            // Gone under the capture: its reader leaves tunnel mode last.
            ASSERT_EQ(Cmd({kIp, "link", "del", name}).exit_code, 0);
            // Leaving tunnel mode still succeeds after the link is gone, and it releases the
            // queue.
            EXPECT_TRUE(driver.SetTunnelMode(*handle, false)) << driver.LastError();
            EXPECT_TRUE(driver.FlushQueue(*handle));
            EXPECT_EQ(BoundQueues(), std::vector<int>{});
            // The baseline is taken after the first round, so lasting allocations from that round
            // do not count; any later leak changes the count.
            if (!descriptors) descriptors = OpenDescriptors();
            EXPECT_EQ(OpenDescriptors(), *descriptors);
        }
        // A link that stays keeps its queue for the next capture.
        auto adapters = driver.GetAdapters();
        ASSERT_TRUE(adapters && !adapters->empty());
        const TAdapterHandle kept = adapters->front().handle;
        // For a link that stays, turning tunnel mode off keeps both its event descriptor and its
        // bound queue; only Close releases them.
        const int fd = driver.FrameEventFd(kept);
        ASSERT_TRUE(driver.SetTunnelMode(kept, true)) << driver.LastError();
        ASSERT_TRUE(driver.SetTunnelMode(kept, false)) << driver.LastError();
        EXPECT_EQ(driver.FrameEventFd(kept), fd);
        EXPECT_EQ(BoundQueues(), std::vector<int>{7700});
        driver.Close();
        EXPECT_EQ(BoundQueues(), std::vector<int>{});
    });
}

TEST_F(NfqueueDriverTest, NeighbourLookupTakesIdleEntriesLikeTheDriver) {
    struct TCase {
        const char* nud;
        bool usable;
    };
    // Every neighbour state except incomplete carries a usable link-layer address.
    const TCase cases[] = {
        {"reachable", true}, {"permanent", true}, {"stale", true},       {"delay", true},
        {"probe", true},     {"noarp", true},     {"incomplete", false},
    };
    InNamespace(Ns("rtr"), [&] {
        int n = 0;
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.nud);
            const std::string ip = "10.77.1." + std::to_string(100 + n);
            const std::string mac = "02:00:00:00:77:" + std::to_string(10 + n++);
            TCommandResult r =
                Cmd({kIp, "neigh", "replace", ip, "lladdr", mac, "nud", c.nud, "dev", "to-cli"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            // The ip neigh output is used only in the failure messages.
            const TCommandResult shown = Cmd({kIp, "neigh", "show", ip});
            const std::optional<THWAddr> found = ResolveHWAddr(TIPAddr::Parse(ip));
            if (c.usable) {
                ASSERT_TRUE(found.has_value()) << shown.output;
                THWAddr expected;
                ASSERT_TRUE(expected.Parse(mac));
                EXPECT_EQ(*found, expected);
            } else {
                EXPECT_FALSE(found.has_value()) << shown.output;
            }
        }
    });
}

// The helpers below need no root.

TEST(RunCommandTest, PassesInputArgumentsAndExitCode) {
    // cat copies its input to its output, which shows that input is passed in and output is
    // captured.
    TCommandResult r = RunCommand({"/bin/cat"}, "rule text\n", 5s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "rule text\n");
    // Arguments are never read by a shell.
    r = RunCommand({"/bin/echo", "a;b", "$(id)", "*"}, {}, 5s);
    EXPECT_EQ(r.output, "a;b $(id) *\n");
    EXPECT_EQ(RunCommand({"/bin/false"}, {}, 5s).exit_code, 1);
    // A bare program name is not looked up in PATH and gives -1, just like a missing program.
    EXPECT_EQ(RunCommand({"false"}, {}, 5s).exit_code, -1) << "a full path is required";
    EXPECT_EQ(RunCommand({"/nonexistent/program"}, {}, 5s).exit_code, -1);
}

TEST(RunCommandTest, KillsAProgramThatOverstaysItsTime) {
    const auto start = std::chrono::steady_clock::now();
    // sleep 30 is stopped after 200 ms and reported as -1; the 10 s bound only shows it was not
    // waited out.
    TCommandResult r = RunCommand({"/bin/sleep", "30"}, {}, 200ms);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A program that ends without reading its input does not hurt us.
    EXPECT_EQ(RunCommand({"/bin/true"}, std::string(1 << 20, 'x'), 5s).exit_code, 0);
}

// Allowed names are plain names up to 15 characters; the empty name, a leading dash, the iptables
// "+" wildcard, spaces and quotes are rejected, as is any 16-character name.
TEST(InterfaceNameTest, OnlyNamesThatNeedNoQuotingGoIntoRules) {
    struct TCase {
        const char* name;
        bool safe;
    };
    const TCase cases[] = {
        {"eth0", true},
        {"to-cli", true},
        {"br_lan.10", true},
        {"", false},
        {"-j", false},
        {"eth+", false},
        {"a b", false},
        {"x\"y", false},
        {"0123456789abcde", true},
        {"0123456789abcdef", false},
    };
    // Each failure message names the failing case.
    for (const TCase& c : cases) EXPECT_EQ(IsSafeInterfaceName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace qb
