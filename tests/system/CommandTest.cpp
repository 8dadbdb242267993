// The command server of a running qbcore (memory driver, loopback), driven
// through the qbctl program as a script or an administrator would.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "SmtpServer.h"
#include "ctl/Client.h"
#include "system/CtlCoreUtil.h"
#include "system/PortUtil.h"

namespace {

using namespace std::chrono_literals;

using qb::systest::FreePort;

using qb::systest::TCtlRun;

// Test fixture that starts a core through TCtlCoreTest, passing its own name, and adds the two
// helpers the command tests share.
class CommandTest : public qb::systest::TCtlCoreTest {
protected:
    CommandTest() : TCtlCoreTest("command_test") {}

    // Lists the rules as JSON and returns the reply's "items" array; nlohmann::json::parse throws
    // if qbctl printed something that is not JSON, so a failed call ends the test after the
    // exit-code expectation has been reported.
    nlohmann::json Rules() {
        TCtlRun run = Ctl("--json XmlGetRules");
        EXPECT_EQ(run.code, 0);
        return nlohmann::json::parse(run.out)["items"];
    }

    std::string WriteArgs(const std::string& name, const std::string& xml) {
        const std::string path = (dir_ / name).string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed to qbctl.
        std::ofstream(path) << xml;
        return path;
    }
};

std::string RuleArgs(const std::string& id, const std::string& name, const std::string& rate) {
    return "<root><item><id>" + id + "</id><name>" + name +
           "</name><enabled>1</enabled><direction>0</direction><protocol>0</protocol>"
           "<srcaddr><addrtype>2</addrtype><asstring>10.77.1.2</asstring></srcaddr><dstaddr/>"
           "<srcport/><dstport><porttype>1</porttype><asstring>80</asstring></dstport>"
           "<mappingport/><ratevalue><asstring>" +
           rate +
           "</asstring></ratevalue><hwaddrmatch/><ipheadmatch/><timepenalty/><sizepenalty/>"
           "<connpenalty/><widethrottle/><notifications/></item></root>";
}

TEST_F(CommandTest, RulesRoundTripThroughQbctl) {
    // An argument document with no command name is refused with exit code 2 before any request is
    // sent.
    ASSERT_EQ(Ctl("-a " + WriteArgs("a.xml", RuleArgs("0", "first", "1000"))).code, 2)
        << "no command given is a usage error";
    ASSERT_EQ(Ctl("-a " + WriteArgs("a.xml", RuleArgs("0", "first", "1000")) + " XmlAddRule").code,
              0);
    // "-a -" makes qbctl take the document from standard input, which the shell fills from the
    // written file.
    ASSERT_EQ(
        Ctl("-z -a - XmlAddRule < " + WriteArgs("b.xml", RuleArgs("0", "second", "2000:3000")))
            .code,
        0);
    nlohmann::json rules = Rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["name"], "first");
    EXPECT_EQ(rules[0]["srcaddr"]["asstring"], "10.77.1.2");
    EXPECT_EQ(rules[0]["dstport"]["asstring"], "80");
    EXPECT_EQ(rules[1]["ratevalue"]["asstring"], "2000:3000");
    // IDs come back as text in the JSON reply, so they are kept as strings and pasted straight
    // into later -s arguments.
    const std::string first = rules[0]["id"];
    const std::string second = rules[1]["id"];

    ASSERT_EQ(
        Ctl("-a " + WriteArgs("e.xml", RuleArgs(second, "second", "Blocked")) + " XmlEditRule")
            .code,
        0);
    // Moving the second rule onto the first one's place puts it ahead, which is why index 0 holds
    // "second" afterwards.
    ASSERT_EQ(Ctl("-s sid=" + second + " -s tid=" + first + " XmlMoveRule").code, 0);
    rules = Rules();
    EXPECT_EQ(rules[0]["name"], "second");
    EXPECT_EQ(rules[0]["ratevalue"]["asstring"], "Blocked");

    // Deleting an ID that does not exist gives exit code 1, the same code as any other refused
    // request.
    TCtlRun missing = Ctl("-s id=99999 XmlDelRule");
    EXPECT_EQ(missing.code, 1);
    ASSERT_EQ(Ctl("-s id=" + first + " XmlDelRule").code, 0);
    EXPECT_EQ(Rules().size(), 1u);

    // Login and connection failures have their own exit codes.
    EXPECT_EQ(Ctl("-P wrong XmlGetRules").code, 4);
    EXPECT_EQ(Ctl("NoSuchCommand").code, 2);
    TCtlRun closed{};
    {
        // The command is built by hand so that it points at a port from FreePort, where no core
        // listens; the connection failure must give exit code 3.
        std::string command = std::string(QB_CTL_BINARY) + " -p " + std::to_string(FreePort()) +
                              " XmlGetRules 2>/dev/null";
        // system returns a wait status, not the exit code, so WEXITSTATUS extracts it.
        closed.code = WEXITSTATUS(::system(command.c_str()));
    }
    EXPECT_EQ(closed.code, 3);
}

TEST_F(CommandTest, BackupAndRestoreThroughQbctl) {
    ASSERT_EQ(Ctl("-a " + WriteArgs("a.xml", RuleArgs("0", "kept", "1000")) + " XmlAddRule").code,
              0);
    // The backup's standard output is kept and written back out below as the restore's argument
    // file.
    TCtlRun backup = Ctl("XmlDBBackup");
    ASSERT_EQ(backup.code, 0);
    ASSERT_EQ(Ctl("XmlDelAllRules").code, 0);
    EXPECT_EQ(Rules().size(), 0u);
    // The reply of a backup is the argument document of a restore.
    ASSERT_EQ(Ctl("-a - XmlDBRestore < " + WriteArgs("backup.xml", backup.out)).code, 0);
    nlohmann::json rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["name"], "kept");
}

}  // namespace

TEST_F(CommandTest, TestMailThroughQbctl) {
    qb::test::TSmtpServer server;
    ASSERT_TRUE(server.Bound());
    // The console's layout: the settings object, then the recipients inside it.
    auto args = [&](const std::string& server_name) {
        return WriteArgs("mail.xml",
                         "<root><item><enabled>0</enabled><servname>" + server_name +
                             "</servname><fromaddr>core@gateway.test</fromaddr><fromname>Gateway"
                             "</fromname><authtype>1</authtype><authuser>u</authuser><authpass>"
                             "p w</authpass><conntype>0</conntype><id>anna@example.org, "
                             "bo@example.org</id></item></root>");
    };
    // Mail switched off in the request does not matter: the test goes anyway.
    ASSERT_EQ(Ctl("-a " + args(server.Address()) + " XmlEmailTest").code, 0);
    ASSERT_TRUE(server.WaitForMails(1));
    const qb::test::TReceivedMail mail = server.Mails()[0];
    EXPECT_EQ(mail.from, "core@gateway.test");
    EXPECT_EQ(mail.rcpts, (std::vector<std::string>{"anna@example.org", "bo@example.org"}));
    EXPECT_EQ(mail.user, "u");
    EXPECT_EQ(mail.password, "p w");
    EXPECT_EQ(qb::test::MailHeader(mail.data, "Subject"),
              "Test message from Brandlewick Quenbrook");
    EXPECT_EQ(qb::test::MailBody(mail.data),
              "This is a test message from Brandlewick Quenbrook\r\n");

    // A server that refuses: the reply carries the SMTP error.
    server.RefuseConnections(1);
    // Built by hand instead of through Ctl so that 2>&1 merges qbctl's error output into the
    // captured text, where the SMTP reply code is searched for.
    const std::string command = std::string(QB_CTL_BINARY) + " -p " + std::to_string(port_) +
                                " -a " + args(server.Address()) + " XmlEmailTest 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("421"), std::string::npos) << out;
    // The refused attempt delivers nothing, so only the first mail is still recorded.
    EXPECT_EQ(server.Mails().size(), 1u);
}
