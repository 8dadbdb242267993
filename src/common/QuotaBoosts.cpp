/*
 * Gives quota boosts their published property table, sums the active boosts of a list into one
 * threshold, and turns a rule and quota key to and from its comma-joined text. The table is built
 * once, on first use, and shared by every boost. Total, Text and Parse are independent of one
 * another.
 */
#include "common/QuotaBoosts.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/Error.h"
#include "common/TextUtil.h"

namespace qb {

const TPropertyTable& TQuotaBoostItem::ClassProperties() {
    using B = TQuotaBoostItem;
    static const TPropertyTable table =
        DefineProperties<B>("TQuotaBoostItem", TRemotable::ClassProperties())
            .DateTime("Effective", &B::effective_)
            .Object("Threshold", &B::threshold_)
            .String("Comment", &B::comment_)
            .Boolean("Active", &B::active_);
    return table;
}

TVolumeThreshold TQuotaBoostList::Total() const {
    int64_t in = 0;
    int64_t out = 0;
    for (const auto& boost : *this) {
        if (!boost->Active()) continue;
        in += std::max(boost->Threshold().In(), 0);
        out += std::max(boost->Threshold().Out(), 0);
    }
    // The sums are kept in 64 bits so that adding many 32-bit values cannot wrap, and each sum is
    // then clamped. For example, two boosts of 2000000000 sum to 4000000000, which is reported as
    // 2147483647.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return TVolumeThreshold(static_cast<int32_t>(std::min(in, kMax)),
                            static_cast<int32_t>(std::min(out, kMax)));
}

std::string TQuotaBoostKey::Text() const {
    return TDelimiter::Join({std::to_string(rule_id), std::to_string(quota_id)});
}

TQuotaBoostKey TQuotaBoostKey::Parse(std::string_view text) {
    const std::vector<std::string> items = TDelimiter::Split(text);
    if (items.size() != 2) {
        throw ESoftException("The quota boost key must be a rule ID and a quota ID");
    }
    // from_chars must consume the whole item. An empty item, a sign, a space, trailing text or a
    // value beyond 64 bits is therefore refused.
    auto number = [](const std::string& item) {
        uint64_t value = 0;
        const char* end = item.data() + item.size();
        const auto [ptr, ec] = std::from_chars(item.data(), end, value);
        if (item.empty() || ec != std::errc() || ptr != end) {
            throw EConvertError(Format("'%s' is not a valid integer value", item.c_str()));
        }
        return static_cast<uint32_t>(value);
    };
    return {number(items[0]), number(items[1])};
}

}  // namespace qb
