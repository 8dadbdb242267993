#pragma once

// The console's copies of the core's objects: rules with their streams,
// adapters and settings, the lists that hold them, the clipboard text form of
// any remotable object, and the text tests of the console's input fields. No
// Qt here; the windows show what these classes compute.
//
// The lists are replaced wholesale by every load; views keep IDs, never
// pointers, across a reload.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Adapters.h"
#include "common/Groups.h"
#include "common/Mappings.h"
#include "common/Notifications.h"
#include "common/Quotas.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Types.h"
#include "common/Usage.h"

namespace qb {

// The text of an ID lookup that finds nothing.
inline constexpr std::string_view kObjectNotFound = "Object for this action was not found";

// A managed list that can fill a name list with each item's Name and ID (for
// choice boxes that must return an ID).
template <class T>
class TGUIManagedList : public TManagedList<T> {
public:
    std::vector<std::pair<std::string, uint32_t>> FillStrings() const {
        std::vector<std::pair<std::string, uint32_t>> out;
        out.reserve(static_cast<size_t>(this->Count()));
        for (const auto& item : *this) out.emplace_back(item->Name(), item->ID());
        return out;
    }
};

class TGUIRealTimeSamples : public TCommonRealTimeSamples {};

class TGUIRuleStreamItem : public TCommonRuleStreamItem {
public:
    TGUIRuleStreamItem();

    // Hardware streams before IP streams; within a kind by address.
    int Compare(const TGUIRuleStreamItem& other) const;
    // Bytes moved in the 30-second sampling window, both directions.
    uint64_t Throughput() const;
    uint64_t TotalBytes() const { return RecvBytes() + SendBytes(); }
    // The rule-wide stream of a rule carries no IP address.
    bool IsRuleWide() const;
};

class TGUIRuleStreamList : public TIdentifiedList<TGUIRuleStreamItem> {
public:
    using TSamples = std::array<uint64_t, TCommonRealTimeSamples::kCount>;

    // Sum of QuotaUsage over the streams divided by their number; 0 when empty.
    uint32_t AvgQuotaUsage() const;
    uint64_t SumRecvBytes() const;
    uint64_t SumSendBytes() const;
    uint64_t SumBytes() const { return SumRecvBytes() + SumSendBytes(); }
    uint64_t SumThroughput() const;
    TSamples SumRecvSamples() const;
    TSamples SumSendSamples() const;
    // The latest LastActive of the streams (0 when empty).
    TDateTime LastActive() const;
};

// A rule as the console holds it: the shared rule and its streams. New rules
// start enabled.
class TGUIRuleItem : public TCommonRuleItem {
    QB_REMOTABLE_PROPERTIES()

public:
    TGUIRuleItem();

    TGUIRuleStreamList& Streams() { return streams_; }
    const TGUIRuleStreamList& Streams() const { return streams_; }
    // Streams are shown as children only for tracking rules.
    bool HasStreamNodes() const { return Tracking() != TRuleTracking::rtNone && !streams_.Empty(); }
    // The stream without IP address, or nullptr.
    const TGUIRuleStreamItem* RuleWideStream() const;

    std::string DirectionText() const;
    std::string ProtocolText() const;

private:
    TGUIRuleStreamList streams_;
};

class TGUIRuleList : public TGUIManagedList<TGUIRuleItem> {
public:
    // Given to the address matchers of every rule added, so that a group
    // address prints the group's name.
    void SetGroupNameResolver(TRuleAddr::TGroupNameFunc resolver) {
        resolver_ = std::move(resolver);
    }

    // The first rule holding the stream ID and the stream; none raises
    // ESoftException kObjectNotFound.
    std::pair<TGUIRuleItem*, TGUIRuleStreamItem*> FindStream(uint32_t stream_id) const;
    // Streams of address-tracking rules in address order; others as received.
    void SortStreams();
    int StreamCount() const;

protected:
    void Notify(TGUIRuleItem* item, TCollectionNotification action) override;

private:
    TRuleAddr::TGroupNameFunc resolver_;
};

class TGUIAdapterItem : public TCommonAdapterItem {};
class TGUIAdapterList : public TGUIManagedList<TGUIAdapterItem> {};

// The core's settings plus the console's display colours (never sent).
class TGUISettings : public TCommonSettings {
public:
    // 0xRRGGBB.
    uint32_t recv_color = 0x4169E1;  // royal blue
    uint32_t send_color = 0x9ACD32;  // yellow green
    // 0 means the palette's text colours.
    uint32_t one_way_color = 0;
    uint32_t inactive_color = 0;

    // The core masks both passwords for a limited session.
    bool IsLimitedSession() const;
    bool IsAllowed(TLimitedEnabled right) const;
};

// A group as the console holds it; its summary counts the entries by type.
class TGUIGroupItem : public TCommonGroupItem {
public:
    // "2 IPv4 address ranges, 1 MAC address", in address-type order; "Empty".
    std::string ToString() const;
};

// Copies the group's scalars and every entry (Assign leaves lists alone);
// the copies name groups through resolver.
void CopyGroup(const TCommonGroupItem& source, TCommonGroupItem& target,
               const TRuleAddr::TGroupNameFunc& resolver);

// The walk of nested group entries from the group: "A > B > A" when a group
// is reached again while it is being walked, else "". Entries naming a group
// that lookup does not know are skipped.
std::string FindGroupLoop(const TCommonGroupItem& group,
                          const std::function<const TCommonGroupItem*(uint32_t)>& lookup);

// A quota whose texts use the settings of the console that loaded it. The
// settings object must outlive the item.
class TGUIQuotaItem : public TCommonQuotaItem {
public:
    explicit TGUIQuotaItem(const TCommonSettings* settings = nullptr) : settings_(settings) {}
    const TCommonSettings& GetSettings() const override;
    void SetSettings(const TCommonSettings* settings) { settings_ = settings; }

private:
    const TCommonSettings* settings_;
};

class TGUIQuotaList : public TGUIManagedList<TGUIQuotaItem> {
public:
    explicit TGUIQuotaList(const TCommonSettings* settings = nullptr) : settings_(settings) {}

protected:
    std::unique_ptr<TGUIQuotaItem> CreateItem() const override {
        return std::make_unique<TGUIQuotaItem>(settings_);
    }

private:
    const TCommonSettings* settings_;
};

// "Map to local port 8080" or "Redirect to http://...".
std::string MappingSummary(const TCommonMappingItem& mapping);
// "Rate changed", "Quota exceeded", "Quota reset" or "Quota boost added".
std::string NotificationSummary(TNotificationType type);

// The text of Count phrases joined by a space: "3 rules 12 streams".
std::string RulesStatusText(const TGUIRuleList& rules);

// --- clipboard text -----------------------------------------------------------

// The object as an indented document with root "root".
std::string ObjectToClipboardText(const TRemotable& object);
bool ClipboardTextHasObject(std::string_view text);
// Loads the object from the text, sets its ID to 0 and prefixes its name with
// "Copy of " (managed items).
void ObjectFromClipboardText(std::string_view text, TRemotable& object);

// --- text tests -----------------------------------------------------------------

class TValidator {
public:
    TValidator() = delete;
    // Letters, digits, "-" and "."; first and last a letter or digit.
    static bool IsHostName(std::string_view text);
    static bool IsIPv4(std::string_view text);
    static bool IsIPv6(std::string_view text);
};

// The login dialog's test of a host text: a name, IPv4 or IPv6 address,
// each with an optional port from 1 to 65535 (IPv6 with a port in brackets),
// optionally after "https://".
bool IsValidHostText(std::string_view text);

}  // namespace qb
