/*
 * Builds the property tables of the usage records, each chained onto its base table so inherited
 * properties come first. It also implements the sample text form and the stream item's address
 * handling. A stream keeps both an IP and a hardware address, but AddrData, SetAddrData, Hash and
 * ToString use only the one AddrType selects. The sample sets are held by pointer so a derived
 * stream can supply its own sample class through the protected constructor, which every public
 * constructor reaches.
 */
#include "common/Usage.h"

#include <utility>
#include <vector>

#include "common/Hash.h"
#include "common/Streaming.h"
#include "common/TextUtil.h"

namespace qb {

// --- TCommonRealTimeSamples -------------------------------------------------------

const TPropertyTable& TCommonRealTimeSamples::ClassProperties() {
    using S = TCommonRealTimeSamples;
    static const TPropertyTable table =
        DefineProperties<S>("TCommonRealTimeSamples", TRemotable::ClassProperties())
            .String("AsString", &S::AsString,
                    [](S& s, const std::string& text) { s.SetAsString(text); });
    return table;
}

uint64_t TCommonRealTimeSamples::Average() const {
    uint64_t sum = 0;
    for (int64_t sample : samples_) sum += static_cast<uint64_t>(sample);
    // Each sample is cast to unsigned and summed, and the sum is divided by kCount: thirty samples
    // of 3 sum to 90 and give 3.
    return sum / kCount;
}

std::string TCommonRealTimeSamples::AsString() const {
    size_t first = 0;
    while (first < samples_.size() && samples_[first] == 0) ++first;
    std::string text;
    for (size_t i = first; i < samples_.size(); ++i) {
        if (i != first) text += ',';
        text += std::to_string(samples_[i]);
    }
    return text;
}

void TCommonRealTimeSamples::SetAsString(std::string_view text) {
    // Zeroed first, so fewer items than samples leave the older samples at 0.
    samples_.fill(0);
    const std::vector<std::string> items = TDelimiter::Split(text);
    const size_t used = std::min(items.size(), samples_.size());
    // Right-aligns the items: "4,9" sets samples 28 and 29. With 32 items, used is 30 and skip is
    // 2, so the first two items are dropped.
    const size_t skip = items.size() - used;
    for (size_t i = 0; i < used; ++i) {
        samples_[samples_.size() - used + i] = StrToInt64(items[skip + i]);
    }
}

// --- TCommonRuleStreamItem ---------------------------------------------------------

const TPropertyTable& TCommonRuleStreamItem::ClassProperties() {
    using S = TCommonRuleStreamItem;
    static const TPropertyTable table =
        DefineProperties<S>("TCommonRuleStreamItem", TIdentifiedItem::ClassProperties())
            .Integer(
                "AddrType", [](const S& s) { return static_cast<int32_t>(s.AddrType()); },
                [](S& s, int32_t v) {
                    // Only the ordinals of atIPAddr (0) and atHWAddr (1) pass; 2 raises "2 is not
                    // a valid AddrType".
                    if (v < 0 || v > static_cast<int32_t>(TCommonRuleStreamAddrType::atHWAddr)) {
                        throw EConvertError(Format("%d is not a valid AddrType", v));
                    }
                    s.SetAddrType(static_cast<TCommonRuleStreamAddrType>(v));
                })
            .String("AddrData", &S::AddrData,
                    [](S& s, const std::string& text) { s.SetAddrData(text); })
            .UInt64("RecvBytes", &S::recv_bytes_)
            .UInt64("SendBytes", &S::send_bytes_)
            .Object("RateValue", &S::rate_value_)
            .Date("SinceDate", &S::since_date_)
            .Date("LastActive", &S::last_active_)
            .Object("RecvSamples", &S::recv_samples_)
            .Object("SendSamples", &S::send_samples_)
            .Cardinal("QuotaUsage", &S::quota_usage_)
            .String("HostName", &S::host_name_);
    return table;
}

// Both sample sets are plain TCommonRealTimeSamples here; derived streams pass their own through
// the protected constructor.
TCommonRuleStreamItem::TCommonRuleStreamItem()
    : TCommonRuleStreamItem(std::make_unique<TCommonRealTimeSamples>(),
                            std::make_unique<TCommonRealTimeSamples>()) {}

TCommonRuleStreamItem::TCommonRuleStreamItem(const TIPAddr& addr) : TCommonRuleStreamItem() {
    // Sets the type along with the address, so AddrData and Hash read the IP address.
    SetIPAddr(addr);
}

TCommonRuleStreamItem::TCommonRuleStreamItem(const THWAddr& addr) : TCommonRuleStreamItem() {
    SetHWAddr(addr);
}

TCommonRuleStreamItem::TCommonRuleStreamItem(std::unique_ptr<TCommonRealTimeSamples> recv,
                                             std::unique_ptr<TCommonRealTimeSamples> send)
    : since_date_(Today()), recv_samples_(std::move(recv)), send_samples_(std::move(send)) {}

void TCommonRuleStreamItem::SetIPAddr(const TIPAddr& value) {
    addr_type_ = TCommonRuleStreamAddrType::atIPAddr;
    ip_addr_ = value;
}

void TCommonRuleStreamItem::SetHWAddr(const THWAddr& value) {
    addr_type_ = TCommonRuleStreamAddrType::atHWAddr;
    hw_addr_ = value;
}

std::string TCommonRuleStreamItem::AddrData() const {
    return addr_type_ == TCommonRuleStreamAddrType::atIPAddr ? ip_addr_.AsString()
                                                             : hw_addr_.AsString();
}

void TCommonRuleStreamItem::SetAddrData(std::string_view text) {
    if (addr_type_ == TCommonRuleStreamAddrType::atIPAddr) {
        // Reset before parsing so text that fails leaves the zero address, not the previous one.
        ip_addr_ = TIPAddr();
        try {
            ip_addr_ = TIPAddr::Parse(text);
        } catch (const EConvertError&) {
            // Text that is no address at all leaves 0.0.0.0.
        }
    } else {
        hw_addr_ = THWAddr();
        // A false result resets it again, discarding whatever Parse left.
        if (!hw_addr_.Parse(text)) hw_addr_ = THWAddr();
    }
}

uint32_t TCommonRuleStreamItem::Hash() const {
    if (addr_type_ == TCommonRuleStreamAddrType::atIPAddr) {
        // Hashes the raw bytes of the current type's address only, so two IP streams with equal
        // addresses get the same key.
        return HashBytes(&ip_addr_, sizeof(ip_addr_));
    }
    return HashBytes(&hw_addr_, sizeof(hw_addr_));
}

std::string TCommonRuleStreamItem::ToString() const {
    // Only a zero IP address becomes "---"; a zero hardware address still goes through AddrData.
    if (addr_type_ == TCommonRuleStreamAddrType::atIPAddr && ip_addr_ == TIPAddr()) return "---";
    return AddrData();
}

void TCommonRuleStreamItem::Reset() {
    // Clear is virtual, so derived sample classes reset their own state too; LastActive,
    // QuotaUsage, RateValue and HostName are kept.
    recv_samples_->Clear();
    send_samples_->Clear();
    recv_bytes_ = 0;
    send_bytes_ = 0;
    since_date_ = Today();
}

// --- TCommonLiveUsageItem -------------------------------------------------------------

const TPropertyTable& TCommonLiveUsageItem::ClassProperties() {
    using L = TCommonLiveUsageItem;
    static const TPropertyTable table =
        DefineProperties<L>("TCommonLiveUsageItem", TIdentifiedItem::ClassProperties())
            .Cardinal("ConnCount", &L::conn_count_)
            .Object("RecvSamples", &L::recv_samples_)
            .Object("SendSamples", &L::send_samples_);
    return table;
}

// --- report rows ------------------------------------------------------------------------

const TPropertyTable& TCommonUsageBytes::ClassProperties() {
    using U = TCommonUsageBytes;
    static const TPropertyTable table =
        DefineProperties<U>("TCommonUsageBytes", TRemotable::ClassProperties())
            .UInt64("RecvBytes", &U::recv_bytes_)
            .UInt64("SendBytes", &U::send_bytes_);
    return table;
}

const TPropertyTable& TCommonStreamUsageBytes::ClassProperties() {
    using U = TCommonStreamUsageBytes;
    static const TPropertyTable table =
        DefineProperties<U>("TCommonStreamUsageBytes", TCommonUsageBytes::ClassProperties())
            .Cardinal("StreamID", &U::stream_id_);
    return table;
}

const TPropertyTable& TCommonUsageGroupedItem::ClassProperties() {
    using U = TCommonUsageGroupedItem;
    static const TPropertyTable table =
        DefineProperties<U>("TCommonUsageGroupedItem", TCommonUsageBytes::ClassProperties())
            .Date("Day", &U::day_);
    return table;
}

const TPropertyTable& TCommonUsageUngroupedItem::ClassProperties() {
    using U = TCommonUsageUngroupedItem;
    static const TPropertyTable table =
        DefineProperties<U>("TCommonUsageUngroupedItem", TCommonStreamUsageBytes::ClassProperties())
            .Date("Day", &U::day_);
    return table;
}

}  // namespace qb
