#pragma once

// The records in which usage travels between the core and the console: a
// rule's stream (one tracked address with its totals and live samples), the
// live-usage item and the rows of the usage reports. The core derives its
// working stream from TCommonRuleStreamItem; the console shows these records.
//
// The property tables are the wire contract; their order is fixed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Types.h"
#include "lib/IPUtil.h"

namespace qb {

// 30 one-second samples of bytes moved, index 0 the oldest, index 29 the
// newest. Published only as AsString.
class TCommonRealTimeSamples : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    static constexpr int kCount = 30;

    int64_t Sample(int index) const { return samples_.at(static_cast<size_t>(index)); }
    void SetSample(int index, int64_t value) { samples_.at(static_cast<size_t>(index)) = value; }
    std::array<int64_t, kCount>& Samples() { return samples_; }
    const std::array<int64_t, kCount>& Samples() const { return samples_; }

    // Sets every sample to 0; derived samples reset their own state too.
    virtual void Clear() { samples_.fill(0); }

    // The sum of the 30 samples divided by 30, in unsigned 64-bit arithmetic.
    uint64_t Average() const;

    // The samples from index 0 to 29 joined by ",", leaving out the leading
    // zeros (from the first non-zero sample on, zeros are written); all zero
    // gives "".
    std::string AsString() const;
    // Zeroes every sample, then places the ","-items right-aligned: the last
    // item becomes sample 29, the one before it 28, and so on; only the last 30
    // items count. A non-number raises EConvertError.
    void SetAsString(std::string_view text);

private:
    std::array<int64_t, kCount> samples_{};
};

// Ordinals are on the wire and in STREAM.ADDR_TYPE.
enum class TCommonRuleStreamAddrType : uint8_t { atIPAddr, atHWAddr };

// One tracked address of a rule. ID is STREAM.ID. Published after ID, in this
// order: AddrType, AddrData, RecvBytes, SendBytes, RateValue, SinceDate,
// LastActive, RecvSamples, SendSamples, QuotaUsage, HostName.
class TCommonRuleStreamItem : public TIdentifiedItem, public IHashable {
    QB_REMOTABLE_PROPERTIES()

public:
    // An IP stream of 0.0.0.0, SinceDate today, Unlimited.
    TCommonRuleStreamItem();
    explicit TCommonRuleStreamItem(const TIPAddr& addr);
    explicit TCommonRuleStreamItem(const THWAddr& addr);

    TCommonRuleStreamAddrType AddrType() const { return addr_type_; }
    // Set the type before AddrData: the text is parsed for the current type.
    void SetAddrType(TCommonRuleStreamAddrType value) { addr_type_ = value; }
    const TIPAddr& IPAddr() const { return ip_addr_; }
    void SetIPAddr(const TIPAddr& value);
    const THWAddr& HWAddr() const { return hw_addr_; }
    void SetHWAddr(const THWAddr& value);

    // The address as text: TIPAddr text, or 12 hex digits.
    std::string AddrData() const;
    // Parses into the address of the current type; text that does not parse
    // gives the zero address.
    void SetAddrData(std::string_view text);

    uint64_t RecvBytes() const { return recv_bytes_; }
    void SetRecvBytes(uint64_t value) { recv_bytes_ = value; }
    uint64_t SendBytes() const { return send_bytes_; }
    void SetSendBytes(uint64_t value) { send_bytes_ = value; }
    // The rate applied to this stream now.
    const TRuleRateValue& RateValue() const { return rate_value_; }
    TRuleRateValue& RateValue() { return rate_value_; }
    TDateTime SinceDate() const { return since_date_; }
    void SetSinceDate(TDateTime value) { since_date_ = value; }
    TDateTime LastActive() const { return last_active_; }
    void SetLastActive(TDateTime value) { last_active_ = value; }
    TCommonRealTimeSamples& RecvSamples() { return *recv_samples_; }
    const TCommonRealTimeSamples& RecvSamples() const { return *recv_samples_; }
    TCommonRealTimeSamples& SendSamples() { return *send_samples_; }
    const TCommonRealTimeSamples& SendSamples() const { return *send_samples_; }
    uint32_t QuotaUsage() const { return quota_usage_; }
    void SetQuotaUsage(uint32_t value) { quota_usage_ = value; }
    const std::string& HostName() const { return host_name_; }
    void SetHostName(std::string value) { host_name_ = std::move(value); }

    // HashBytes of the 20-byte TIPAddr or of the 6-byte THWAddr.
    uint32_t Hash() const override;
    // "---" for the all-zero IP address, else AddrData.
    std::string ToString() const;

    // Clears both sample sets, zeroes both totals, SinceDate = today.
    virtual void Reset();

protected:
    // For derived streams that bring their own sample class.
    TCommonRuleStreamItem(std::unique_ptr<TCommonRealTimeSamples> recv,
                          std::unique_ptr<TCommonRealTimeSamples> send);

private:
    TCommonRuleStreamAddrType addr_type_ = TCommonRuleStreamAddrType::atIPAddr;
    TIPAddr ip_addr_;
    THWAddr hw_addr_;
    uint64_t recv_bytes_ = 0;
    uint64_t send_bytes_ = 0;
    TRuleRateValue rate_value_;
    TDateTime since_date_ = 0;
    TDateTime last_active_ = 0;
    std::unique_ptr<TCommonRealTimeSamples> recv_samples_;
    std::unique_ptr<TCommonRealTimeSamples> send_samples_;
    uint32_t quota_usage_ = 0;
    std::string host_name_;
};

// One busy stream in the live-usage reply. Published after ID: ConnCount,
// RecvSamples, SendSamples.
class TCommonLiveUsageItem : public TIdentifiedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t ConnCount() const { return conn_count_; }
    void SetConnCount(uint32_t value) { conn_count_ = value; }
    TCommonRealTimeSamples& RecvSamples() { return recv_samples_; }
    const TCommonRealTimeSamples& RecvSamples() const { return recv_samples_; }
    TCommonRealTimeSamples& SendSamples() { return send_samples_; }
    const TCommonRealTimeSamples& SendSamples() const { return send_samples_; }

private:
    uint32_t conn_count_ = 0;
    TCommonRealTimeSamples recv_samples_;
    TCommonRealTimeSamples send_samples_;
};

// --- report rows ----------------------------------------------------------------

// Published: RecvBytes, SendBytes.
class TCommonUsageBytes : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    uint64_t RecvBytes() const { return recv_bytes_; }
    void SetRecvBytes(uint64_t value) { recv_bytes_ = value; }
    uint64_t SendBytes() const { return send_bytes_; }
    void SetSendBytes(uint64_t value) { send_bytes_ = value; }

private:
    uint64_t recv_bytes_ = 0;
    uint64_t send_bytes_ = 0;
};

// Adds StreamID.
class TCommonStreamUsageBytes : public TCommonUsageBytes {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t StreamID() const { return stream_id_; }
    void SetStreamID(uint32_t value) { stream_id_ = value; }

private:
    uint32_t stream_id_ = 0;
};

// Usage of one day over a set of streams. Adds Day.
class TCommonUsageGroupedItem : public TCommonUsageBytes {
    QB_REMOTABLE_PROPERTIES()

public:
    TDateTime Day() const { return day_; }
    void SetDay(TDateTime value) { day_ = value; }

private:
    TDateTime day_ = 0;
};

// Usage of one stream on one day. Adds Day.
class TCommonUsageUngroupedItem : public TCommonStreamUsageBytes {
    QB_REMOTABLE_PROPERTIES()

public:
    TDateTime Day() const { return day_; }
    void SetDay(TDateTime value) { day_ = value; }

private:
    TDateTime day_ = 0;
};

}  // namespace qb
