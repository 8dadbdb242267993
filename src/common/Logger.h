/*
 * A log entry holding a message, a local TDateTime stamp and a severity, published as remotable
 * properties.
 */
#pragma once

// The event log entry exchanged between the core and the console.

#include <cstdint>
#include <string>

#include "common/DateTime.h"
#include "common/Types.h"

namespace qb {

// The numbers are not in order of gravity: isCritical is 3, above isInfo, so compare severities by
// name rather than by size.
enum class TLogItemSeverity : uint8_t { isError = 0, isWarning = 1, isInfo = 2, isCritical = 3 };

class TCommonLogItem : public TIdentifiedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    const std::string& Msg() const { return msg_; }
    void SetMsg(std::string msg) { msg_ = std::move(msg); }
    TDateTime TimeStamp() const { return time_stamp_; }
    void SetTimeStamp(TDateTime value) { time_stamp_ = value; }
    TLogItemSeverity Severity() const { return severity_; }
    void SetSeverity(TLogItemSeverity value) { severity_ = value; }

private:
    std::string msg_;
    TDateTime time_stamp_ = 0;
    TLogItemSeverity severity_ = TLogItemSeverity::isError;
};

}  // namespace qb
