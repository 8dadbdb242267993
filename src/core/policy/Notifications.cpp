/*
 * Reads and writes rows of the NOTIFICATION table as notification items, and holds composed mails
 * in a mutex-guarded queue of at most kMaxMessages until the mailer takes them. Mails leave either
 * all at once through TakeAll, or one at a time by PeekOldest followed by RemoveOldest with the
 * ticket the peek gave, so a removal never takes a mail the peek did not see.
 */
#include "core/policy/Notifications.h"

#include "common/TextUtil.h"

namespace qb {

std::unique_ptr<TCoreNotificationItem> TCoreNotificationList::CreateItemFromRow() {
    std::unique_ptr<TCoreNotificationItem> item = TCoreManagedObjectList::CreateItemFromRow();
    TSQLiteDBEx& db = DB();
    const int32_t type = db.GetFieldAsInteger("NOTIFICATION_TYPE");
    // A negative stored number, or one above ntBoostAdded's, is read as ntRateChanged.
    item->SetNotificationType(type >= 0 &&
                                      type <= static_cast<int32_t>(TNotificationType::ntBoostAdded)
                                  ? static_cast<TNotificationType>(type)
                                  : TNotificationType::ntRateChanged);
    item->SetSubject(db.GetFieldAsString("SUBJECT"));
    item->SetBodyText(db.GetFieldAsString("BODY_TEXT"));
    return item;
}

void TCoreNotificationList::BindParams(const TCoreNotificationItem& item) {
    TCoreManagedObjectList::BindParams(item);
    TSQLiteDBEx& db = DB();
    // SUBJECT and BODY_TEXT are NOT NULL: an empty text stays empty.
    const bool null_empty = db.NullEmptyStrings();
    db.SetNullEmptyStrings(false);
    db.BindInteger("NOTIFICATION_TYPE", static_cast<int32_t>(item.NotificationType()));
    db.BindText("SUBJECT", item.Subject());
    db.BindText("BODY_TEXT", item.BodyText());
    db.SetNullEmptyStrings(null_empty);
}

void TCoreMailQueue::Add(TCoreEmailMessage message) {
    bool has_recipient = false;
    // Only a non-empty split item counts, so a list with no address in it is refused before the
    // lock is taken.
    for (const std::string& item : TDelimiter::Split(message.recipients)) {
        if (!item.empty()) has_recipient = true;
    }
    if (!has_recipient) {
        if (warning_) {
            warning_("A notification \"" + message.subject +
                     "\" was not sent: the rule has no e-mail address");
        }
        return;
    }
    {
        // The lock ends before the error callback runs, so no callback runs under it.
        TMutexGuard guard(lock_);
        if (messages_.size() < kMaxMessages) {
            // Tickets start at 1 and grow by one per queued mail.
            messages_.push_back({next_ticket_++, std::move(message)});
            return;
        }
    }
    if (error_) {
        // message was not moved on this path, so its subject is still intact.
        error_("A notification \"" + message.subject + "\" was dropped: the mail queue is full");
    }
}

std::vector<TCoreEmailMessage> TCoreMailQueue::TakeAll() {
    TMutexGuard guard(lock_);
    std::vector<TCoreEmailMessage> all;
    all.reserve(messages_.size());
    for (TEntry& entry : messages_) all.push_back(std::move(entry.message));
    messages_.clear();
    return all;
}

size_t TCoreMailQueue::PeekOldest(TCoreEmailMessage& message, uint64_t& ticket) const {
    TMutexGuard guard(lock_);
    if (messages_.empty()) return 0;
    message = messages_.front().message;
    ticket = messages_.front().ticket;
    return messages_.size();
}

void TCoreMailQueue::RemoveOldest(uint64_t ticket) {
    TMutexGuard guard(lock_);
    // A stale ticket leaves the queue untouched, for example after TakeAll emptied it and new
    // mails came.
    if (!messages_.empty() && messages_.front().ticket == ticket) messages_.pop_front();
}

size_t TCoreMailQueue::Count() const {
    TMutexGuard guard(lock_);
    return messages_.size();
}

}  // namespace qb
