// Protocol detection on recorded traffic: the group table against the
// library's protocol names, detection of shared captures compared with the
// results a reference detector recorded for them, and capture files that
// cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "Captures.h"
#include "ScratchDir.h"
#include "core/engine/CaptureFile.h"
#include "core/engine/DPI.h"
#include "core/service/Classify.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

using test::CapturePath;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(DPIGroupTest, ProtocolsFallIntoTheirGroupsAndSwitchedOffOnesCountForNone) {
    TManualTickSource ticks;
    TDPIEngine engine(ticks);
    // A few numbers by the library's own names, so that a library whose
    // numbers moved fails here.
    struct Case {
        const char* name;
        uint32_t groups;
    };
    const Case cases[] = {
        {"BitTorrent", 0x1},
        {"SIP", 0x2},
        {"WhatsApp", 0x4},
        {"IMAP", 0x8},
        {"Dropbox", 0x90},
        {"YouTube", 0x20},
        {"Steam", 0x40},
        {"FTP_DATA", 0x80},
        {"OpenVPN", 0x100},
        {"DNS", 0x200},
        {"SSH", 0x400},
        {"MySQL", 0x800},
        {"HTTP", 0},
        // Numbers the table moved for this library.
        {"AmongUs", 0x40},
        {"DisneyPlus", 0x20},
        {"MongoDB", 0x800},
        {"Tumblr", 0x10},
        {"OCSP", 0},
        {"CPHA", 0},
        {"Nats", 0},
    };
    for (const Case& c : cases) {
        const int protocol = engine.ProtocolByName(c.name);
        ASSERT_GT(protocol, 0) << c.name;
        EXPECT_EQ(DPIGroupsOfProtocol(static_cast<uint16_t>(protocol)), c.groups) << c.name;
    }

    // Only the active set counts; numbers past the byte never fold onto
    // the small numbers of the groups.
    const uint16_t dns = static_cast<uint16_t>(engine.ProtocolByName("DNS"));
    const uint16_t ssh = static_cast<uint16_t>(engine.ProtocolByName("SSH"));
    TDPIProtocolSet off;
    off.set(ssh);
    engine.SetActiveSet(DPIActiveSet(0x200 | 0x400, off));
    EXPECT_EQ(engine.ActiveGroups(dns), 0x200u);
    EXPECT_EQ(engine.ActiveGroups(ssh), 0u);
    EXPECT_EQ(engine.ActiveGroups(static_cast<uint16_t>(engine.ProtocolByName("IMAP"))), 0u);
    engine.SetActiveSet(DPIActiveSet(0xFFF, {}));
    EXPECT_EQ(engine.ActiveGroups(static_cast<uint16_t>(256 + dns)), 0u);
    EXPECT_EQ(DPIGroupsOfProtocol(static_cast<uint16_t>(256 + dns)), 0u);
    EXPECT_EQ(engine.ActiveGroups(0), 0u);
}

// One flow of a reference result file: transport, both endpoints as
// "addr:port" and the protocol names ("TLS" and "Google" of
// "[proto: 91.126/TLS.Google]").
struct TReferenceFlow {
    std::string transport;
    std::string a, b;
    std::string master, app;
};

std::vector<TReferenceFlow> ReadReference(const fs::path& path) {
    static const std::regex line(
        R"(^\s+\d+\s+(TCP|UDP) (\S+) <?-> (\S+) .*?\[proto: [0-9.]+/([^\].]+)(?:\.([^\]]+))?\])");
    std::vector<TReferenceFlow> flows;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        // Flows the reference named by guessing (port, address) are left out:
        // detection here never guesses.
        if (text.find("[Confidence: DPI") == std::string::npos) continue;
        if (!std::regex_search(text, m, line)) continue;
        flows.push_back({m[1], m[2], m[3], m[4], m[5]});
    }
    return flows;
}

// Where detection of a capture's TCP and UDP flows disagrees with the
// reference, by flow, for the protocols both libraries know.
std::vector<std::string> Disagreements(const std::string& capture) {
    TManualTickSource ticks;
    const TDPIEngine names(ticks);
    const TClassification result = ClassifyCapture(CapturePath(capture).string());
    std::map<std::string, const TClassifiedConnection*> ours;
    auto endpoint = [](const TIPAddr& addr, uint16_t port) {
        return (addr.IsIPv4() ? addr.AsString() : "[" + addr.AsString() + "]") + ":" +
               std::to_string(port);
    };
    for (const TClassifiedConnection& c : result.connections) {
        const std::string a = endpoint(c.src_addr, c.src_port);
        const std::string b = endpoint(c.dst_addr, c.dst_port);
        ours[a + " " + b] = &c;
        ours[b + " " + a] = &c;
    }
    std::vector<std::string> wrong;
    for (const TReferenceFlow& flow : ReadReference(CapturePath("results/" + capture + ".out"))) {
        // The reference's application protocol when this library knows it,
        // else its carrying protocol.
        std::string expected = flow.app;
        if (expected.empty() || names.ProtocolByName(expected) < 0) expected = flow.master;
        if (names.ProtocolByName(expected) < 0) continue;
        const auto found = ours.find(flow.a + " " + flow.b);
        const std::string got =
            found == ours.end() ? "(no connection)" : found->second->protocol_name;
        if (Lower(got) != Lower(expected)) {
            wrong.push_back(capture + " " + flow.transport + " " + flow.a + " " + flow.b + ": " +
                            got + " instead of " + expected);
        }
    }
    return wrong;
}

// Captures chosen so that every group is detected at least once; the group
// each must show is checked on its connections.
TEST(DPICaptureTest, DetectionAgreesWithTheReferenceOnCapturesOfEveryGroup) {
    struct Case {
        const char* capture;
        uint32_t group;
    };
    const Case cases[] = {
        {"bittorrent.pcap", 0x1},
        {"zoom2.pcap", 0x2},
        {"whatsapp_voice_and_message.pcap", 0x4},
        {"pops.pcapng", 0x8},
        {"facebook.pcap", 0x10},
        {"rtsp.pcap", 0x20},
        {"wow.pcap", 0x40},
        {"nfsv3.pcap", 0x80},
        {"teredo.pcap", 0x100},
        {"kerberos-login.pcap", 0x200},
        {"ssh.pcap", 0x400},
        {"mssql_tds.pcap", 0x800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        const TClassification result = ClassifyCapture(CapturePath(c.capture).string());
        uint32_t groups = 0;
        for (const TClassifiedConnection& connection : result.connections) {
            groups |= connection.groups;
        }
        EXPECT_NE(groups & c.group, 0u);
        EXPECT_EQ(Disagreements(c.capture), std::vector<std::string>{});
    }
}

// --- capture files ------------------------------------------------------------------

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string ErrorOf(const fs::path& path) {
    try {
        ClassifyCapture(path.string());
    } catch (const ECaptureError& e) {
        return e.what();
    }
    return "";
}

TEST(DPICaptureTest, CookedAndRawCapturesReadLikeEthernetOnes) {
    // Linux cooked frames in a pcap file and in a pcapng file, raw IP in
    // pcapng.
    for (const char* capture :
         {"rtcp_multiple_pkts_in_the_same_datagram.pcap", "rtsp.pcap", "hls.pcapng"}) {
        SCOPED_TRACE(capture);
        const TClassification result = ClassifyCapture(CapturePath(capture).string());
        EXPECT_FALSE(result.connections.empty());
        EXPECT_EQ(Disagreements(capture), std::vector<std::string>{});
    }
}

// Captures made on a loopback interface of the BSDs carry a four-byte address
// family in place of the Ethernet header: in the capturing host's byte order
// (link type 0) or in network order (108). The same frames must classify as
// they do from Ethernet.
TEST(DPICaptureTest, LoopbackCapturesReadLikeEthernetOnes) {
    const qb::test::TScratchDir scratch("dpi_loopback");
    const std::string ethernet = CapturePath("dns.pcap").string();
    const TClassification expected = ClassifyCapture(ethernet);
    ASSERT_FALSE(expected.connections.empty());

    struct Case {
        uint32_t link_type;
        bool network_order;
        uint32_t ipv6_family;
    };
    for (const Case& c : {Case{0, false, 30}, Case{0, true, 28}, Case{108, true, 24}}) {
        SCOPED_TRACE(c.link_type);
        std::vector<uint8_t> file;
        auto put32 = [&file](uint32_t v) {
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put32(0xA1B2C3D4);  // little-endian pcap, microseconds
        put32(0x00040002);  // version 2.4
        put32(0);
        put32(0);
        put32(65535);
        put32(c.link_type);
        TCaptureReader reader(ethernet);
        TCaptureFrame frame;
        while (reader.Next(frame)) {
            ASSERT_GE(frame.data.size(), 14u);
            const uint16_t ether_type = static_cast<uint16_t>(frame.data[12] << 8 | frame.data[13]);
            const uint32_t family = ether_type == 0x86DD ? c.ipv6_family : 2;
            const uint32_t length = static_cast<uint32_t>(frame.data.size() - 14 + 4);
            put32(static_cast<uint32_t>(frame.time_us / 1'000'000));
            put32(static_cast<uint32_t>(frame.time_us % 1'000'000));
            put32(length);
            put32(length);
            for (int i = 0; i < 4; ++i) {
                const int shift = c.network_order ? 24 - 8 * i : 8 * i;
                file.push_back(static_cast<uint8_t>(family >> shift));
            }
            file.insert(file.end(), frame.data.begin() + 14, frame.data.end());
        }
        const fs::path path = scratch.Path() / "loopback.pcap";
        WriteAll(path, file);
        const TClassification result = ClassifyCapture(path.string());
        EXPECT_EQ(result.frames, expected.frames);
        ASSERT_EQ(result.connections.size(), expected.connections.size());
        for (size_t i = 0; i < result.connections.size(); ++i) {
            const TClassifiedConnection& got = result.connections[i];
            const TClassifiedConnection& want = expected.connections[i];
            EXPECT_EQ(got.src_addr, want.src_addr);
            EXPECT_EQ(got.dst_port, want.dst_port);
            EXPECT_EQ(got.protocol_name, want.protocol_name);
            EXPECT_EQ(got.frames, want.frames);
            EXPECT_EQ(got.bytes, want.bytes);
        }
    }
}

TEST(DPICaptureTest, BrokenCapturesGiveAnErrorNamingTheFrame) {
    const qb::test::TScratchDir scratch("dpi_capture");
    // A little-endian pcap file.
    const std::vector<uint8_t> good = ReadAll(CapturePath("facebook.pcap"));
    ASSERT_GT(good.size(), 200u);
    // The first record header starts at 24; the first frame's length there.
    const uint32_t first = good[32] | (good[33] << 8) | (good[34] << 16) | (good[35] << 24);
    const size_t second_record = 24 + 16 + first;
    ASSERT_LT(second_record + 20, good.size());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "empty"});
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "neither"});
    cases.push_back({"header", {good.begin(), good.begin() + 10}, "truncated in its header"});
    cases.push_back({"second frame", {good.begin(), good.begin() + second_record + 20}, "frame 2"});
    std::vector<uint8_t> huge = good;
    huge[32] = huge[33] = huge[34] = 0xFF;
    cases.push_back({"length", huge, "Frame 1 claims"});
    std::vector<uint8_t> link = good;
    link[20] = 147;
    cases.push_back({"link type", link, "link type 147"});
    const std::vector<uint8_t> ng = ReadAll(CapturePath("mysql.pcapng"));
    cases.push_back({"ng cut", {ng.begin(), ng.end() - 7}, "truncated in frame"});

    for (const Case& c : cases) {
        const fs::path path = scratch.Path() / c.name;
        WriteAll(path, c.bytes);
        EXPECT_NE(ErrorOf(path).find(c.message), std::string::npos)
            << c.name << ": " << ErrorOf(path);
        std::ostringstream out, err;
        EXPECT_EQ(RunClassify(path.string(), false, out, err), 1);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    }
}

TEST(DPICaptureTest, OutputNamesEveryConnectionAsTextOrJson) {
    std::ostringstream text, json, err;
    const std::string path = CapturePath("dns.pcap").string();
    ASSERT_EQ(RunClassify(path, false, text, err), 0);
    ASSERT_EQ(RunClassify(path, true, json, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(text.str().find("UDP 192.168.170.20:53 <-> 192.168.170.8:32795  frames 3  bytes 226  "
                              "Google (126)  Web\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(json.str().find("\"protocol_name\":\"Google\",\"groups\":[\"Web\"]"),
              std::string::npos)
        << json.str();
}

}  // namespace
}  // namespace qb
