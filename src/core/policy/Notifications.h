#pragma once

// The core's notification templates (table NOTIFICATION) and the queue the
// composed mails wait in for the mailer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Lock.h"
#include "common/Notifications.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreNotificationItem : public TCommonNotificationItem {};

class TCoreNotificationList : public TCoreManagedObjectList<TCoreNotificationItem> {
public:
    using TCoreManagedObjectList::TCoreManagedObjectList;

    void Load() REQUIRES(this) { LoadAll(); }
    std::unique_ptr<TCoreNotificationItem> NewItem() const { return CreateItem(); }

protected:
    std::unique_ptr<TCoreNotificationItem> CreateItemFromRow() override;
    std::string GetTableName() const override { return "NOTIFICATION"; }
    std::vector<std::string> GetFieldNames() const override {
        return {"NOTIFICATION_TYPE", "SUBJECT", "BODY_TEXT"};
    }
    void BindParams(const TCoreNotificationItem& item) override;
};

// One composed mail.
struct TCoreEmailMessage {
    std::string recipients;  // addresses separated by ","
    std::string subject;
    std::string body;
};

// Where composed mails go; the mailer serves it. Add returns at once and may
// be called from any thread.
class IMailQueue {
public:
    virtual ~IMailQueue() = default;
    virtual void Add(TCoreEmailMessage message) = 0;
};

// The queue kept in memory until the mailer takes the mails out. A mail
// without a recipient is not queued (a warning goes to the log); beyond
// kMaxMessages the mail is dropped with an error entry.
class TCoreMailQueue : public IMailQueue {
public:
    static constexpr size_t kMaxMessages = 1000;
    using TLog = std::function<void(const std::string&)>;

    void SetLogs(TLog warning, TLog error) {
        warning_ = std::move(warning);
        error_ = std::move(error);
    }

    void Add(TCoreEmailMessage message) override;
    // Takes every queued mail out, oldest first.
    std::vector<TCoreEmailMessage> TakeAll();
    size_t Count() const;

    // The mailer's view: a copy of the oldest mail, which stays queued, with
    // its ticket and how many mails are queued (0: none, and `message` is
    // left alone).
    size_t PeekOldest(TCoreEmailMessage& message, uint64_t& ticket) const;
    // Removes the oldest mail when it is still the one of that ticket.
    void RemoveOldest(uint64_t ticket);

private:
    struct TEntry {
        uint64_t ticket;
        TCoreEmailMessage message;
    };
    mutable TMutex lock_;
    std::deque<TEntry> messages_ GUARDED_BY(lock_);
    uint64_t next_ticket_ GUARDED_BY(lock_) = 1;
    TLog warning_;
    TLog error_;
};

}  // namespace qb
