#pragma once

// The report writers' common interface: a report is a header, groups of
// rows under headings (groups may nest inside a row), and a footer. Writers
// write to a stream they do not own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class IReportWriter {
public:
    virtual ~IReportWriter() = default;

    virtual void WriteHeader() = 0;
    virtual void WriteFooter() = 0;
    virtual void NewGroup(std::string_view caption) = 0;
    virtual void EndGroup() = 0;
    virtual void AddHeadings(const std::vector<std::string>& headings) = 0;
    virtual void NewRow() = 0;
    // A text cell.
    virtual void AddValue(std::string_view text) = 0;
    // A number cell, written in decimal.
    virtual void AddValue(int64_t value) = 0;
    virtual void AddValue(uint64_t value) = 0;
    virtual void EndRow() = 0;
    virtual void NewTotal() = 0;
    virtual void EndTotal() = 0;

    void AddValue(int32_t value) { AddValue(static_cast<int64_t>(value)); }
    void AddValue(uint32_t value) { AddValue(static_cast<uint64_t>(value)); }
    void AddValue(const char* text) { AddValue(std::string_view(text)); }
};

}  // namespace qb
