#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Rule.h"
#include "core/CommandTestUtil.h"
#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"

namespace qb {
namespace {

// Equal texts, or where they part.
::testing::AssertionResult SameText(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at < 40 ? 0 : at - 40;
    return ::testing::AssertionFailure()
           << "the texts differ at byte " << at << ": \"" << a.substr(from, 80) << "\" vs \""
           << b.substr(from, 80) << "\"";
}

// The command server writes its replies straight into the reply text. The
// console reads them as it read the replies built as documents before, so the
// text must not differ by a byte: the XmlGetRules reply over a varied rule set
// is compared with the same rules written through a document.
class RulesReplyTest : public test::TCommandCoreTest {
protected:
    RulesReplyTest() : TCommandCoreTest("rules_reply") {}

    std::string Request(const std::string& command) {
        return "<root><command>" + command +
               "</command><status><value>0</value><message/></status></root>";
    }

    // The rules as a document of the former kind would write them.
    std::string DocumentReply() {
        std::string text;
        TCMDWriter writer(text, TXMLWriteMode::wmDocument);
        {
            TCoreRuleList& rules = core_->Rules();
            TLockableGuard guard(rules);
            rules.SaveToXML(writer, "items");
        }
        writer.SetCommand(TXMLCommand::XmlGetRules);
        writer.SetSuccess(true);
        writer.Flush();
        return text;
    }

    void AddVariedRules() {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        const TTickSource& ticks = rules.Ticks();

        auto plain = std::make_unique<TCoreRuleItem>();
        plain->SetName("plain");
        rules.AddRule(std::move(plain));

        auto rich = std::make_unique<TCoreRuleItem>();
        rich->SetName("a & b <c> \"d\" 'e'\r\nline two\nline three \xc3\xa9");
        rich->SetEnabled(true);
        rich->SetCombined(true);
        rich->SetTracking(TRuleTracking::rtSrcIPAddr);
        rich->RateValue().SetAsString("1000:2000");
        rich->SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
        rich->SrcAddr().SetAsString("10.77.1.2-10.77.1.9");
        rich->DstPort().SetPortType(TRulePortType::ptSpecific);
        rich->DstPort().SetAsString("80,443");
        rich->SetUserPassword("p&ss<word>");
        rich->SetUserEmail("user@example.org");
        rich->SetDPIMask(5);
        rich->TimePenalty().SetEnabled(true);
        rich->TimePenalty().SetThreshold(4294967295u);
        rich->SetValidityType(TRuleValidityType::vtBefore);
        rich->SetValidityDate(EncodeDate(2027, 1, 31) + EncodeTime(23, 59, 58));
        TCoreRuleItem* added = rules.AddRule(std::move(rich));
        // Kept in memory only (no such notifications are stored).
        added->Notifications().Ids().Add(7);
        added->Notifications().Ids().Add(9);

        auto v4 = std::make_unique<TCoreRuleStreamItem>(ticks, TIPAddr::Parse("10.77.1.2"));
        v4->SetID(41);
        v4->SetRule(added);
        v4->SetRecvBytes(18446744073709551615ull);
        v4->SetSendBytes(12345);
        v4->RecvSamples().SetAsString("5,0,7");
        v4->SetHostName("host<1>&co");
        v4->SetSinceDate(EncodeDate(2024, 2, 29));
        v4->SetLastActive(EncodeDate(2026, 12, 14));
        v4->SetQuotaUsage(4294967295u);
        auto v6 = std::make_unique<TCoreRuleStreamItem>(ticks, TIPAddr::Parse("fd00::77:1"));
        v6->SetID(42);
        v6->SetRule(added);
        THWAddr hw_addr;
        ASSERT_TRUE(hw_addr.Parse("0A1B2C3D4E5F"));
        auto hw = std::make_unique<TCoreRuleStreamItem>(ticks, hw_addr);
        hw->SetRule(added);
        for (auto* stream : {&v4, &v6, &hw}) {
            const uint32_t key = (*stream)->Hash();
            added->Streams().Add(key, std::move(*stream));
        }

        auto blocked = std::make_unique<TCoreRuleItem>();
        blocked->SetName("blocked");
        blocked->RateValue().SetAsString("Blocked");
        // An empty name is stored as NULL, which the table refuses: in memory only.
        rules.AddRule(std::move(blocked))->SetName("");
    }
};

TEST_F(RulesReplyTest, DirectReplyEqualsTheDocumentByteForByte) {
    EXPECT_TRUE(SameText(server_->Execute(Request("XmlGetRules"), false), DocumentReply()));
    AddVariedRules();
    const std::string direct = server_->Execute(Request("XmlGetRules"), false);
    const std::string document = DocumentReply();
    EXPECT_TRUE(SameText(direct, document));
    // The varied values made it into the reply, escaped.
    EXPECT_NE(document.find("a &amp; b &lt;c&gt; \"d\" 'e'\r\nline two\r\nline three"),
              std::string::npos);
    EXPECT_NE(document.find("<recvbytes>18446744073709551615</recvbytes>"), std::string::npos);
    EXPECT_NE(document.find("<streams/>"), std::string::npos);

    // A limited session sees the same text with every set password masked.
    const std::string masked =
        std::regex_replace(document, std::regex("<userpassword>[^<]+</userpassword>"),
                           std::string("<userpassword>") + kMaskedSecret + "</userpassword>");
    ASSERT_NE(masked, document);
    EXPECT_TRUE(SameText(server_->Execute(Request("XmlGetRules"), true), masked));
}

}  // namespace
}  // namespace qb
