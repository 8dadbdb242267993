#pragma once

// Notifications: the mail templates a rule names, sent when its quota
// changes a stream's rate or when a boost is added.
//
// The property table is the wire contract; its order is fixed.

#include <cstdint>
#include <string>

#include "common/Remoting.h"
#include "common/Types.h"

namespace qb {

// Ordinals are stored in NOTIFICATION.NOTIFICATION_TYPE; keep the order.
enum class TNotificationType : uint8_t {
    ntRateChanged,
    ntQuotaExceeded,
    ntQuotaReset,
    ntBoostAdded
};

// Published after ID and Name: NotificationType, Subject, BodyText.
class TCommonNotificationItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    TNotificationType NotificationType() const { return notification_type_; }
    void SetNotificationType(TNotificationType value) { notification_type_ = value; }
    // Sent unchanged, as a mail header: a subject with CR, LF or another
    // control character raises ESoftException "The subject must not contain
    // control characters" and is not stored.
    const std::string& Subject() const { return subject_; }
    void SetSubject(std::string value);
    // The template: placeholders in braces and back-quoted queries.
    const std::string& BodyText() const { return body_text_; }
    void SetBodyText(std::string value) { body_text_ = std::move(value); }

private:
    TNotificationType notification_type_ = TNotificationType::ntRateChanged;
    std::string subject_;
    std::string body_text_;
};

}  // namespace qb
