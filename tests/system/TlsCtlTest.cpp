// A running qbcore whose command port speaks TLS with the self-signed
// certificate it made at its first start, driven through the qbctl program:
// refused with the fingerprint, trusted once by it, remembered after.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/Tls.h"
#include "system/CtlCoreUtil.h"

namespace {

using qb::systest::RunShell;
using qb::systest::TCtlRun;

class TlsCtlTest : public qb::systest::TCtlCoreTest {
protected:
    TlsCtlTest() : TCtlCoreTest("tls_ctl_test") {
        extra_config_ = "CommandTls=yes\nTlsSelfSigned=yes\n";
        // Ready once qbctl gets in by the core's certificate as authority.
        ctl_options_ = "--tls --ca-file " + Certificate() + " --known-hosts " + KnownHosts() + " ";
    }

    std::string Certificate() const { return (dir_ / "data" / "tls-certificate.pem").string(); }
    std::string KnownHosts() const { return (dir_ / "known_hosts").string(); }

    // qbctl by https with the remembered fingerprints only; errors included.
    TCtlRun Pinned(const std::string& args) {
        return RunShell(std::string(QB_CTL_BINARY) + " -H https://127.0.0.1 -p " +
                        std::to_string(port_) + " --known-hosts " + KnownHosts() + " " + args +
                        " 2>&1");
    }
};

TEST_F(TlsCtlTest, TrustedOnceByFingerprintThenRemembered) {
    std::ifstream in(Certificate());
    std::ostringstream pem;
    pem << in.rdbuf();
    const std::string fingerprint = qb::CertificateFingerprint(pem.str());

    TCtlRun run = Pinned("XmlGetRules");
    EXPECT_EQ(run.code, 6) << run.out;
    EXPECT_NE(run.out.find("qbctl: certificate not trusted: fingerprint " + fingerprint),
              std::string::npos)
        << run.out;

    const std::string rule = ArgsFile(
        "<root><item><id>0</id><name>first</name><enabled>1</enabled><direction>0</direction>"
        "<protocol>0</protocol><srcaddr/><dstaddr/><srcport/><dstport/><mappingport/>"
        "<ratevalue><asstring>2000</asstring></ratevalue><hwaddrmatch/><ipheadmatch/>"
        "<timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/></item>"
        "</root>");
    run = Pinned("--fingerprint " + fingerprint + " -a " + rule + " XmlAddRule");
    EXPECT_EQ(run.code, 0) << run.out;
    // Remembered: no option needed any more.
    run = Pinned("--json XmlGetRules");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("\"first\""), std::string::npos) << run.out;

    // Clear HTTP to the TLS port: no exchange.
    run =
        RunShell(std::string(QB_CTL_BINARY) + " -p " + std::to_string(port_) + " XmlGetRules 2>&1");
    EXPECT_EQ(run.code, 3) << run.out;
}

}  // namespace
