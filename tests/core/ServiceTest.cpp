/*
 * Tests the service's command-line parser and its readers of single keys from the service config
 * file: the command port, the metrics endpoint, hand-back and queues per adapter. ParseCommandLine
 * turns a word list into TCoreOptions and throws ESoftException on input it rejects. Each reader
 * takes a file path and returns a small struct holding the value and an error text. On a bad value
 * the reader falls back to a default and fills the error. For the readers tried with an absent
 * file, that file gives defaults and no error. Each case overwrites the same file before reading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ScratchDir.h"
#include "common/Error.h"
#include "core/service/Service.h"

namespace qb {
namespace {

using TMode = TCoreOptions::TMode;

// A mode word may be bare or prefixed by -, -- or /, in any letter case. /SILENT combines with
// install or uninstall in either order, and no arguments at all gives Help.
TEST(ServiceCommandLineTest, SwitchesInAnyFormAndCase) {
    struct Case {
        std::vector<std::string> args;
        TMode mode;
        bool silent;
    };
    const Case cases[] = {
        {{"run"}, TMode::Run, false},
        {{"sinstall"}, TMode::SInstall, false},
        {{"SUninstall"}, TMode::SUninstall, false},
        {{"-sinstall"}, TMode::SInstall, false},
        {{"/SUNINSTALL"}, TMode::SUninstall, false},
        {{"--SInstall"}, TMode::SInstall, false},
        {{"/INSTALL", "/SILENT"}, TMode::Install, true},
        {{"/silent", "-uninstall"}, TMode::Uninstall, true},
        {{"--version"}, TMode::Version, false},
        {{}, TMode::Help, false},
    };
    for (const auto& c : cases) {
        TCoreOptions o = ParseCommandLine(c.args);
        // The first argument labels a failing case, or an empty string when there are none.
        EXPECT_EQ(o.mode, c.mode) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(o.silent, c.silent);
    }
}

// Option values are accepted both as a following word and after "=". Rejected inputs are an
// unknown word, an option without its value, driver "pcap" (while "memory" passes), a second mode
// word, and a value given to the silent flag.
TEST(ServiceCommandLineTest, OptionsAndErrors) {
    TCoreOptions o = ParseCommandLine(
        {"run", "--data-dir", "/tmp/x", "--config=/tmp/c.conf", "--driver=memory"});
    EXPECT_EQ(o.mode, TMode::Run);
    EXPECT_EQ(o.data_dir, "/tmp/x");
    EXPECT_EQ(o.config_file, "/tmp/c.conf");
    EXPECT_EQ(o.driver, "memory");
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"jump"},
                                                {"run", "--data-dir"},
                                                {"run", "--driver=pcap"},
                                                {"run", "-sinstall"},
                                                {"--silent=1"}}) {
        EXPECT_THROW(ParseCommandLine(bad), ESoftException) << bad.back();
    }
}

// --json may stand before the mode, between the mode and the file, or after the file. Classify
// needs exactly one file, and --json is refused with run.
TEST(ServiceCommandLineTest, ClassifyTakesItsOptionBeforeOrAfterTheFile) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"classify", "--json", "/tmp/a.pcap"},
          {"classify", "/tmp/a.pcap", "--json"},
          {"--json", "classify", "/tmp/a.pcap"}}) {
        const TCoreOptions o = ParseCommandLine(args);
        EXPECT_EQ(o.mode, TMode::Classify);
        EXPECT_EQ(o.capture_file, "/tmp/a.pcap");
        EXPECT_TRUE(o.json);
    }
    EXPECT_FALSE(ParseCommandLine({"classify", "a.pcap"}).json);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"classify"},
                                                {"classify", "--json"},
                                                {"run", "--json"},
                                                {"classify", "a.pcap", "b.pcap"}}) {
        EXPECT_THROW(ParseCommandLine(bad), ESoftException) << bad.back();
    }
}

// Without a valid key the port is 8701. Comments and spaces around the key and value are
// tolerated. Text, 0 and 70000 are refused with the same fixed message.
TEST(ServiceCommandPortTest, ReadsPortOrFallsBack) {
    const qb::test::TScratchDir scratch("service");
    const auto& dir = scratch.Path();
    auto file = (dir / "qbcore.conf").string();
    struct Case {
        const char* text;
        uint16_t port;
        bool error;
    };
    const Case cases[] = {
        {"CommandPort=9000\n", 9000, false}, {"# comment\n  CommandPort = 8800 \n", 8800, false},
        {"Other=1\n", 8701, false},          {"CommandPort=abc\n", 8701, true},
        {"CommandPort=70000\n", 8701, true}, {"CommandPort=0\n", 8701, true},
    };
    for (const auto& c : cases) {
        // The temporary stream truncates the file, writes the text and closes at the end of the
        // statement, so the reader sees the whole text.
        std::ofstream(file) << c.text;
        TCommandPortSetting s = ReadCommandPort(file);
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(!s.error.empty(), c.error) << c.text;
        if (c.error) {
            EXPECT_EQ(s.error, "Custom command port value is invalid");
        }
    }
    // An absent file is not an error and gives 8701.
    TCommandPortSetting missing = ReadCommandPort((dir / "absent.conf").string());
    EXPECT_EQ(missing.port, 8701);
    EXPECT_TRUE(missing.error.empty());
}

// Metrics stay off (port 0) until MetricsPort holds a number from 1 up, and the address defaults
// to 127.0.0.1. An address alone leaves metrics off. An IPv6 literal is accepted, and key order
// does not matter. A bad port, a host name or an octet above 255 sets the error and leaves both
// the port and the address at their off defaults.
TEST(ServiceMetricsSettingTest, OffWithoutAPortLoopbackWithoutAnAddress) {
    const qb::test::TScratchDir scratch("service");
    const auto file = (scratch.Path() / "qbcore.conf").string();
    struct Case {
        const char* text;
        uint16_t port;
        const char* address;
        bool error;
    };
    const Case cases[] = {
        {"CommandPort=9000\n", 0, "127.0.0.1", false},
        {"MetricsPort=\n", 0, "127.0.0.1", false},
        {"MetricsPort=9101\n", 9101, "127.0.0.1", false},
        {"MetricsPort = 9101\nMetricsAddress = 10.0.0.1\n", 9101, "10.0.0.1", false},
        {"MetricsAddress=::1\nMetricsPort=9101\n", 9101, "::1", false},
        {"MetricsAddress=10.0.0.1\n", 0, "127.0.0.1", false},  // still off
        {"MetricsPort=0\n", 0, "127.0.0.1", false},
        {"MetricsPort=http\n", 0, "127.0.0.1", true},
        {"MetricsPort=65536\n", 0, "127.0.0.1", true},
        {"MetricsPort=9101\nMetricsAddress=localhost\n", 0, "127.0.0.1", true},
        {"MetricsPort=9101\nMetricsAddress=10.0.0.256\n", 0, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.text;
        const TMetricsSetting s = ReadMetricsSetting(file);
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.address, c.address) << c.text;
        EXPECT_EQ(!s.error.empty(), c.error) << c.text << s.error;
    }
    EXPECT_EQ(ReadMetricsSetting((scratch.Path() / "absent.conf").string()).port, 0);
}

}  // namespace
// Hand-back is on with mask 0xFFFF0000 by default. HandBack takes 0, off or 1; other text is an
// error that keeps it on. The mask is read in decimal or hex and must be one contiguous run of set
// bits: 0xFF00, eight bits, is accepted, while 0x7F000000, seven bits, is refused. A refused mask
// turns hand-back off and restores the default mask, even when HandBack=0 already turned it off.
TEST(ServiceTest, HandBackIsOnUnlessTurnedOffAndRefusesAMaskTooSmallForItsMarks) {
    const qb::test::TScratchDir scratch("service");
    const auto file = (scratch.Path() / "qbcore.conf").string();
    const THandBackSetting fresh = ReadHandBackSetting((scratch.Path() / "absent.conf").string());
    EXPECT_TRUE(fresh.on);
    EXPECT_EQ(fresh.mask, 0xFFFF0000u);
    EXPECT_TRUE(fresh.error.empty());
    struct Case {
        const char* text;
        bool on;
        uint32_t mask;
        bool error;
    };
    const Case cases[] = {
        {"CommandPort=9000\n", true, 0xFFFF0000, false},
        {"HandBack=0\n", false, 0xFFFF0000, false},
        {"HandBack = off\n", false, 0xFFFF0000, false},
        {"HandBack=1\n", true, 0xFFFF0000, false},
        {"HandBack=maybe\n", true, 0xFFFF0000, true},
        {"HandBackMarkMask=0xFFFFFF00\n", true, 0xFFFFFF00, false},
        {"HandBackMarkMask=65280\n", true, 0xFF00, false},           // the smallest: one adapter
        {"HandBackMarkMask=0x7F000000\n", false, 0xFFFF0000, true},  // 7 bits
        {"HandBackMarkMask=0xFF00FF00\n", false, 0xFFFF0000, true},  // not one run
        {"HandBackMarkMask=0x1FFFFFFFF\n", false, 0xFFFF0000, true},
        {"HandBackMarkMask=upper\n", false, 0xFFFF0000, true},
        {"HandBack=0\nHandBackMarkMask=0xF0\n", false, 0xFFFF0000, true},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.text;
        const THandBackSetting s = ReadHandBackSetting(file);
        EXPECT_EQ(s.on, c.on) << c.text;
        EXPECT_EQ(s.mask, c.mask) << c.text;
        EXPECT_EQ(!s.error.empty(), c.error) << c.text << s.error;
    }
}

// Without the key the count comes from the core count: 1→1, 2→1, 4→4, 16→8. A set value from 1 to
// 8 wins regardless of cores. 0, 9 or text is an error and falls back to the core-based count, for
// example 4 with four cores and 1 with two.
TEST(ServiceTest, QueuesPerAdapterFollowTheCoresUnlessSet) {
    const qb::test::TScratchDir scratch("service");
    const auto file = (scratch.Path() / "qbcore.conf").string();
    struct Case {
        const char* text;
        unsigned cores;
        int queues;
        bool error;
    };
    const Case cases[] = {
        {"", 1, 1, false},
        {"", 2, 1, false},
        {"", 4, 4, false},
        {"", 16, 8, false},
        {"QueuesPerAdapter=2\n", 2, 2, false},
        {"QueuesPerAdapter=1\n", 16, 1, false},
        {"QueuesPerAdapter=0\n", 4, 4, true},
        {"QueuesPerAdapter=9\n", 4, 4, true},
        {"QueuesPerAdapter=two\n", 2, 1, true},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.text;
        const TQueuesSetting s = ReadQueuesPerAdapter(file, c.cores);
        EXPECT_EQ(s.queues, c.queues) << c.text << c.cores;
        EXPECT_EQ(!s.error.empty(), c.error) << c.text << s.error;
    }
}

}  // namespace qb
