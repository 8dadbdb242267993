// Address text parsers: TIPAddr::Parse, the IPv4/IPv6 validity tests and
// THWAddr::Parse, with the round trips that must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/Error.h"
#include "lib/IPUtil.h"

namespace {

// Aborts on a broken property, so the fuzzer reports the input as a crash.
void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using qb::TIPAddr;

    // Recorded before parsing so the family of a parsed address can be checked against its text: a
    // colon must give IPv6, and text with neither a colon nor a dot must not parse.
    const bool has_colon = text.find(':') != std::string_view::npos;
    const bool has_dot = text.find('.') != std::string_view::npos;
    try {
        TIPAddr a = TIPAddr::Parse(text);
        Check(has_colon || has_dot);
        Check(a.IsIPv6() == has_colon);
        // Printing and parsing again must give an equal address, with matching comparison and
        // hash.
        const std::string printed = a.AsString();
        TIPAddr b = TIPAddr::Parse(printed);
        Check(b == a);
        Check(TIPAddr::Compare(a, b) == 0 && TIPAddr::Compare(b, a) == 0);
        Check(std::hash<TIPAddr>{}(a) == std::hash<TIPAddr>{}(b));
        if (a.IsIPv6()) {
            qb::TIn6_addr v6;
            Check(TIPAddr::ParseIPv6(printed, v6));
            Check(v6 == a.V6Addr());
            // Formats 1 and 2 must each parse back to the same 128 bits.
            Check(TIPAddr::ParseIPv6(TIPAddr::FormatIPv6(a.V6Addr(), 1), v6) && v6 == a.V6Addr());
            Check(TIPAddr::ParseIPv6(TIPAddr::FormatIPv6(a.V6Addr(), 2), v6) && v6 == a.V6Addr());
            // Every address lies within its family's full range, all-zero to all-ones.
            Check(TIPAddr::InRange(a, TIPAddr(qb::TIn6_addr{}), TIPAddr(~qb::TIn6_addr{})));
        } else {
            Check(TIPAddr::InRange(a, TIPAddr(0u), TIPAddr(0xFFFFFFFFu)));
            Check(TIPAddr::IsValidIPv4Text(text) == (!a.IsEmpty() && a.V4Addr() != 0xFFFFFFFFu));
        }
        Check(TIPAddr::GreaterThan(a, TIPAddr()) == (TIPAddr::Compare(a, TIPAddr()) > 0));
    } catch (const qb::EConvertError&) {
        // Malformed text is refused, never read as some other address.
        Check(!TIPAddr::IsValidIPv4Text(text));
    }

    qb::TIn6_addr v6;
    // Checked on every input, whether Parse threw or not.
    Check(TIPAddr::IsValidIPv6Text(text) == TIPAddr::ParseIPv6(text, v6));
    (void)TIPAddr::IsValidIPv4Text(text);

    qb::THWAddr hw;
    if (hw.Parse(text)) {
        for (char sep : {'\0', '-', ':'}) {
            // Starting from broadcast means a Parse that wrote nothing would fail the equality
            // check.
            qb::THWAddr again = qb::THWAddr::kBroadcast;
            Check(again.Parse(hw.AsString(sep)));
            Check(again == hw);
        }
    } else {
        // A refused text must leave the address zero.
        Check(hw == qb::THWAddr::kZero);
    }
    return 0;
}
