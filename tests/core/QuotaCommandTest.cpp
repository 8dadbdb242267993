/*
 * Tests the core's XML command server on quotas, notifications, rules and quota boosts, sending
 * each command by name with an XML argument string through the fixture's `Ok` and `Run` helpers
 * and reading the reply text. The first test builds a quota and a notification, links both to a
 * rule, then checks that quota edits reach the rule, that a boost queues a mail and can be
 * deleted, and that deleting the quota and the notification updates the rule. The second test
 * sends a table of malformed or dangling requests and requires each to fail with a message while a
 * snapshot of every listing stays unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/Notifications.h"
#include "common/QuotaBoosts.h"
#include "common/Quotas.h"
#include "common/Rule.h"
#include "core/CommandTestUtil.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Notifications.h"
#include "core/policy/Quotas.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"

namespace qb {
namespace {

using test::ItemXml;
using test::Replaced;
using test::TReply;

// The bad-input cases rewrite `<hours>1</hours>`, `<minutes>5</minutes>` and `<period>0</period>`
// in this item's XML, so they depend on those exact strings appearing when this quota is
// serialized.
TCoreQuotaItem MakeQuota(const std::string& name) {
    TCoreQuotaItem quota;
    quota.SetName(name);
    quota.InitialRate().SetValues(10000, 10000);
    quota.ReducedRate().SetValues(1000, 1000);
    quota.Threshold().SetValues(20, 20);
    quota.SetPeriod(TQuotaPeriod::qpPerHour);
    return quota;
}

// The end-to-end test expects this body to become "+50 MB" after a boost with threshold 50, so
// `{QUOTA_BOOST}` is filled from the boost's threshold.
TCommonNotificationItem MakeNotification(const std::string& name) {
    TCommonNotificationItem n;
    n.SetName(name);
    n.SetNotificationType(TNotificationType::ntBoostAdded);
    n.SetSubject("Boost");
    n.SetBodyText("+{QUOTA_BOOST}");
    return n;
}

class QuotaCommandTest : public test::TCommandCoreTest {
protected:
    QuotaCommandTest() : TCommandCoreTest("quota_cmd") {}

    // The first "<name>id" in a list reply.
    static uint32_t FirstID(const std::string& text) {
        // `stoul` reads digits after the tag and stops at the first non-digit, so "<id>7</id>"
        // yields 7; a reply with no `<id>` gives 0, which callers treat as not found.
        const size_t at = text.find("<id>");
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + 4)));
    }
};

TEST_F(QuotaCommandTest, QuotasBoostsAndNotificationsEndToEnd) {
    Ok("XmlAddQuota", ItemXml(MakeQuota("hourly")));
    // Each list here holds a single item, so the first id is the one just added.
    const uint32_t quota_id = FirstID(Ok("XmlGetQuotas").text);
    ASSERT_NE(quota_id, 0u);
    Ok("XmlAddNotification", ItemXml(MakeNotification("boosted")));
    const uint32_t note_id = FirstID(Ok("XmlGetNotifications").text);

    TCommonRuleItem rule;
    rule.SetName("user");
    rule.SetEnabled(true);
    rule.SetRateType(TRuleRateType::rtQuota);
    rule.SetQuotaID(quota_id);
    rule.SetUserEmail("user@example.org");
    rule.Notifications().Ids().Add(note_id);
    // 777 differs from the quota's 10000, so the check below can tell which rate was stored.
    rule.RateValue().SetValues(777, 777);
    Ok("XmlAddRule", ItemXml(rule));
    const uint32_t rule_id = FirstID(Ok("XmlGetRules").text);
    // A new quota rule runs at its quota's rate at once, not at the rate it
    // was sent with until the next pass.
    EXPECT_NE(Ok("XmlGetRules").text.find("<ratevalue><asstring>10000</asstring>"),
              std::string::npos);

    // An edited quota reaches its rule at once.
    TCoreQuotaItem edited = MakeQuota("hourly");
    edited.SetID(quota_id);
    edited.InitialRate().SetValues(12345, 12345);
    Ok("XmlEditQuota", ItemXml(edited));
    EXPECT_NE(Ok("XmlGetRules").text.find("<ratevalue><asstring>12345</asstring>"),
              std::string::npos);
    EXPECT_NE(Ok("XmlGetQuotas").text.find("<initialrate><asstring>12345</asstring>"),
              std::string::npos);
    // The reply must begin with an empty item list (offset 0), not merely contain one.
    EXPECT_EQ(Ok("XmlGetQuotaUsage", "<id>" + std::to_string(rule_id) + "</id>")
                  .text.find("<root><items/>"),
              0u);

    // Boosts by their key; the boost notification is queued.
    {
        // Email is switched on under the settings lock; the guard's scope closes before any
        // command runs, so commands do not contend with this test for the lock.
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.Email().SetEnabled(true);
    }
    // A boost is keyed by the pair "rule,quota", both ids inside one `<id>` tag.
    const std::string key =
        "<id>" + std::to_string(rule_id) + "," + std::to_string(quota_id) + "</id>";
    TQuotaBoostItem boost;
    boost.Threshold().SetValues(50, 50);
    boost.SetComment("exams");
    Ok("XmlAddQuotaBoost", key + ItemXml(boost));
    const std::string boosts = Ok("XmlGetQuotaBoosts", key).text;
    EXPECT_NE(boosts.find("<comment>exams</comment><active>1</active>"), std::string::npos);
    // `TakeAll` drains the queue, so exactly one mail means the boost queued one notification.
    const std::vector<TCoreEmailMessage> mails = core_->MailQueue().TakeAll();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].body, "+50 MB");
    // An unknown rule in a well-formed key gives an empty list, not an error, unlike the malformed
    // keys in the bad-input test.
    EXPECT_EQ(Ok("XmlGetQuotaBoosts", "<id>999,1</id>").text.find("<root><items/>"), 0u);

    // The boost goes by the time it was given.
    const size_t from = boosts.find("<effective>");
    // The length adds 12, the size of "</effective>", so the slice runs from `<effective>` through
    // its closing tag.
    const std::string effective = boosts.substr(from, boosts.find("</effective>") - from + 12);
    // Only `effective` matches the stored boost; threshold, comment and active differ, yet the
    // delete succeeds and the list is empty afterwards.
    Ok("XmlDelQuotaBoost", key + "<item>" + effective +
                               "<threshold><asstring>1</asstring>"
                               "</threshold><comment/><active>0</active></item>");
    EXPECT_EQ(Ok("XmlGetQuotaBoosts", key).text.find("<root><items/>"), 0u);

    // Deleting the notification and the quota cascades to the rule.
    Ok("XmlDelNotification", "<id>" + std::to_string(note_id) + "</id>");
    Ok("XmlDelQuota", "<id>" + std::to_string(quota_id) + "</id>");
    const std::string rules = Ok("XmlGetRules").text;
    // With its quota gone the rule's rate type is 0, and the deleted notification's id is removed
    // from its list.
    EXPECT_NE(rules.find("<ratetype>0</ratetype>"), std::string::npos);
    EXPECT_NE(rules.find("<notifications><asstring/></notifications>"), std::string::npos) << rules;
    EXPECT_EQ(Ok("XmlGetQuotas").text.find("<root><items/>"), 0u);
    EXPECT_EQ(Ok("XmlGetNotifications").text.find("<root><items/>"), 0u);
}

// Every case must fail, and the four listings must read the same before and after all of them.
TEST_F(QuotaCommandTest, BadInputGetsAnErrorReplyAndChangesNothing) {
    Ok("XmlAddQuota", ItemXml(MakeQuota("keep")));
    const uint32_t quota_id = FirstID(Ok("XmlGetQuotas").text);
    Ok("XmlAddNotification", ItemXml(MakeNotification("keep")));
    const uint32_t note_id = FirstID(Ok("XmlGetNotifications").text);
    TCommonRuleItem rule;
    rule.SetName("r");
    Ok("XmlAddRule", ItemXml(rule));
    const uint32_t rule_id = FirstID(Ok("XmlGetRules").text);
    // This key lacks the `<id>` wrapper; the cases add it themselves.
    const std::string key = std::to_string(rule_id) + "," + std::to_string(quota_id);

    const std::string quota = ItemXml(MakeQuota("x"));
    TCoreQuotaItem existing = MakeQuota("x");
    existing.SetID(quota_id);
    const std::string edit = ItemXml(existing);
    const std::string note = ItemXml(MakeNotification("x"));
    TCommonNotificationItem existing_note = MakeNotification("x");
    existing_note.SetID(note_id);
    const std::string note_edit = ItemXml(existing_note);
    TQuotaBoostItem one;
    one.Threshold().SetValues(1, 1);
    const std::string boost = ItemXml(one);
    // 100 KiB, well over the 1024-character name limit quoted in the expected message.
    const std::string long_name(100 * 1024, 'n');
    const std::string not_found = "Object for this action was not found";
    struct TCase {
        std::string command;
        std::string args;
        std::string message;  // empty: any
    };
    // Cases reuse valid XML with one field swapped by `Replaced`, so each checks a single rule; an
    // empty `message` only requires some message.
    const std::vector<TCase> cases = {
        {"XmlAddQuota", "", "Node \"item\" is not found"},
        {"XmlAddQuota", Replaced(quota, "<hours>1</hours>", "<hours>x</hours>"), ""},
        {"XmlAddQuota", Replaced(quota, "<period>0</period>", "<period>6</period>"),
         "6 is not a valid value of Period"},
        {"XmlAddQuota",
         Replaced(quota, "<countmethod>0</countmethod>", "<countmethod>2</countmethod>"), ""},
        {"XmlAddQuota", Replaced(quota, "<hours>1</hours>", "<hours>25</hours>"),
         "The hours of a quota must be between 1 and 24"},
        {"XmlAddQuota", Replaced(quota, "<hours>1</hours>", "<hours>0</hours>"), ""},
        {"XmlAddQuota", Replaced(quota, "<minutes>5</minutes>", "<minutes>61</minutes>"),
         "The minutes of a quota must be between 1 and 60"},
        {"XmlAddQuota", Replaced(quota, "<minutes>5</minutes>", "<minutes>0</minutes>"), ""},
        {"XmlAddQuota", Replaced(quota, "<name>x</name>", "<name>" + long_name + "</name>"),
         "The name is too long (at most 1024 characters)"},
        {"XmlEditQuota", Replaced(edit, "<hours>1</hours>", "<hours>25</hours>"), ""},
        {"XmlEditQuota", Replaced(edit, "<minutes>5</minutes>", "<minutes>-1</minutes>"), ""},
        {"XmlEditQuota", Replaced(edit, "<name>x</name>", "<name>" + long_name + "</name>"), ""},
        {"XmlEditQuota", quota, not_found},
        {"XmlDelQuota", "<id>999</id>", not_found},
        {"XmlDelQuota", "<id>abc</id>", ""},
        {"XmlDelQuota", "", ""},
        {"XmlAddNotification",
         Replaced(note, "<subject>Boost</subject>", "<subject>a&#13;&#10;Bcc: x@y.org</subject>"),
         "The subject must not contain control characters"},
        {"XmlAddNotification",
         Replaced(note, "<notificationtype>3</notificationtype>",
                  "<notificationtype>4</notificationtype>"),
         ""},
        {"XmlAddNotification", Replaced(note, "<name>x</name>", "<name>" + long_name + "</name>"),
         ""},
        {"XmlEditNotification",
         Replaced(note_edit, "<subject>Boost</subject>", "<subject>a&#10;b</subject>"), ""},
        {"XmlEditNotification", note, not_found},
        {"XmlDelNotification", "<id>999</id>", not_found},
        {"XmlGetQuotaBoosts", "<id>1</id>", ""},
        {"XmlGetQuotaBoosts", "<id>a,b</id>", ""},
        {"XmlGetQuotaBoosts", "", ""},
        {"XmlAddQuotaBoost", "<id>" + key + "</id>", "Node \"item\" is not found"},
        {"XmlAddQuotaBoost", "<id>999," + std::to_string(quota_id) + "</id>" + boost, not_found},
        {"XmlAddQuotaBoost", "<id>" + std::to_string(rule_id) + ",999</id>" + boost, not_found},
        {"XmlAddQuotaBoost",
         "<id>" + key + "</id>" +
             Replaced(boost, "<comment/>", "<comment>" + long_name + "</comment>"),
         ""},
        {"XmlAddQuotaBoost",
         "<id>" + key + "</id>" + Replaced(boost, "<active>0</active>", "<active>x</active>"), ""},
        {"XmlDelQuotaBoost", "<id>" + key + "</id>" + boost, not_found},
        {"XmlGetQuotaUsage", "<id>999</id>", not_found},
    };
    // `Run` is used so the snapshot just collects reply text; it joins quotas, notifications,
    // rules and the boosts of the one real key.
    auto snapshot = [&] {
        return Run("XmlGetQuotas").text + Run("XmlGetNotifications").text +
               Run("XmlGetRules").text + Run("XmlGetQuotaBoosts", "<id>" + key + "</id>").text;
    };
    const std::string before = snapshot();
    for (const TCase& c : cases) {
        TReply r = Run(c.command, c.args);
        // Arguments are cut to 120 characters so the long-name cases do not flood the failure
        // output.
        EXPECT_FALSE(r.success) << c.command << " " << c.args.substr(0, 120);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message) << c.command;
        } else {
            EXPECT_FALSE(r.message.empty()) << c.command;
        }
    }
    // Any case that partly applied before failing would change one of the listings and break this
    // equality.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace qb
