// The mailer against a real SMTP server on loopback: what arrives, STARTTLS
// with a certificate the test makes, the pause after three errors, mails the
// server refuses, mail switched off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "SmtpServer.h"
#include "core/service/Mailer.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::MailBody;
using test::MailHeader;
using test::TSmtpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Recipients are split at commas outside quotes, trimmed, and empty pieces dropped; MailboxAddress
// takes the address inside angle brackets, or else the trimmed text.
TEST(MailTextTest, RecipientsAddressesAndEncodedHeaders) {
    EXPECT_THAT(SplitRecipients("a@x.org, b@y.org"), ElementsAre("a@x.org", "b@y.org"));
    EXPECT_THAT(SplitRecipients(" \"Doe, Jane\" <j@x.org> ,, k@x.org,"),
                ElementsAre("\"Doe, Jane\" <j@x.org>", "k@x.org"));
    EXPECT_TRUE(SplitRecipients(" , ").empty());
    EXPECT_EQ(MailboxAddress("\"Doe, Jane\" <j@x.org>"), "j@x.org");
    EXPECT_EQ(MailboxAddress(" j@x.org "), "j@x.org");

    EXPECT_EQ(EncodeHeaderText("Quota exceeded"), "Quota exceeded");
    // A long text of two-byte letters: several words, none longer than 75
    // characters, none cutting a letter in two.
    std::string long_text;
    // 40 two-byte letters make 80 bytes; one word holds at most 75 characters, 12 of them taken by
    // "=?UTF-8?B?" and "?=", so the text needs at least two words.
    for (int i = 0; i < 40; ++i) long_text += "\xC3\xBC";  // ü
    const std::string encoded = EncodeHeaderText(long_text);
    size_t words = 0;
    std::string joined;
    // Each word ends at a CRLF-space fold; its base64 lies between the 10-character prefix and the
    // 2-character suffix, and an odd byte count would mean a letter was split.
    for (size_t pos = 0; pos < encoded.size();) {
        size_t end = encoded.find("\r\n ", pos);
        if (end == std::string::npos) end = encoded.size();
        const std::string word = encoded.substr(pos, end - pos);
        EXPECT_LE(word.size(), 75u);
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
        const TBytes bytes = DecodeBase64(word.substr(10, word.size() - 12));
        ASSERT_EQ(bytes.size() % 2, 0u) << "a letter was cut";
        joined.append(bytes.begin(), bytes.end());
        ++words;
        pos = end + 3;
    }
    EXPECT_GE(words, 2u);
    EXPECT_EQ(joined, long_text);
    // Control characters are never sent as they are.
    EXPECT_EQ(EncodeHeaderText("a\r\nBcc: x@y").find_first_of("\r\n"), std::string::npos);
}

class MailerTest : public ::testing::Test {
protected:
    MailerTest() {
        // Logs are kept as "I:", "W:", "E:" and "C:" lines; the critical callback's two arguments
        // are joined by a space.
        mailer_ = std::make_unique<TCoreMailer>(
            queue_, TCoreMailer::TLogs{Sink("I"), Sink("W"), Sink("E")},
            [this](const std::string& who, const std::string& message) {
                Sink("C")(who + " " + message);
            });
        mailer_->SetTimeouts(5s, 10s);
    }

    TCoreMailer::TLog Sink(const std::string& severity) {
        // Appends under log_lock_ because after Start delivery can log from the mailer's own
        // thread.
        return [this, severity](const std::string& text) {
            std::lock_guard guard(log_lock_);
            log_.push_back(severity + ": " + text);
        };
    }
    std::vector<std::string> Log() {
        std::lock_guard guard(log_lock_);
        return log_;
    }

    TEmailSettings Settings(const TSmtpServer& server, bool enabled = true) {
        TEmailSettings settings;
        settings.SetEnabled(enabled);
        settings.SetServName(server.Address());
        settings.SetFromAddr("core@gateway.test");
        settings.SetFromName("Gateway, Quenbrook");
        return settings;
    }

    TCoreMailQueue queue_;
    std::mutex log_lock_;
    std::vector<std::string> log_;
    std::unique_ptr<TCoreMailer> mailer_;
};

TEST_F(MailerTest, DeliversQueuedMailsToPort2525OverOneConnection) {
    // A fixed port; the test is skipped when it is taken rather than failing.
    TSmtpServer server(2525);
    if (!server.Bound()) GTEST_SKIP() << "port 2525 is in use on this machine";
    TEmailSettings settings = Settings(server);
    ASSERT_EQ(settings.ServName(), "127.0.0.1:2525");
    // The body mixes LF and CRLF and has a line starting with a dot; the check below shows every
    // line end arriving as CRLF and the dot line as written.
    queue_.Add({"anna@example.org, \"Berg, Bo\" <bo@example.org>", "Quota überschritten",
                "Rule: web\nUsed: 105%\r\n.hidden dot line\nGrüße"});
    queue_.Add({"carl@example.org", "Rate changed", "Plain ASCII body\n"});
    mailer_->UpdateSettings(settings);
    mailer_->SetCyclePeriod(20ms);
    mailer_->Start();
    ASSERT_TRUE(server.WaitForMails(2));
    EXPECT_EQ(queue_.Count(), 0u);

    const std::vector<test::TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].from, "core@gateway.test");
    EXPECT_THAT(mails[0].rcpts, ElementsAre("anna@example.org", "bo@example.org"));
    EXPECT_EQ(MailHeader(mails[0].data, "Subject"), "Quota überschritten");
    EXPECT_THAT(mails[0].data, HasSubstr("Subject: =?UTF-8?B?"));
    EXPECT_EQ(MailHeader(mails[0].data, "From"), "\"Gateway, Quenbrook\" <core@gateway.test>");
    EXPECT_EQ(MailHeader(mails[0].data, "To"), "anna@example.org, \"Berg, Bo\" <bo@example.org>");
    EXPECT_EQ(MailHeader(mails[0].data, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(MailBody(mails[0].data), "Rule: web\r\nUsed: 105%\r\n.hidden dot line\r\nGrüße\r\n");
    EXPECT_THAT(mails[1].rcpts, ElementsAre("carl@example.org"));
    EXPECT_EQ(MailHeader(mails[1].data, "Subject"), "Rate changed");
    // A body already ending in a newline still gets a final CRLF.
    EXPECT_EQ(MailBody(mails[1].data), "Plain ASCII body\r\n\r\n");
    // Both queued before the cycle: the connection stayed open between them.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_TRUE(Log().empty()) << Log().front();
}

// STARTTLS and implicit TLS, each with a login.
class MailerTlsTest : public MailerTest,
                      public ::testing::WithParamInterface<TEmailSettings::TConnType> {};

TEST_P(MailerTlsTest, LoginOverTlsChecksTheServerCertificate) {
    const bool implicit = GetParam() == TEmailSettings::TConnType::ctTLS;
    test::TScratchDir dir("mailer");
    const std::string cert = (dir / "server.pem").string();
    TSmtpServer server(0, cert, implicit);
    ASSERT_TRUE(server.Bound());
    TEmailSettings settings = Settings(server);
    settings.SetConnType(GetParam());
    settings.SetAuthType(TEmailSettings::TAuthType::atAuth);
    settings.SetAuthUser("mailer");
    settings.SetAuthPass("s3cret:pass");

    // Without the test certificate among the trusted ones the server is
    // refused before anything is sent.
    queue_.Add({"anna@example.org", "Over TLS", "Body"});
    mailer_->UpdateSettings(settings);
    // The mailer does not trust the test's certificate, so the connection fails, a warning is
    // logged and the mail stays queued.
    mailer_->DeliveryCycle();
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_EQ(queue_.Count(), 1u);
    ASSERT_FALSE(Log().empty());
    EXPECT_THAT(Log().front(), HasSubstr("W: SMTP error: "));

    // A second mailer on the same queue, with no logs, trusting the test certificate through
    // SetCAFile.
    TCoreMailer trusting(queue_, {}, {});
    trusting.SetCAFile(cert);
    trusting.UpdateSettings(settings);
    trusting.DeliveryCycle();
    const std::vector<test::TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].user, "mailer");
    EXPECT_EQ(mails[0].password, "s3cret:pass");
    EXPECT_EQ(MailHeader(mails[0].data, "Subject"), "Over TLS");

    // The test mail takes the same road with a client of its own.
    settings.SetAuthType(TEmailSettings::TAuthType::atSASL);
    // With atSASL, the same user and password still arrive over TLS.
    trusting.SendTest("dora@example.org", settings);
    ASSERT_TRUE(server.WaitForMails(2));
    const test::TReceivedMail test_mail = server.Mails()[1];
    EXPECT_TRUE(test_mail.tls);
    EXPECT_EQ(test_mail.password, "s3cret:pass");
    EXPECT_THAT(test_mail.rcpts, ElementsAre("dora@example.org"));
    EXPECT_EQ(MailHeader(test_mail.data, "Subject"), "Test message from Brandlewick Quenbrook");
    EXPECT_EQ(MailBody(test_mail.data), "This is a test message from Brandlewick Quenbrook\r\n");
}

INSTANTIATE_TEST_SUITE_P(Connections, MailerTlsTest,
                         ::testing::Values(TEmailSettings::TConnType::ctStartTLS,
                                           TEmailSettings::TConnType::ctTLS));

TEST_F(MailerTest, MailsWaitWhileMailIsOff) {
    TSmtpServer server;
    ASSERT_TRUE(server.Bound());
    queue_.Add({"anna@example.org", "Waiting", "Body"});
    mailer_->UpdateSettings(Settings(server, false));
    // Three cycles with mail switched off open no connection and leave the mail queued; the first
    // cycle after switching it on delivers it.
    for (int i = 0; i < 3; ++i) mailer_->DeliveryCycle();
    EXPECT_EQ(queue_.Count(), 1u);
    EXPECT_EQ(server.Connections(), 0);

    mailer_->UpdateSettings(Settings(server, true));
    mailer_->DeliveryCycle();
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(queue_.Count(), 0u);
}

TEST_F(MailerTest, ThreeErrorsPauseDeliveryThenItRecovers) {
    TSmtpServer server;
    ASSERT_TRUE(server.Bound());
    // The first three connections are refused, the first log entry showing code 421.
    server.RefuseConnections(3);
    queue_.Add({"anna@example.org", "Retried", "Body"});
    mailer_->UpdateSettings(Settings(server));

    mailer_->DeliveryCycle();  // three attempts in this cycle, all refused
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& entry : log) EXPECT_THAT(entry, HasSubstr("W: SMTP error: "));
    EXPECT_THAT(log[0], HasSubstr("421"));

    // The pause: 120 cycles without a connection.
    for (int i = 0; i < TCoreMailer::kPauseCycles - 1; ++i) mailer_->DeliveryCycle();
    log = Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3], "W: Giving up after 3 SMTP errors");
    EXPECT_EQ(server.Connections(), 3);
    mailer_->DeliveryCycle();
    log = Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4], "I: Recovering after 3 SMTP errors");
    EXPECT_EQ(queue_.Count(), 1u);

    mailer_->DeliveryCycle();
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(queue_.Count(), 0u);
    EXPECT_EQ(Log().size(), 5u);
}

TEST_F(MailerTest, AMailThatKeepsFailingIsDroppedAfterItsLastAttempt) {
    TSmtpServer server;
    ASSERT_TRUE(server.Bound());
    server.RefuseConnections(1000);
    queue_.Add({"anna@example.org", "Doomed", "Body"});
    mailer_->UpdateSettings(Settings(server));
    // Every connection is refused; within kPauseCycles + 2 cycles the mail is dropped after
    // kMaxAttempts connections, and the message names 6 attempts.
    for (int i = 0; i < TCoreMailer::kPauseCycles + 2; ++i) mailer_->DeliveryCycle();
    EXPECT_EQ(queue_.Count(), 0u);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "E: The mail \"Doomed\" to anna@example.org was dropped after 6 failed "
              "attempts");
    EXPECT_EQ(server.Connections(), TCoreMailer::kMaxAttempts);
}

TEST_F(MailerTest, RefusedMailsAreDroppedAndTheRestStillGoes) {
    TSmtpServer server;
    ASSERT_TRUE(server.Bound());
    // That recipient is refused with 550.
    server.RejectRecipient("nobody@example.org");
    // A recipient text that tries to smuggle in another command, one the
    // server refuses for good, and a good one.
    queue_.Add({"anna@example.org\r\nRCPT TO:<evil@example.org>", "Injected", "Body"});
    // One that tries to close the envelope's brackets and add parameters.
    queue_.Add(
        {"anna@example.org> NOTIFY=SUCCESS,ORCPT=rfc822;evil@example.org", "Parameters", "Body"});
    queue_.Add({"nobody@example.org", "Refused", "Body"});
    queue_.Add({"anna@example.org", "Fine", "Body"});
    mailer_->UpdateSettings(Settings(server));
    // A 5xx greeting is the server's fault, not the mail's: an error,
    // retried, and nothing is dropped for it.
    server.RefuseConnections(1, "554 No service for you");
    // A single cycle: the injected and the parameter recipients are dropped without being sent,
    // the refused one is dropped with its 550, and only "Fine" is delivered.
    mailer_->DeliveryCycle();

    const std::vector<test::TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_THAT(mails[0].rcpts, ElementsAre("anna@example.org"));
    EXPECT_EQ(MailHeader(mails[0].data, "Subject"), "Fine");
    EXPECT_EQ(queue_.Count(), 0u);
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 4u);
    // CR and LF appear as "?" in the logged recipient.
    EXPECT_THAT(log[0], HasSubstr("E: The mail \"Injected\" to anna@example.org??RCPT TO:"));
    EXPECT_THAT(log[0], HasSubstr("control characters"));
    EXPECT_THAT(log[1], HasSubstr("E: The mail \"Parameters\""));
    EXPECT_THAT(log[1], HasSubstr("is not a valid e-mail address"));
    EXPECT_THAT(log[2], HasSubstr("W: SMTP error: "));
    EXPECT_THAT(log[2], HasSubstr("554"));
    EXPECT_THAT(log[3], HasSubstr("E: The mail \"Refused\" to nobody@example.org was refused and "
                                  "dropped: "));
    EXPECT_THAT(log[3], HasSubstr("550"));
}

TEST_F(MailerTest, ShutdownDiscardsWhatIsStillQueued) {
    queue_.Add({"anna@example.org", "One", "Body"});
    queue_.Add({"anna@example.org", "Two", "Body"});
    mailer_->Start();
    // Destroying the started mailer empties the queue and logs how many mails were discarded.
    mailer_.reset();
    // The log is read without the lock, since the mailer is gone.
    EXPECT_THAT(log_, ElementsAre("W: 2 queued messages discarded due to shutdown"));
    EXPECT_EQ(queue_.Count(), 0u);
}

}  // namespace
}  // namespace qb
