/*
 * Implements the console's rule, stream, group, quota and settings helpers, and the clipboard and
 * host-text tests. Stream lists add up their streams' bytes, samples and dates for the rule rows;
 * rule lists sort streams and give each added rule the group name resolver. Groups are summarised,
 * copied entry by entry and walked depth-first to find loops. Clipboard text is the object's
 * indented XML, and host texts are checked by removing an optional scheme, port and brackets
 * before testing.
 */
#include "gui/Types.h"

#include <algorithm>
#include <cctype>

#include "common/TextUtil.h"
#include "lib/IPUtil.h"

namespace qb {

// --- streams ------------------------------------------------------------------------

TGUIRuleStreamItem::TGUIRuleStreamItem()
    : TCommonRuleStreamItem(std::make_unique<TGUIRealTimeSamples>(),
                            std::make_unique<TGUIRealTimeSamples>()) {}

// Returns only -1, 0 or 1. A hardware stream sorts before an IP stream whatever their addresses;
// two streams of the same kind compare by address, with the raw result clamped to a sign.
int TGUIRuleStreamItem::Compare(const TGUIRuleStreamItem& other) const {
    const bool hw = AddrType() == TCommonRuleStreamAddrType::atHWAddr;
    const bool other_hw = other.AddrType() == TCommonRuleStreamAddrType::atHWAddr;
    if (hw != other_hw) return hw ? -1 : 1;
    const int c = hw ? THWAddr::Compare(HWAddr(), other.HWAddr())
                     : TIPAddr::Compare(IPAddr(), other.IPAddr());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Adds every sample of both directions; each signed sample is cast to uint64_t before adding.
uint64_t TGUIRuleStreamItem::Throughput() const {
    uint64_t sum = 0;
    for (int64_t s : RecvSamples().Samples()) sum += static_cast<uint64_t>(s);
    for (int64_t s : SendSamples().Samples()) sum += static_cast<uint64_t>(s);
    return sum;
}

bool TGUIRuleStreamItem::IsRuleWide() const {
    // Only an IP stream with an empty address counts; a hardware stream is never rule-wide.
    return AddrType() == TCommonRuleStreamAddrType::atIPAddr && IPAddr().IsEmpty();
}

// Integer division truncates: usages 10, 20 and 31 give 61 / 3 = 20. The empty check comes first
// so Count() is never a zero divisor.
uint32_t TGUIRuleStreamList::AvgQuotaUsage() const {
    if (Empty()) return 0;
    uint64_t sum = 0;
    for (const auto& s : *this) sum += s->QuotaUsage();
    return static_cast<uint32_t>(sum / static_cast<uint64_t>(Count()));
}

uint64_t TGUIRuleStreamList::SumRecvBytes() const {
    uint64_t sum = 0;
    for (const auto& s : *this) sum += s->RecvBytes();
    return sum;
}

uint64_t TGUIRuleStreamList::SumSendBytes() const {
    uint64_t sum = 0;
    for (const auto& s : *this) sum += s->SendBytes();
    return sum;
}

uint64_t TGUIRuleStreamList::SumThroughput() const {
    uint64_t sum = 0;
    for (const auto& s : *this) sum += s->Throughput();
    return sum;
}

// Slot i of the result is the sum of slot i over all streams; each stream's samples are read at
// the kCount positions of TSamples.
TGUIRuleStreamList::TSamples TGUIRuleStreamList::SumRecvSamples() const {
    TSamples sum{};
    for (const auto& s : *this) {
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += static_cast<uint64_t>(s->RecvSamples().Samples()[i]);
        }
    }
    return sum;
}

TGUIRuleStreamList::TSamples TGUIRuleStreamList::SumSendSamples() const {
    TSamples sum{};
    for (const auto& s : *this) {
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += static_cast<uint64_t>(s->SendSamples().Samples()[i]);
        }
    }
    return sum;
}

// Starting from 0 makes an empty list return 0, which the tree shows as an empty date.
TDateTime TGUIRuleStreamList::LastActive() const {
    TDateTime latest = 0;
    for (const auto& s : *this) latest = std::max(latest, s->LastActive());
    return latest;
}

// --- rules --------------------------------------------------------------------------

const TPropertyTable& TGUIRuleItem::ClassProperties() {
    // Built once: the common rule's properties plus a "Streams" list bound to streams_, so the
    // streams load and save with the rule.
    static const TPropertyTable table =
        DefineProperties<TGUIRuleItem>("TGUIRuleItem", TCommonRuleItem::ClassProperties())
            .List("Streams", &TGUIRuleItem::streams_);
    return table;
}

TGUIRuleItem::TGUIRuleItem() { SetEnabled(true); }

// Returns the first stream that is rule-wide, or nullptr; the pointer is owned by the rule's
// stream list.
const TGUIRuleStreamItem* TGUIRuleItem::RuleWideStream() const {
    for (const auto& s : streams_) {
        if (s->IsRuleWide()) return s.get();
    }
    return nullptr;
}

std::string TGUIRuleItem::DirectionText() const {
    switch (Direction()) {
        case TRuleDirection::rdIn:
            return "In";
        case TRuleDirection::rdOut:
            return "Out";
        // Every direction other than in and out shows as "Both".
        default:
            return "Both";
    }
}

std::string TGUIRuleItem::ProtocolText() const {
    // Read by the protocol's numeric value, so this order must follow the protocol enum; a value
    // past the end gives "".
    static constexpr std::string_view kTexts[] = {
        "Any",         "IPv4 based", "IPv4 TCP",   "IPv4 UDP", "IPv4 TCP/UDP", "IPv4 AH/ESP",
        "IPv4 ICMP",   "IPv4 GRE",   "IPv6 based", "IPv6 TCP", "IPv6 UDP",     "IPv6 TCP/UDP",
        "IPv6 AH/ESP", "IPv6 ICMP",  "IPv6 GRE",   "PPPoE",    "ARP"};
    const auto index = static_cast<size_t>(Protocol());
    return index < std::size(kTexts) ? std::string(kTexts[index]) : std::string();
}

// Rules are searched in list order and the first match wins; finding no match throws
// ESoftException with kObjectNotFound.
std::pair<TGUIRuleItem*, TGUIRuleStreamItem*> TGUIRuleList::FindStream(uint32_t stream_id) const {
    for (const auto& rule : *this) {
        if (TGUIRuleStreamItem* s = rule->Streams().FindByID(stream_id)) return {rule.get(), s};
    }
    throw ESoftException(std::string(kObjectNotFound));
}

// Only rules tracking by IP or hardware address are reordered. Each stream is taken out of the
// owning list, the items are stable-sorted so equal addresses keep their received order, and they
// are added back in the sorted order.
void TGUIRuleList::SortStreams() {
    for (const auto& rule : *this) {
        const TRuleTracking t = rule->Tracking();
        const bool by_ip = t == TRuleTracking::rtSrcIPAddr || t == TRuleTracking::rtDstIPAddr;
        const bool by_hw = t == TRuleTracking::rtSrcHWAddr || t == TRuleTracking::rtDstHWAddr;
        if (!by_ip && !by_hw) continue;
        TGUIRuleStreamList& streams = rule->Streams();
        std::vector<std::unique_ptr<TGUIRuleStreamItem>> items;
        while (!streams.Empty()) items.push_back(streams.Extract(0));
        std::stable_sort(items.begin(), items.end(), [by_ip](const auto& a, const auto& b) {
            return by_ip ? TIPAddr::Compare(a->IPAddr(), b->IPAddr()) < 0
                         : THWAddr::Compare(a->HWAddr(), b->HWAddr()) < 0;
        });
        for (auto& item : items) streams.Add(std::move(item));
    }
}

int TGUIRuleList::StreamCount() const {
    int n = 0;
    for (const auto& rule : *this) n += rule->Streams().Count();
    return n;
}

void TGUIRuleList::Notify(TGUIRuleItem* item, TCollectionNotification action) {
    TGUIManagedList<TGUIRuleItem>::Notify(item, action);
    // The base list is notified first. Only rules added while a resolver is set get it; rules
    // added before SetGroupNameResolver keep their previous one.
    if (action == TCollectionNotification::cnAdded && resolver_) {
        item->SrcAddr().SetOnGetGroupName(resolver_);
        item->DstAddr().SetOnGetGroupName(resolver_);
    }
}

std::string RulesStatusText(const TGUIRuleList& rules) {
    return CountText("rule", rules.Count()) + " " + CountText("stream", rules.StreamCount());
}

// --- settings -----------------------------------------------------------------------

bool TGUISettings::IsLimitedSession() const {
    // The session counts as limited only when both passwords equal the kObjectNotFound text.
    return UserPassword() == kObjectNotFound && LimitedPassword() == kObjectNotFound;
}

bool TGUISettings::IsAllowed(TLimitedEnabled right) const {
    if (!IsLimitedSession()) return true;
    // A full session allows every right. In a limited session any right whose value exceeds 15 is
    // refused, and the rest are allowed only when they are in the limited set.
    if (static_cast<unsigned>(right) > 15) return false;
    return LimitedEnabledSet().Contains(right);
}

// --- other objects ----------------------------------------------------------------

std::string TGUIGroupItem::ToString() const {
    struct TWord {
        TRuleAddrType type;
        const char* word;
    };
    // Sets the order of the summary's phrases; entries whose type is not listed here are not
    // counted.
    static constexpr TWord kWords[] = {
        {TRuleAddrType::atAny, "any address"},
        {TRuleAddrType::atLocalHost, "local host"},
        {TRuleAddrType::atSingleIPv4, "IPv4 address"},
        {TRuleAddrType::atSingleIPv6, "IPv6 address"},
        {TRuleAddrType::atRangeIPv4, "IPv4 address range"},
        {TRuleAddrType::atRangeIPv6, "IPv6 address range"},
        {TRuleAddrType::atSingleHW, "MAC address"},
        {TRuleAddrType::atGroup, "group"},
        {TRuleAddrType::atDomainName, "domain name"},
    };
    std::string text;
    for (const TWord& w : kWords) {
        int64_t count = 0;
        for (const auto& item : Items()) {
            if (item->AddrType() == w.type) ++count;
        }
        if (count == 0) continue;
        if (!text.empty()) text += ", ";
        text += CountText(w.word, count);
    }
    // "Empty" is also the result when every entry's type is missing from kWords.
    return text.empty() ? "Empty" : text;
}

void CopyGroup(const TCommonGroupItem& source, TCommonGroupItem& target,
               const TRuleAddr::TGroupNameFunc& resolver) {
    // The entry list is cleared after Assign so target keeps only the copies below; each copy gets
    // source's comment set explicitly and the resolver for its group names.
    target.Assign(source);
    target.Items().Clear();
    for (const auto& item : source.Items()) {
        auto copy = std::make_unique<TGroupAddrItem>();
        copy->Assign(*item);
        copy->SetComment(item->Comment());
        copy->SetOnGetGroupName(resolver);
        target.Items().Add(std::move(copy));
    }
}

namespace {

// Depth-first walk of group entries. The loop test runs before the push, so the repeated group
// ends the path: A holds B and B holds A gives "A > B > A". On a loop the walk returns true
// without popping, so the stack still holds the path; otherwise each group is popped after its
// entries, so a group reached twice along separate branches is not a loop.
bool WalkGroup(const TCommonGroupItem& group,
               const std::function<const TCommonGroupItem*(uint32_t)>& lookup,
               std::vector<const TCommonGroupItem*>& stack, std::string& path) {
    const bool looped = std::any_of(stack.begin(), stack.end(),
                                    [&](const auto* g) { return g->ID() == group.ID(); });
    stack.push_back(&group);
    if (looped) {
        for (const auto* g : stack) {
            if (!path.empty()) path += " > ";
            path += g->Name();
        }
        return true;
    }
    for (const auto& item : group.Items()) {
        if (item->AddrType() != TRuleAddrType::atGroup) continue;
        const TCommonGroupItem* next = lookup(item->GroupID());
        if (next != nullptr && WalkGroup(*next, lookup, stack, path)) return true;
    }
    stack.pop_back();
    return false;
}

}  // namespace

// Returns "" when no loop is found; path is filled only by WalkGroup's loop branch.
std::string FindGroupLoop(const TCommonGroupItem& group,
                          const std::function<const TCommonGroupItem*(uint32_t)>& lookup) {
    std::vector<const TCommonGroupItem*> stack;
    std::string path;
    WalkGroup(group, lookup, stack, path);
    return path;
}

const TCommonSettings& TGUIQuotaItem::GetSettings() const {
    // A quota with no settings pointer formats with default-constructed settings, shared by all
    // such quotas.
    static const TCommonSettings kDefaults;
    return settings_ != nullptr ? *settings_ : kDefaults;
}

std::string MappingSummary(const TCommonMappingItem& mapping) {
    // Every mapping type other than a local port is shown as a redirect.
    if (mapping.MappingType() == TMappingType::mtLocalPort) {
        return "Map to local port " + std::to_string(mapping.LocalPort());
    }
    return "Redirect to " + mapping.RedirectURL();
}

std::string NotificationSummary(TNotificationType type) {
    switch (type) {
        case TNotificationType::ntRateChanged:
            return "Rate changed";
        case TNotificationType::ntQuotaExceeded:
            return "Quota exceeded";
        case TNotificationType::ntQuotaReset:
            return "Quota reset";
        case TNotificationType::ntBoostAdded:
            return "Quota boost added";
    }
    // A notification type outside the four cases gives "".
    return {};
}

// --- clipboard ----------------------------------------------------------------------

std::string ObjectToClipboardText(const TRemotable& object) {
    std::string text;
    TXMLWriter writer(text);
    writer.SetIndent(true);
    object.SaveToXML(writer);
    // Flush runs before returning so the writer has put its whole output into text.
    writer.Flush();
    return text;
}

bool ClipboardTextHasObject(std::string_view text) {
    // Only looks for the "<root>" tag; the text is not parsed here.
    return text.find("<root>") != std::string_view::npos;
}

void ObjectFromClipboardText(std::string_view text, TRemotable& object) {
    const std::string stream(text);
    TXMLReader reader(stream);
    reader.Load();
    object.LoadFromXML(reader);
    // Loading happens first so the loaded name is the one prefixed. Each step applies only when
    // the object is of that kind; an ID of 0 makes the object new.
    if (auto* item = dynamic_cast<TIdentifiedItem*>(&object)) item->SetID(0);
    if (auto* item = dynamic_cast<TManagedItem*>(&object)) item->SetName("Copy of " + item->Name());
}

// --- text tests ---------------------------------------------------------------------

bool TValidator::IsHostName(std::string_view text) {
    // Example: "a-b.c" passes, "-ab" and "ab." fail on their ends, "a_b" fails on "_"; empty text
    // fails.
    if (text.empty()) return false;
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!alnum(text.front()) || !alnum(text.back())) return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

bool TValidator::IsIPv4(std::string_view text) { return TIPAddr::IsValidIPv4Text(text); }

bool TValidator::IsIPv6(std::string_view text) { return TIPAddr::IsValidIPv6Text(text); }

bool IsValidHostText(std::string_view host) {
    // Example: "example.com:8080" has digits after its last colon, port 8080 lies in 1 to 65535,
    // so the text becomes "example.com". Out-of-range digits such as ":70000" stay, and the ':'
    // then fails the name test. A bare "::1" is put in brackets so its last colon is followed by
    // "1]" rather than digits; nothing is cut, and the brackets are removed again below.
    if (host.substr(0, 8) == "https://") host.remove_prefix(8);
    std::string text(host);
    if (TValidator::IsIPv6(text)) text = "[" + text + "]";
    const size_t colon = text.rfind(':');
    // At most five digits are accepted, so stoi cannot overflow.
    if (colon != std::string::npos && colon + 1 < text.size() && text.size() - colon - 1 <= 5 &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        const int port = std::stoi(text.substr(colon + 1));
        if (port >= 1 && port <= 65535) text.resize(colon);
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    return TValidator::IsHostName(text) || TValidator::IsIPv4(text) || TValidator::IsIPv6(text);
}

}  // namespace qb
