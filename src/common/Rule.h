#pragma once

// A traffic rule as the console and the core both see it: TCommonRuleItem and
// the value objects it is built from (address and port matchers, the rate pair,
// the two extra conditions, penalties, the wide throttle), with their two text
// forms: AsString, the machine form carried in XML and the database, and
// ToString, the form shown to people. Pure data; frame matching lives in the
// core's rule list.
//
// The property tables below are the wire contract. Enumerations travel as
// their ordinals; an ordinal beyond the last member is refused with
// EConvertError.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/Remoting.h"
#include "common/TextUtil.h"
#include "common/Types.h"
#include "lib/IPUtil.h"

namespace qb {

// Ordinals of every enumeration are stored in the database; keep the order.
enum class TRuleAddrType : uint8_t {
    atAny,
    atLocalHost,
    atSingleIPv4,
    atSingleIPv6,
    atRangeIPv4,
    atRangeIPv6,
    atSingleHW,
    atGroup,
    atDomainName,
};

enum class TRulePortType : uint8_t { ptAny, ptSpecific };

// rdIn: frames the adapter receives from its network; rdOut: frames it sends
// to its network; rdAny: both, and source and destination may match either
// way round.
enum class TRuleDirection : uint8_t { rdAny, rdIn, rdOut };

enum class TRuleProtocol : uint8_t {
    rpAny,
    rpIPv4Based,
    rpIPv4TCP,
    rpIPv4UDP,
    rpIPv4TCPUDP,
    rpIPv4AHESP,
    rpIPv4ICMP,
    rpIPv4GRE,
    rpIPv6Based,
    rpIPv6TCP,
    rpIPv6UDP,
    rpIPv6TCPUDP,
    rpIPv6AHESP,
    rpIPv6ICMP,
    rpIPv6GRE,
    rpPPPPoE,
    rpARP,
};

// By which address a rule keeps one stream per host; rtNone: one stream.
enum class TRuleTracking : uint8_t { rtNone, rtSrcIPAddr, rtDstIPAddr, rtSrcHWAddr, rtDstHWAddr };

// rtValue: the rule's own RateValue; rtQuota: the rate comes from QuotaID.
enum class TRuleRateType : uint8_t { rtValue, rtQuota };

enum class TRuleHWAddrMatchKind : uint8_t { mkNoHWAddr, mkEnabled };

enum class TRuleIPHeadMatchKind : uint8_t { mkNoIPHead, mkDiffServ, mkHopLimit, mkProtocol };

// vtBefore: active only before ValidityDate; vtAfter: from ValidityDate on;
// vtMonthly: only on day ValidityDate (1..31) of each month.
enum class TRuleValidityType : uint8_t { vtAlways, vtBefore, vtAfter, vtMonthly };

// True when a frame with this EtherType (host order) and IPv4 protocol / IPv6
// next-header number is one the protocol selects. PPPoE and ARP look at the
// EtherType only.
bool ProtocolMatches(TRuleProtocol protocol, uint16_t ether_type, uint8_t ip_proto);

// --- DPI groups ---------------------------------------------------------------

// A DPI group's bit in a DPIMask and its display name. Which detected
// protocols belong to a group is the detection engine's business.
struct TDPIGroupBit {
    uint32_t bit;
    std::string_view name;
};

// The twelve groups in the order every text lists them (not bit order).
inline constexpr std::array<TDPIGroupBit, 12> kDPIGroups = {{
    {0x1, "P2P"},
    {0x2, "VoIP"},
    {0x4, "IM"},
    {0x10, "Web"},
    {0x20, "Streaming"},
    {0x40, "Gaming"},
    {0x100, "Tunnel"},
    {0x400, "Remote Control"},
    {0x8, "Mail"},
    {0x80, "File transfer"},
    {0x200, "Net Management"},
    {0x800, "Database"},
}};

// Names of the groups set in mask, in list order, separated by "/"
// ("P2P/Streaming"); "" when none is set. Unknown bits are ignored.
std::string DPIMaskNames(uint32_t mask);

// --- matchers -----------------------------------------------------------------

// Base of the address and port matchers: an inverted matcher matches exactly
// what the plain one does not.
class TInvertible : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    bool Inverted() const { return inverted_; }
    void SetInverted(bool value) { inverted_ = value; }

    // "Not " when inverted, else "". Every matcher's text starts with it.
    virtual std::string ToString() const;

private:
    bool inverted_ = false;
};

// Published: Inverted, AddrType, AsString. The type comes before the text, so
// reading sets the type before the text is parsed.
class TRuleAddr : public TInvertible {
    QB_REMOTABLE_PROPERTIES()

public:
    TRuleAddrType AddrType() const { return addr_type_; }
    void SetAddrType(TRuleAddrType value) { addr_type_ = value; }

    // The single address, or the first of a range.
    const TIPAddr& Addr() const { return addr_; }
    void SetAddr(const TIPAddr& value) { addr_ = value; }
    // The last address of a range (inclusive).
    const TIPAddr& AddrLast() const { return addr_last_; }
    void SetAddrLast(const TIPAddr& value) { addr_last_ = value; }
    const THWAddr& HWAddr() const { return hw_addr_; }
    void SetHWAddr(const THWAddr& value) { hw_addr_ = value; }
    // An address group's ID, for atGroup.
    uint32_t GroupID() const { return group_id_; }
    void SetGroupID(uint32_t value) { group_id_ = value; }
    const TDomainName& DomainName() const { return domain_name_; }
    TDomainName& DomainName() { return domain_name_; }

    // Set by the console to show group names; neither published nor stored.
    using TGroupNameFunc = std::function<std::string(uint32_t group_id)>;
    void SetOnGetGroupName(TGroupNameFunc func) { on_get_group_name_ = std::move(func); }

    // By type: "" (atAny, atLocalHost); the address; "first,last"; 12 hex
    // digits; the group ID in decimal; the domain name.
    std::string AsString() const;
    // Zeroes Addr, AddrLast and HWAddr, then parses the text for the current
    // type. A range text that does not split into exactly two items leaves
    // both addresses zero; unparsable hardware text leaves zero; a group ID
    // that is not a number raises EConvertError, and so does address text
    // TIPAddr::Parse refuses. atAny and atLocalHost ignore the text.
    void SetAsString(std::string_view text);

    // "Any", "local host", the address, "first - last", "00:1A:...", the group's
    // name ("Group" without a name source), the domain name; "Not " before it
    // when inverted.
    std::string ToString() const override;

private:
    TRuleAddrType addr_type_ = TRuleAddrType::atAny;
    TIPAddr addr_;
    TIPAddr addr_last_;
    THWAddr hw_addr_;
    uint32_t group_id_ = 0;
    TDomainName domain_name_;
    TGroupNameFunc on_get_group_name_;
};

// Port numbers kept sorted ascending and free of duplicates.
class TPortList {
public:
    int Count() const { return static_cast<int>(ports_.size()); }
    bool Empty() const { return ports_.empty(); }
    const std::vector<uint16_t>& Values() const { return ports_; }
    std::vector<uint16_t>::const_iterator begin() const { return ports_.begin(); }
    std::vector<uint16_t>::const_iterator end() const { return ports_.end(); }

    // Inserts in order unless present.
    void Add(uint16_t port);
    // Inserts every port from first to last (inclusive) that is not present.
    void AddRange(uint16_t first, uint16_t last);
    void Clear() { ports_.clear(); }
    // Binary search.
    bool Contains(uint16_t port) const;

    bool operator==(const TPortList&) const = default;

private:
    std::vector<uint16_t> ports_;
};

// Published: Inverted, PortType, AsString.
class TRulePort : public TInvertible {
    QB_REMOTABLE_PROPERTIES()

public:
    TRulePortType PortType() const { return port_type_; }
    // Stores the type and empties the port list.
    void SetPortType(TRulePortType value);
    const TPortList& Ports() const { return ports_; }

    // "" for ptAny; else the ports folded into runs, joined by ",":
    // "20-21,25,80,443,8000-8080".
    std::string AsString() const;
    // Ignored for ptAny. Otherwise the list is emptied and every ","-item is
    // either a port or "from-to". A number outside 0..65535 raises
    // ESoftException "%d is out of range", from > to raises "in ranges from
    // must be less than to", and a non-number EConvertError. On error the
    // ports of the items before the failing one stay.
    void SetAsString(std::string_view text);

    // "Any" for ptAny, else AsString with ", " between items; "Not " before it
    // when inverted.
    std::string ToString() const override;

private:
    TRulePortType port_type_ = TRulePortType::ptAny;
    TPortList ports_;
};

// A rule's rate in bytes per second: In for frames the adapter receives, Out
// for frames it sends. 0 Unlimited, -1 Blocked, -2 Suspended, always set in
// both directions alike; the tests look at In only.
class TRuleRateValue : public TIOValuePair {
    QB_REMOTABLE_PROPERTIES()

public:
    using TIOValuePair::TIOValuePair;

    bool IsUnlimited() const { return In() == 0; }
    bool IsBlocked() const { return In() == -1; }
    bool IsSuspended() const { return In() == -2; }

    // "Unlimited", "Blocked", "Suspended", else "5" or "5:10".
    std::string AsString() const override;
    // The three names in any case set both values; any other text is a pair,
    // and a value below 1 raises ESoftException "Value(s) must be greater than
    // zero".
    void SetAsString(std::string_view text) override;
};

// An extra condition on a frame: a kind (the first member means "off") and a
// value to compare with.
template <class K, class V>
class TRuleExtraMatch : public TRemotable {
public:
    K Kind() const { return kind_; }
    void SetKind(K value) { kind_ = value; }
    const V& Value() const { return value_; }
    void SetValue(const V& value) { value_ = value; }

    // Whether a frame's value equals this condition's value; the kind is the
    // caller's to check.
    virtual bool Matches(const V& value) const { return value == value_; }

private:
    K kind_{};
    V value_{};
};

// Published: Kind, Value (text: 12 upper-case hex digits; text that does not
// parse reads as the all-zero address).
class TRuleHWAddrMatch : public TRuleExtraMatch<TRuleHWAddrMatchKind, THWAddr> {
    QB_REMOTABLE_PROPERTIES()

public:
    // "" for mkNoHWAddr, else "MAC = " and the 12 hex digits.
    std::string ToString() const;
};

// Published: Kind, Value (0..255). mkDiffServ compares the DSCP (ToS or
// traffic class shifted right by 2), mkHopLimit the TTL or hop limit,
// mkProtocol the IPv4 protocol or IPv6 next header.
class TRuleIPHeadMatch : public TRuleExtraMatch<TRuleIPHeadMatchKind, uint8_t> {
    QB_REMOTABLE_PROPERTIES()

public:
    // "" for mkNoIPHead, else "ToS/DSCP = ", "TTL/HopLimit = " or
    // "Proto/NextHeader = " and the value.
    std::string ToString() const;
};

// Published: Enabled, Threshold, Reduction. Reduction is a percentage of the
// rate: up to 100 throttles, above boosts. Threshold's unit depends on the
// penalty: seconds of connection age (time), megabytes moved by a connection
// (size), connections of the stream (count).
class TRulePenalty : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }
    uint32_t Threshold() const { return threshold_; }
    void SetThreshold(uint32_t value) { threshold_ = value; }
    uint32_t Reduction() const { return reduction_; }
    void SetReduction(uint32_t value) { reduction_ = value; }

private:
    bool enabled_ = false;
    uint32_t threshold_ = 0;
    uint32_t reduction_ = 0;
};

// Published: DPIMask, Reduction (percent: up to 100 throttles, above boosts),
// Duration (seconds). Active when DPIMask is not 0.
class TWideThrottle : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t DPIMask() const { return dpi_mask_; }
    void SetDPIMask(uint32_t value) { dpi_mask_ = value; }
    uint32_t Reduction() const { return reduction_; }
    void SetReduction(uint32_t value) { reduction_ = value; }
    uint32_t Duration() const { return duration_; }
    void SetDuration(uint32_t value) { duration_ = value; }

    bool IsActive() const { return dpi_mask_ != 0; }

    // "" when not active, else "P2P/Streaming throttle to 50% for 60s".
    std::string ToString() const;

private:
    uint32_t dpi_mask_ = 0;
    uint32_t reduction_ = 0;
    uint32_t duration_ = 0;
};

// --- the rule -----------------------------------------------------------------

// Published, in this order (the wire contract): ID, Name, Enabled, Scheduled,
// Mapped, Direction, Protocol, RateType, Combined, AdapterID, SrcAddr, DstAddr,
// SrcPort, DstPort, QuotaID, ScheduleID, MappingID, MappingPort, RateValue,
// Tracking, HWAddrMatch, IPHeadMatch, DPIMask, TimePenalty, SizePenalty,
// ConnPenalty, WideThrottle, FloodPenalty, UserPassword, UserEmail,
// Notifications, ValidityType, ValidityDate.
//
// A new rule is disabled, matches anything (every matcher at its "any" state),
// is Unlimited, and has ValidityDate at today's midnight.
class TCommonRuleItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    TCommonRuleItem();

    // Scheduled rules have this rewritten by the core's schedule job.
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }
    TRuleDirection Direction() const { return direction_; }
    void SetDirection(TRuleDirection value) { direction_ = value; }
    TRuleProtocol Protocol() const { return protocol_; }
    void SetProtocol(TRuleProtocol value) { protocol_ = value; }
    // The rule's own rate, used for rtValue.
    const TRuleRateValue& RateValue() const { return rate_value_; }
    TRuleRateValue& RateValue() { return rate_value_; }
    TRuleRateType RateType() const { return rate_type_; }
    void SetRateType(TRuleRateType value) { rate_type_ = value; }
    // One shared bucket for both directions.
    bool Combined() const { return combined_; }
    void SetCombined(bool value) { combined_ = value; }
    // 0: any adapter.
    uint32_t AdapterID() const { return adapter_id_; }
    void SetAdapterID(uint32_t value) { adapter_id_ = value; }
    const TRuleAddr& SrcAddr() const { return src_addr_; }
    TRuleAddr& SrcAddr() { return src_addr_; }
    const TRuleAddr& DstAddr() const { return dst_addr_; }
    TRuleAddr& DstAddr() { return dst_addr_; }
    const TRulePort& SrcPort() const { return src_port_; }
    TRulePort& SrcPort() { return src_port_; }
    const TRulePort& DstPort() const { return dst_port_; }
    TRulePort& DstPort() { return dst_port_; }
    uint32_t QuotaID() const { return quota_id_; }
    void SetQuotaID(uint32_t value) { quota_id_ = value; }
    bool Scheduled() const { return scheduled_; }
    void SetScheduled(bool value) { scheduled_ = value; }
    uint32_t ScheduleID() const { return schedule_id_; }
    void SetScheduleID(uint32_t value) { schedule_id_ = value; }
    bool Mapped() const { return mapped_; }
    void SetMapped(bool value) { mapped_ = value; }
    uint32_t MappingID() const { return mapping_id_; }
    void SetMappingID(uint32_t value) { mapping_id_ = value; }
    // The ports the mapping applies to.
    const TRulePort& MappingPort() const { return mapping_port_; }
    TRulePort& MappingPort() { return mapping_port_; }
    TRuleTracking Tracking() const { return tracking_; }
    void SetTracking(TRuleTracking value) { tracking_ = value; }
    const TRuleHWAddrMatch& HWAddrMatch() const { return hw_addr_match_; }
    TRuleHWAddrMatch& HWAddrMatch() { return hw_addr_match_; }
    const TRuleIPHeadMatch& IPHeadMatch() const { return ip_head_match_; }
    TRuleIPHeadMatch& IPHeadMatch() { return ip_head_match_; }
    // 0: no DPI condition; else a set of kDPIGroups bits.
    uint32_t DPIMask() const { return dpi_mask_; }
    void SetDPIMask(uint32_t value) { dpi_mask_ = value; }
    const TRulePenalty& TimePenalty() const { return time_penalty_; }
    TRulePenalty& TimePenalty() { return time_penalty_; }
    const TRulePenalty& SizePenalty() const { return size_penalty_; }
    TRulePenalty& SizePenalty() { return size_penalty_; }
    const TRulePenalty& ConnPenalty() const { return conn_penalty_; }
    TRulePenalty& ConnPenalty() { return conn_penalty_; }
    const TWideThrottle& WideThrottle() const { return wide_throttle_; }
    TWideThrottle& WideThrottle() { return wide_throttle_; }
    // Short frames count as longer ones.
    bool FloodPenalty() const { return flood_penalty_; }
    void SetFloodPenalty(bool value) { flood_penalty_ = value; }
    // Password of the end-user pages for this rule's streams. A secret: never
    // logged; limited sessions get it masked.
    const std::string& UserPassword() const { return user_password_; }
    void SetUserPassword(std::string value) { user_password_ = std::move(value); }
    // Receives the rule's notifications, so it ends up in mail headers: text
    // with a control character (below 0x20, or 0x7F) raises ESoftException
    // "The user e-mail address must not contain control characters" and the
    // old value stays.
    const std::string& UserEmail() const { return user_email_; }
    void SetUserEmail(std::string value);
    // IDs of the notifications attached to the rule.
    const TRemotableIdentifierList& Notifications() const { return notifications_; }
    TRemotableIdentifierList& Notifications() { return notifications_; }
    TRuleValidityType ValidityType() const { return validity_type_; }
    void SetValidityType(TRuleValidityType value) { validity_type_ = value; }
    // A date and time for vtBefore/vtAfter; the day of the month (1..31) as a
    // whole number for vtMonthly.
    TDateTime ValidityDate() const { return validity_date_; }
    void SetValidityDate(TDateTime value) { validity_date_ = value; }

private:
    bool enabled_ = false;
    TRuleDirection direction_ = TRuleDirection::rdAny;
    TRuleProtocol protocol_ = TRuleProtocol::rpAny;
    TRuleRateValue rate_value_;
    TRuleRateType rate_type_ = TRuleRateType::rtValue;
    bool combined_ = false;
    uint32_t adapter_id_ = 0;
    TRuleAddr src_addr_;
    TRuleAddr dst_addr_;
    TRulePort src_port_;
    TRulePort dst_port_;
    uint32_t quota_id_ = 0;
    bool scheduled_ = false;
    uint32_t schedule_id_ = 0;
    bool mapped_ = false;
    uint32_t mapping_id_ = 0;
    TRulePort mapping_port_;
    TRuleTracking tracking_ = TRuleTracking::rtNone;
    TRuleHWAddrMatch hw_addr_match_;
    TRuleIPHeadMatch ip_head_match_;
    uint32_t dpi_mask_ = 0;
    TRulePenalty time_penalty_;
    TRulePenalty size_penalty_;
    TRulePenalty conn_penalty_;
    TWideThrottle wide_throttle_;
    bool flood_penalty_ = false;
    std::string user_password_;
    std::string user_email_;
    TRemotableIdentifierList notifications_;
    TRuleValidityType validity_type_ = TRuleValidityType::vtAlways;
    TDateTime validity_date_ = 0;
};

}  // namespace qb
