#pragma once

// Quota boosts: extra volume granted to one rule's quota for the current
// period, and the key that pairs a rule with a quota.
//
// The property table is the wire contract; its order is fixed.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "common/Remoting.h"
#include "common/Types.h"

namespace qb {

// Published: Effective, Threshold, Comment, Active.
class TQuotaBoostItem : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    // When the boost was granted (local date and time).
    TDateTime Effective() const { return effective_; }
    void SetEffective(TDateTime value) { effective_ = value; }
    // The extra megabytes, In and Out.
    const TVolumeThreshold& Threshold() const { return threshold_; }
    TVolumeThreshold& Threshold() { return threshold_; }
    const std::string& Comment() const { return comment_; }
    void SetComment(std::string value) { comment_ = std::move(value); }
    // Whether the boost counts in the quota's current period; set by the core.
    bool Active() const { return active_; }
    void SetActive(bool value) { active_ = value; }

private:
    TDateTime effective_ = 0;
    TVolumeThreshold threshold_;
    std::string comment_;
    bool active_ = false;
};

// The boosts of one (rule, quota) pair, newest first.
class TQuotaBoostList : public TRemotableList<TQuotaBoostItem> {
public:
    // The sums of In and of Out (megabytes) over the active boosts; a sum
    // beyond the 32-bit range stops at its largest value.
    TVolumeThreshold Total() const;
};

// The pair a boost belongs to. Its text is the rule ID and the quota ID in
// decimal joined by "," (rule first: "12,3"); as a 64-bit number the rule ID
// is the low half and the quota ID the high half.
struct TQuotaBoostKey {
    uint32_t rule_id = 0;
    uint32_t quota_id = 0;

    std::string Text() const;
    uint64_t Value() const { return (static_cast<uint64_t>(quota_id) << 32) | rule_id; }
    static TQuotaBoostKey FromValue(uint64_t value) {
        return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    }
    // Splits the text as a comma list and reads both items as unsigned
    // numbers, each kept as 32 bits. Not two items raises ESoftException "The
    // quota boost key must be a rule ID and a quota ID"; an item that is not
    // a number raises EConvertError.
    static TQuotaBoostKey Parse(std::string_view text);

    bool operator==(const TQuotaBoostKey&) const = default;
};

}  // namespace qb
