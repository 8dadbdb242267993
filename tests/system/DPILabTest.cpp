// A rule restricted to a protocol group on real traffic in the namespace lab
// (root only). A download whose request names a file-sharing service's host is
// detected in "File transfer" and held to the rule's rate; a plain download
// of the same file (HTTP, in no group), an iperf3 transfer and ping pass the
// same rule untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr double kRate = 2000000;         // bytes a second, each way
constexpr size_t kFileSize = 8000000;     // about four seconds at the rate
constexpr uint32_t kFileTransfer = 0x80;  // the "File transfer" group

class DPILabTest : public TCoreLabTest {
protected:
    // Bytes a second of one download from srv's web server (0 on failure);
    // `host` names the Host header when not empty.
    double Download(const std::string& host) {
        std::vector<std::string> argv = {kCurl,        "-s", "-o", "/dev/null",
                                         "--max-time", "30", "-w", "%{speed_download}"};
        if (!host.empty()) argv.insert(argv.end(), {"-H", "Host: " + host});
        argv.push_back("http://" + std::string(kServer) + ":8080/file.bin");
        const TCommandResult r = InNs("cli", argv, 40s);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r.exit_code == 0 ? std::stod(r.output) : 0.0;
    }
};

TEST_F(DPILabTest, GroupRuleHoldsTheDetectedDownloadAndPassesTheRest) {
    for (const char* program : {kCurl, kPython}) {
        if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not available";
    }
    const std::filesystem::path www = dir_ / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "file.bin") << std::string(kFileSize, 'q');
    const pid_t web = Spawn({kIp, "netns", "exec", Ns("srv"), kPython, "-m", "http.server", "8080",
                             "--bind", kServer, "--directory", www.string()});
    ASSERT_GT(web, 0);
    AddChild(web);
    ASSERT_TRUE(Eventually(
        [&] {
            return InNs("cli", {kCurl, "-s", "-o", "/dev/null", "--max-time", "1",
                                "http://" + std::string(kServer) + ":8080/"})
                       .exit_code == 0;
        },
        10s));
    StartIperfServer();
    StartCore();

    const std::string rate = std::to_string(static_cast<int>(kRate));
    const std::string rule =
        "<root><item><id>0</id><name>files</name><enabled>1</enabled><adapterid>0</adapterid>"
        "<srcaddr/><dstaddr/><srcport/><dstport/><mappingport/><ratevalue><asstring>" +
        rate + ":" + rate +
        "</asstring></ratevalue><tracking>0</tracking><hwaddrmatch/><ipheadmatch/><dpimask>" +
        std::to_string(kFileTransfer) +
        "</dpimask><timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>"
        "</item></root>";
    const TCommandResult added = Ctl({"-a", "-", "XmlAddRule"}, rule);
    ASSERT_EQ(added.exit_code, 0) << added.output;
    // The set of groups to detect follows the rules on the next second.
    std::this_thread::sleep_for(2s);

    // Detected as the file-sharing service: held to the rule's rate (the
    // bucket's first second lets a little more through).
    const double detected = Download("www.dropbox.com");
    EXPECT_GT(detected, 0.8 * kRate);
    EXPECT_LT(detected, 1.15 * kRate);

    // Plain HTTP belongs to no group: the rule does not match it.
    EXPECT_GT(Download(""), 3 * kRate);
    TIperfRun plain;
    plain.seconds = 2;
    EXPECT_GT(Iperf(plain).total_rate, 3 * kRate);
    const TCommandResult ping =
        InNs("cli", {kPing, "-n", "-q", "-c", "5", "-i", "0.2", "-W", "1", kServer}, 15s);
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    EXPECT_NE(ping.output.find("5 received"), std::string::npos) << ping.output;
}

}  // namespace
}  // namespace qb
