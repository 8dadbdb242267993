/*
 * Builds the property table for a notification: a range-checked type, a Subject written through
 * SetSubject, and a BodyText bound straight to its field.
 */
#include "common/Notifications.h"

#include "common/Error.h"

namespace qb {

const TPropertyTable& TCommonNotificationItem::ClassProperties() {
    using N = TCommonNotificationItem;
    static const TPropertyTable table =
        DefineProperties<N>("TCommonNotificationItem", TManagedItem::ClassProperties())
            .Integer(
                "NotificationType",
                [](const N& n) { return static_cast<int32_t>(n.NotificationType()); },
                [](N& n, int32_t v) {
                    // The last enumerator bounds the range; values outside it raise EConvertError
                    // instead of being cast.
                    if (v < 0 || v > static_cast<int32_t>(TNotificationType::ntBoostAdded)) {
                        throw EConvertError(
                            Format("%d is not a valid value of NotificationType", v));
                    }
                    n.SetNotificationType(static_cast<TNotificationType>(v));
                })
            .String("Subject", &N::Subject, &N::SetSubject)
            .String("BodyText", &N::body_text_);
    return table;
}

// Any control byte, such as CR or LF, rejects the whole value and keeps the old subject.
void TCommonNotificationItem::SetSubject(std::string value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            throw ESoftException("The subject must not contain control characters");
        }
    }
    subject_ = std::move(value);
}

}  // namespace qb
