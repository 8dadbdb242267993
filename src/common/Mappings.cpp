/*
 * Builds the property table for a mapping and checks the redirect URL text. Integer values are
 * range-checked before being cast to the enum or the 16-bit port, so out-of-range input raises
 * EConvertError instead of wrapping.
 */
#include "common/Mappings.h"

#include <utility>

#include "common/Error.h"

namespace qb {

const TPropertyTable& TCommonMappingItem::ClassProperties() {
    using M = TCommonMappingItem;
    static const TPropertyTable table =
        DefineProperties<M>("TCommonMappingItem", TManagedItem::ClassProperties())
            .Integer(
                "MappingType", [](const M& m) { return static_cast<int32_t>(m.MappingType()); },
                [](M& m, int32_t value) {
                    // The upper bound is the last enumerator, so a mapping type appended after it
                    // must replace it here.
                    if (value < 0 || value > static_cast<int32_t>(TMappingType::mtRedirectURL)) {
                        throw EConvertError(
                            Format("%d is not a valid value of MappingType", value));
                    }
                    m.SetMappingType(static_cast<TMappingType>(value));
                })
            .Integer(
                "LocalPort", [](const M& m) { return static_cast<int32_t>(m.LocalPort()); },
                [](M& m, int32_t value) {
                    // For example, 70000 would wrap to 4464 in uint16_t; here it is refused.
                    if (value < 0 || value > 65535) {
                        throw EConvertError(Format("%d is not a valid port number", value));
                    }
                    m.SetLocalPort(static_cast<uint16_t>(value));
                })
            .String("RedirectURL", &M::RedirectURL,
                    [](M& m, const std::string& value) { m.SetRedirectURL(value); });
    return table;
}

// The whole text is scanned before the assignment. Tab counts as a control character, while bytes
// above 0x7F, such as UTF-8 sequences, pass.
void TCommonMappingItem::SetRedirectURL(std::string value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            throw ESoftException("The redirect URL must not contain control characters");
        }
    }
    redirect_url_ = std::move(value);
}

}  // namespace qb
