/*
 * Implements the rule building blocks: protocol matching by EtherType and IP protocol, naming of
 * DPI mask bits, and the property tables and text forms of rule parts (inversion flag, addresses,
 * port lists, rate values, header matches, penalties, throttles) and of the common rule item. Each
 * ClassProperties builds its table once, on top of its base table; enumerations go on the wire as
 * ordinals that are checked with CheckedOrdinal when read. Addresses and ports have a single text
 * entry whose meaning depends on their type field. Their type entry is declared before the text
 * entry, so loading sets the type first and the text is then parsed under that type. ToString
 * gives display text, prefixed "Not " when inverted.
 */
#include "common/Rule.h"

#include <algorithm>
#include <iterator>

#include "common/Error.h"
#include "common/Ordinal.h"
#include "common/Streaming.h"
#include "common/TextUtil.h"
#include "lib/Protocols.h"

namespace qb {
namespace {

// Standard EtherType values of the PPPoE discovery and session stages; only the rpPPPPoE case uses
// them.
constexpr uint16_t kEtherPPPoEDiscovery = 0x8863;
constexpr uint16_t kEtherPPPoESession = 0x8864;

// Folds only ASCII A to Z. The four-iterator std::equal returns false when the lengths differ, so
// "unlimited" matches "Unlimited" but "Unlimited " does not.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// The cast to unsigned char keeps bytes of 0x80 and above (for example UTF-8 sequences) from
// turning negative and being taken as control characters; only 0x00 to 0x1F and DEL match.
bool HasControlChars(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Accepts 0 to 65535, 0 included; "70000" raises ESoftException "70000 is out of range".
uint16_t CheckedPort(std::string_view text) {
    const int32_t value = StrToInt(text);
    if (value < 0 || value > 65535) throw ESoftException(Format("%d is out of range", value));
    return static_cast<uint16_t>(value);
}

}  // namespace

// v4 and v6 depend only on the EtherType, so every IP case fails for ARP or PPPoE frames whatever
// ip_proto holds. rpAny matches every frame, non-IP ones included. For EtherType IPv6 with TCP,
// rpIPv6TCPUDP matches and rpIPv4TCPUDP does not. The final return false is reached only for a
// value outside the listed enumerators.
bool ProtocolMatches(TRuleProtocol protocol, uint16_t ether_type, uint8_t ip_proto) {
    using P = TRuleProtocol;
    const bool v4 = ether_type == kEtherTypeIPv4;
    const bool v6 = ether_type == kEtherTypeIPv6;
    const bool tcp_udp = ip_proto == kIPProtoTCP || ip_proto == kIPProtoUDP;
    const bool ah_esp = ip_proto == kIPProtoAH || ip_proto == kIPProtoESP;
    switch (protocol) {
        case P::rpAny:
            return true;
        case P::rpIPv4Based:
            return v4;
        case P::rpIPv4TCP:
            return v4 && ip_proto == kIPProtoTCP;
        case P::rpIPv4UDP:
            return v4 && ip_proto == kIPProtoUDP;
        case P::rpIPv4TCPUDP:
            return v4 && tcp_udp;
        case P::rpIPv4AHESP:
            return v4 && ah_esp;
        case P::rpIPv4ICMP:
            return v4 && ip_proto == kIPProtoICMP;
        case P::rpIPv4GRE:
            return v4 && ip_proto == kIPProtoGRE;
        case P::rpIPv6Based:
            return v6;
        case P::rpIPv6TCP:
            return v6 && ip_proto == kIPProtoTCP;
        case P::rpIPv6UDP:
            return v6 && ip_proto == kIPProtoUDP;
        case P::rpIPv6TCPUDP:
            return v6 && tcp_udp;
        case P::rpIPv6AHESP:
            return v6 && ah_esp;
        case P::rpIPv6ICMP:
            // IPv6 ICMP is matched by the ICMPv6 protocol number, not by the IPv4 ICMP number.
            return v6 && ip_proto == kIPProtoICMPv6;
        case P::rpIPv6GRE:
            return v6 && ip_proto == kIPProtoGRE;
        case P::rpPPPPoE:
            // Both PPPoE stages match, and ip_proto is ignored.
            return ether_type == kEtherPPPoEDiscovery || ether_type == kEtherPPPoESession;
        case P::rpARP:
            return ether_type == kEtherTypeARP;
    }
    return false;
}

// Names follow the order of kDPIGroups, not the bit order, and are joined with '/'. Bits that no
// group carries are ignored, and a mask of 0 gives an empty string.
std::string DPIMaskNames(uint32_t mask) {
    std::string names;
    for (const TDPIGroupBit& group : kDPIGroups) {
        if ((mask & group.bit) == 0) continue;
        if (!names.empty()) names += '/';
        names += group.name;
    }
    return names;
}

// --- TInvertible --------------------------------------------------------------

const TPropertyTable& TInvertible::ClassProperties() {
    // A function-local static, so the table is built on the first call and shared afterwards.
    // Inverted is the only entry added to the empty base table.
    static const TPropertyTable table =
        DefineProperties<TInvertible>("TInvertible", TRemotable::ClassProperties())
            .Boolean("Inverted", &TInvertible::Inverted, &TInvertible::SetInverted);
    return table;
}

// Used as the prefix of the derived ToString results, which is why it includes the trailing space.
std::string TInvertible::ToString() const { return inverted_ ? "Not " : ""; }

// --- TRuleAddr ----------------------------------------------------------------

const TPropertyTable& TRuleAddr::ClassProperties() {
    using A = TRuleAddr;
    // AddrType precedes AsString in the table, so when loading, SetAsString parses the text under
    // the type that was just read.
    static const TPropertyTable table =
        DefineProperties<A>("TRuleAddr", TInvertible::ClassProperties())
            .Integer(
                "AddrType", [](const A& a) { return Ordinal(a.AddrType()); },
                [](A& a, int32_t v) {
                    a.SetAddrType(CheckedOrdinal(v, TRuleAddrType::atDomainName, "AddrType"));
                })
            .String("AsString", &A::AsString,
                    [](A& a, const std::string& text) { a.SetAsString(text); });
    return table;
}

// Any and local host have no text of their own. A range is its two addresses joined by TDelimiter,
// and a group is its decimal id.
std::string TRuleAddr::AsString() const {
    switch (addr_type_) {
        case TRuleAddrType::atAny:
        case TRuleAddrType::atLocalHost:
            return {};
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
            return addr_.AsString();
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6:
            return TDelimiter::Join({addr_.AsString(), addr_last_.AsString()});
        case TRuleAddrType::atSingleHW:
            return hw_addr_.AsString();
        case TRuleAddrType::atGroup:
            return std::to_string(group_id_);
        case TRuleAddrType::atDomainName:
            return domain_name_.Text();
    }
    return {};
}

// The three address fields are reset first, so a text that fills nothing leaves no stale address
// from a former type; group_id_ and domain_name_ are not reset here.
void TRuleAddr::SetAsString(std::string_view text) {
    addr_ = TIPAddr();
    addr_last_ = TIPAddr();
    hw_addr_ = THWAddr();
    switch (addr_type_) {
        case TRuleAddrType::atAny:
        case TRuleAddrType::atLocalHost:
            break;
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
            addr_ = TIPAddr::Parse(text);
            break;
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6: {
            const std::vector<std::string> items = TDelimiter::Split(text);
            // A range text that does not split into exactly two items leaves both addresses at
            // their reset value. Both are parsed before either is assigned, so a failure on the
            // second leaves addr_ unchanged.
            if (items.size() == 2) {
                const TIPAddr first = TIPAddr::Parse(items[0]);
                const TIPAddr last = TIPAddr::Parse(items[1]);
                addr_ = first;
                addr_last_ = last;
            }
            break;
        }
        case TRuleAddrType::atSingleHW:
            hw_addr_.Parse(text);  // unparsable text leaves the zero address
            break;
        case TRuleAddrType::atGroup:
            group_id_ = StrToUInt32(text);
            break;
        case TRuleAddrType::atDomainName:
            domain_name_.SetText(text);
            break;
    }
}

// Unlike AsString, a range shows " - " between its ends and a hardware address uses ':'
// separators. A group shows the callback's name, or "Group" when no callback is set.
std::string TRuleAddr::ToString() const {
    std::string text = TInvertible::ToString();
    switch (addr_type_) {
        case TRuleAddrType::atAny:
            return text + "Any";
        case TRuleAddrType::atLocalHost:
            return text + "local host";
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
            return text + addr_.AsString();
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6:
            return text + addr_.AsString() + " - " + addr_last_.AsString();
        case TRuleAddrType::atSingleHW:
            return text + hw_addr_.AsString(':');
        case TRuleAddrType::atGroup:
            return text + (on_get_group_name_ ? on_get_group_name_(group_id_) : "Group");
        case TRuleAddrType::atDomainName:
            return text + domain_name_.Text();
    }
    return text;
}

// --- TPortList ----------------------------------------------------------------

void TPortList::Add(uint16_t port) {
    // Inserting at lower_bound keeps ports_ sorted and free of duplicates; a port already present
    // is ignored.
    auto it = std::lower_bound(ports_.begin(), ports_.end(), port);
    if (it == ports_.end() || *it != port) ports_.insert(it, port);
}

void TPortList::AddRange(uint16_t first, uint16_t last) {
    // An empty range is a no-op. The uint32_t counter lets last = 65535 end the loop, where a
    // uint16_t counter would wrap to 0 and never stop.
    if (first > last) return;
    std::vector<uint16_t> range;
    range.reserve(static_cast<size_t>(last - first) + 1);
    for (uint32_t port = first; port <= last; ++port) range.push_back(static_cast<uint16_t>(port));
    std::vector<uint16_t> merged;
    merged.reserve(ports_.size() + range.size());
    // set_union of two sorted, duplicate-free ranges keeps both properties. {5, 10} with 8 to 11
    // gives {5, 8, 9, 10, 11}.
    std::set_union(ports_.begin(), ports_.end(), range.begin(), range.end(),
                   std::back_inserter(merged));
    ports_ = std::move(merged);
}

bool TPortList::Contains(uint16_t port) const {
    // Binary search depends on the sorted order kept by Add and AddRange.
    return std::binary_search(ports_.begin(), ports_.end(), port);
}

// --- TRulePort ----------------------------------------------------------------

const TPropertyTable& TRulePort::ClassProperties() {
    using P = TRulePort;
    // PortType must stay before AsString, because SetPortType clears the list; in the reverse
    // order, loading would wipe the ports it had just read.
    static const TPropertyTable table =
        DefineProperties<P>("TRulePort", TInvertible::ClassProperties())
            .Integer(
                "PortType", [](const P& p) { return Ordinal(p.PortType()); },
                [](P& p, int32_t v) {
                    p.SetPortType(CheckedOrdinal(v, TRulePortType::ptSpecific, "PortType"));
                })
            .String("AsString", &P::AsString,
                    [](P& p, const std::string& text) { p.SetAsString(text); });
    return table;
}

void TRulePort::SetPortType(TRulePortType value) {
    port_type_ = value;
    // The list is cleared even when the same type is set again.
    ports_.Clear();
}

// Consecutive runs collapse into "first-last": {80, 81, 82, 443} gives "80-82" and "443", joined
// by TDelimiter. ptAny gives an empty text.
std::string TRulePort::AsString() const {
    if (port_type_ == TRulePortType::ptAny) return {};
    std::vector<std::string> pieces;
    const std::vector<uint16_t>& ports = ports_.Values();
    for (size_t i = 0; i < ports.size();) {
        size_t j = i;
        while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
        if (j == i) {
            pieces.push_back(std::to_string(ports[i]));
        } else {
            pieces.push_back(std::to_string(ports[i]) + "-" + std::to_string(ports[j]));
        }
        i = j + 1;
    }
    return TDelimiter::Join(pieces);
}

void TRulePort::SetAsString(std::string_view text) {
    // With ptAny the text is ignored and the list, already cleared by SetPortType, stays empty.
    if (port_type_ == TRulePortType::ptAny) return;
    // The text replaces the list, so that rereading or diff-updating a port
    // never merges the old ports into the new ones.
    ports_.Clear();
    for (const std::string& item : TDelimiter::Split(text)) {
        // The first dash splits an item: "20-22" adds 20, 21 and 22, while "5-5" adds only 5. If
        // an item throws, the ports added from earlier items stay in the list.
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            ports_.Add(CheckedPort(item));
            continue;
        }
        const uint16_t from = CheckedPort(std::string_view(item).substr(0, dash));
        const uint16_t to = CheckedPort(std::string_view(item).substr(dash + 1));
        if (from > to) throw ESoftException("in ranges from must be less than to");
        ports_.AddRange(from, to);
    }
}

// Display text goes through TDelimiter::ToDisplay instead of showing the wire form directly.
std::string TRulePort::ToString() const {
    std::string text = TInvertible::ToString();
    if (port_type_ == TRulePortType::ptAny) return text + "Any";
    return text + TDelimiter::ToDisplay(AsString());
}

// --- TRuleRateValue -----------------------------------------------------------

const TPropertyTable& TRuleRateValue::ClassProperties() {
    // Adds no entries; the class gets its own table holding copies of the TIOValuePair entries.
    static const TPropertyTable table =
        DefineProperties<TRuleRateValue>("TRuleRateValue", TIOValuePair::ClassProperties());
    return table;
}

std::string TRuleRateValue::AsString() const {
    // The special states are tested in the order Unlimited, Blocked, Suspended; any other value
    // uses the base text form.
    if (IsUnlimited()) return "Unlimited";
    if (IsBlocked()) return "Blocked";
    if (IsSuspended()) return "Suspended";
    return TIOValuePair::AsString();
}

void TRuleRateValue::SetAsString(std::string_view text) {
    // Only the whole text is compared, without trimming: Unlimited sets (0, 0), Blocked sets (-1,
    // -1), Suspended sets (-2, -2), and any other text goes to the base parser.
    if (SameTextIgnoringCase(text, "Unlimited")) {
        SetValues(0, 0);
    } else if (SameTextIgnoringCase(text, "Blocked")) {
        SetValues(-1, -1);
    } else if (SameTextIgnoringCase(text, "Suspended")) {
        SetValues(-2, -2);
    } else {
        TIOValuePair::SetAsString(text);
    }
}

// --- extra matches ------------------------------------------------------------

const TPropertyTable& TRuleHWAddrMatch::ClassProperties() {
    using M = TRuleHWAddrMatch;
    // Value travels as text. An unparsable address is read as the zero address rather than raising
    // an error.
    static const TPropertyTable table =
        DefineProperties<M>("TRuleHWAddrMatch", TRemotable::ClassProperties())
            .Integer(
                "Kind", [](const M& m) { return Ordinal(m.Kind()); },
                [](M& m, int32_t v) {
                    m.SetKind(CheckedOrdinal(v, TRuleHWAddrMatchKind::mkEnabled, "Kind"));
                })
            .String(
                "Value", [](const M& m) { return m.Value().AsString(); },
                [](M& m, const std::string& text) {
                    THWAddr addr;
                    addr.Parse(text);  // unparsable text leaves the zero address
                    m.SetValue(addr);
                });
    return table;
}

std::string TRuleHWAddrMatch::ToString() const {
    // mkNoHWAddr gives an empty text, so callers can leave out the match entirely.
    if (Kind() == TRuleHWAddrMatchKind::mkNoHWAddr) return {};
    return "MAC = " + Value().AsString();
}

const TPropertyTable& TRuleIPHeadMatch::ClassProperties() {
    using M = TRuleIPHeadMatch;
    // Value is a byte carried as an int32_t ordinal. When reading, anything outside 0 to 255
    // raises EConvertError; 256 gives "256 is not a valid value of Value".
    static const TPropertyTable table =
        DefineProperties<M>("TRuleIPHeadMatch", TRemotable::ClassProperties())
            .Integer(
                "Kind", [](const M& m) { return Ordinal(m.Kind()); },
                [](M& m, int32_t v) {
                    m.SetKind(CheckedOrdinal(v, TRuleIPHeadMatchKind::mkProtocol, "Kind"));
                })
            .Integer(
                "Value", [](const M& m) { return int32_t{m.Value()}; },
                [](M& m, int32_t v) {
                    if (v < 0 || v > 255) {
                        throw EConvertError(Format("%d is not a valid value of Value", v));
                    }
                    m.SetValue(static_cast<uint8_t>(v));
                });
    return table;
}

std::string TRuleIPHeadMatch::ToString() const {
    const char* label = nullptr;
    switch (Kind()) {
        case TRuleIPHeadMatchKind::mkNoIPHead:
            return {};
        case TRuleIPHeadMatchKind::mkDiffServ:
            label = "ToS/DSCP = ";
            break;
        case TRuleIPHeadMatchKind::mkHopLimit:
            label = "TTL/HopLimit = ";
            break;
        case TRuleIPHeadMatchKind::mkProtocol:
            label = "Proto/NextHeader = ";
            break;
    }
    // Reached only for a kind outside the listed enumerators. With mkHopLimit and 64 the result is
    // "TTL/HopLimit = 64"; the byte is promoted to int, so it is printed as digits.
    if (label == nullptr) return {};
    return label + std::to_string(Value());
}

// --- penalties ----------------------------------------------------------------

const TPropertyTable& TRulePenalty::ClassProperties() {
    using P = TRulePenalty;
    // The table checks only the types; any uint32_t is accepted for Threshold and Reduction.
    static const TPropertyTable table =
        DefineProperties<P>("TRulePenalty", TRemotable::ClassProperties())
            .Boolean("Enabled", &P::Enabled, &P::SetEnabled)
            .Cardinal("Threshold", &P::Threshold, &P::SetThreshold)
            .Cardinal("Reduction", &P::Reduction, &P::SetReduction);
    return table;
}

const TPropertyTable& TWideThrottle::ClassProperties() {
    using W = TWideThrottle;
    static const TPropertyTable table =
        DefineProperties<W>("TWideThrottle", TRemotable::ClassProperties())
            .Cardinal("DPIMask", &W::DPIMask, &W::SetDPIMask)
            .Cardinal("Reduction", &W::Reduction, &W::SetReduction)
            .Cardinal("Duration", &W::Duration, &W::SetDuration);
    return table;
}

std::string TWideThrottle::ToString() const {
    // An inactive throttle gives an empty text. With reduction 50 and duration 30 the result is
    // the DPI names followed by " throttle to 50% for 30s"; "%%" yields a single percent sign.
    if (!IsActive()) return {};
    return Format("%s throttle to %u%% for %us", DPIMaskNames(dpi_mask_).c_str(), reduction_,
                  duration_);
}

// --- TCommonRuleItem ----------------------------------------------------------

TCommonRuleItem::TCommonRuleItem() : validity_date_(Today()) {}

void TCommonRuleItem::SetUserEmail(std::string value) {
    // The value is stored only after both checks pass, so a rejected address leaves the previous
    // one in place. Loading goes through this setter via the UserEmail entry, so it is checked
    // there too.
    if (HasControlChars(value)) {
        throw ESoftException("The user e-mail address must not contain control characters");
    }
    CheckRecipients(value, "user e-mail address");
    user_email_ = std::move(value);
}

const TPropertyTable& TCommonRuleItem::ClassProperties() {
    using R = TCommonRuleItem;
    // Table order is the wire order. Object entries become child elements that hold their own
    // properties. Each enumerated entry is passed through CheckedOrdinal with its property name
    // before its setter runs.
    static const TPropertyTable table =
        DefineProperties<R>("TCommonRuleItem", TManagedItem::ClassProperties())
            .Boolean("Enabled", &R::Enabled, &R::SetEnabled)
            .Boolean("Scheduled", &R::Scheduled, &R::SetScheduled)
            .Boolean("Mapped", &R::Mapped, &R::SetMapped)
            .Integer(
                "Direction", [](const R& r) { return Ordinal(r.Direction()); },
                [](R& r, int32_t v) {
                    r.SetDirection(CheckedOrdinal(v, TRuleDirection::rdOut, "Direction"));
                })
            .Integer(
                "Protocol", [](const R& r) { return Ordinal(r.Protocol()); },
                [](R& r, int32_t v) {
                    r.SetProtocol(CheckedOrdinal(v, TRuleProtocol::rpARP, "Protocol"));
                })
            .Integer(
                "RateType", [](const R& r) { return Ordinal(r.RateType()); },
                [](R& r, int32_t v) {
                    r.SetRateType(CheckedOrdinal(v, TRuleRateType::rtQuota, "RateType"));
                })
            .Boolean("Combined", &R::Combined, &R::SetCombined)
            .Cardinal("AdapterID", &R::AdapterID, &R::SetAdapterID)
            .Object("SrcAddr", &R::src_addr_)
            .Object("DstAddr", &R::dst_addr_)
            .Object("SrcPort", &R::src_port_)
            .Object("DstPort", &R::dst_port_)
            .Cardinal("QuotaID", &R::QuotaID, &R::SetQuotaID)
            .Cardinal("ScheduleID", &R::ScheduleID, &R::SetScheduleID)
            .Cardinal("MappingID", &R::MappingID, &R::SetMappingID)
            .Object("MappingPort", &R::mapping_port_)
            .Object("RateValue", &R::rate_value_)
            .Integer(
                "Tracking", [](const R& r) { return Ordinal(r.Tracking()); },
                [](R& r, int32_t v) {
                    r.SetTracking(CheckedOrdinal(v, TRuleTracking::rtDstHWAddr, "Tracking"));
                })
            .Object("HWAddrMatch", &R::hw_addr_match_)
            .Object("IPHeadMatch", &R::ip_head_match_)
            .Cardinal("DPIMask", &R::DPIMask, &R::SetDPIMask)
            .Object("TimePenalty", &R::time_penalty_)
            .Object("SizePenalty", &R::size_penalty_)
            .Object("ConnPenalty", &R::conn_penalty_)
            .Object("WideThrottle", &R::wide_throttle_)
            .Boolean("FloodPenalty", &R::FloodPenalty, &R::SetFloodPenalty)
            .String("UserPassword", &R::UserPassword, &R::SetUserPassword)
            .String("UserEmail", &R::UserEmail, &R::SetUserEmail)
            .Object("Notifications", &R::notifications_)
            .Integer(
                "ValidityType", [](const R& r) { return Ordinal(r.ValidityType()); },
                [](R& r, int32_t v) {
                    r.SetValidityType(
                        CheckedOrdinal(v, TRuleValidityType::vtMonthly, "ValidityType"));
                })
            .DateTime("ValidityDate", &R::ValidityDate, &R::SetValidityDate);
    // The table is built on the first call and returned by reference afterwards.
    return table;
}

}  // namespace qb
