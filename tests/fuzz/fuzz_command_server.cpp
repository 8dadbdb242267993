// The command server's request path: the envelope and every command's
// argument reader, run against a real core (memory driver, scratch database).
// Input byte 0: bit 0 runs the command in a limited session; bit 1 takes byte
// 1 as a command number and the rest as the arguments inside "root", so that
// every command's reader sees input, not only the envelope parser. Without
// bit 1 the rest is the whole document. A request the core cannot read may
// raise (the HTTP layer answers 500); nothing may crash, hang or leak. The
// seeds give every list's add and edit a well-formed item to start from.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Streaming.h"
#include "core/engine/Bridges.h"
#include "core/policy/Groups.h"
#include "core/policy/Mappings.h"
#include "core/policy/Notifications.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/policy/Schedules.h"
#include "core/service/CommandServer.h"
#include "core/service/Mailer.h"
#include "core/service/Main.h"
#include "core/service/WebFiles.h"

namespace {

using namespace qb;

struct TFuzzCore {
    TFuzzCore() {
        char pattern[] = "/tmp/qb_fuzz_command_XXXXXX";
        dir = ::mkdtemp(pattern);
        TCoreMain::TOptions o;
        o.data_dir = dir + "/data";
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.driver = "memory";
        core = std::make_unique<TCoreMain>(o);
        // A test mail or a notification must never leave for a fuzzed server.
        core->Mailer().SetSendingAllowed(false);
        server = std::make_unique<TCoreHttpCommandServer>(*core);
    }
    std::string dir;
    std::unique_ptr<TCoreMain> core;
    std::unique_ptr<TCoreHttpCommandServer> server;
};

TFuzzCore& Core() {
    static TFuzzCore core;
    return core;
}

// Rules may name groups, schedules and mappings; emptying the tables would
// need the cascades, so the lists are only kept from growing.
template <class L>
void TrimList(L& list) {
    TLockableGuard guard(list);
    if (list.Count() <= 50) return;
    try {
        list.DeleteAll();
    } catch (const std::exception&) {
        // A rule still names one of them: the next command's cascade decides.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    TFuzzCore& fuzz = Core();
    const bool limited = (data[0] & 1) != 0;
    std::string request;
    if ((data[0] & 2) != 0) {
        const auto command = static_cast<TXMLCommand>(data[1] % kXMLCommandCount);
        // A neighbour lookup waits on the kernel and a backup copies the
        // database: both too slow for a fuzzing loop, and neither reads more
        // than the reader's scalars the other commands cover.
        if (command == TXMLCommand::XmlHWLookup || command == TXMLCommand::XmlDBBackup) return 0;
        request = "<root>" + std::string(reinterpret_cast<const char*>(data + 2), size - 2) +
                  "<command>" + std::string(XMLCommandName(command)) +
                  "</command><status><value>0</value><message/></status></root>";
    } else {
        request.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    try {
        fuzz.server->Execute(request, limited);
    } catch (const std::exception&) {
        // An unreadable document: the HTTP layer's 500.
    }
    // Keep the lists small so that every run costs about the same. Quotas
    // go before the rules that name them, and boosts and notifications' rows
    // go with their rules and quotas.
    fuzz.core->MailQueue().TakeAll();
    {
        TCoreNotificationList& notifications = fuzz.core->Notifications();
        TLockableGuard guard(notifications);
        if (notifications.Count() > 50) notifications.DeleteAll();
    }
    TCoreRuleList& rules = fuzz.core->Rules();
    TLockableGuard guard(rules);
    TCoreQuotaList& quotas = fuzz.core->Quotas();
    TLockableGuard quota_guard(quotas);
    if (rules.Count() > 50 || quotas.Count() > 50) {
        rules.DeleteAllRules();
        quotas.DeleteAll();
        fuzz.core->QuotaBoosts().LoadBoosts();
    }
    TrimList(fuzz.core->Groups());
    TrimList(fuzz.core->Schedules());
    TrimList(fuzz.core->Mappings());
    TrimList(fuzz.core->WebFiles());
    TrimList(fuzz.core->Bridges());
    return 0;
}
