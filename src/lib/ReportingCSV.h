#pragma once

// Comma-separated report writer (RFC 4180 quoting, UTF-8). Groups become a
// line with their caption; headings are always quoted.

#include <ostream>

#include "lib/ReportingBase.h"

namespace qb {

class TCSVReportWriter : public IReportWriter {
public:
    // The delimiter is "," unless the decimal mark is "," (then ";").
    // guard_formulas: a text cell starting with = + - or @ gets a leading "'"
    // so that a spreadsheet does not take it for a formula (for reports of
    // displayed texts, where rule names come from users).
    TCSVReportWriter(std::ostream& out, char delimiter, bool guard_formulas);

    static char DelimiterFor(char decimal_separator) {
        return decimal_separator == ',' ? ';' : ',';
    }
    // Quoted (inner quotes doubled) when it holds a space, a quote, the
    // delimiter, CR or LF.
    static std::string Field(std::string_view text, char delimiter);

    void WriteHeader() override {}
    void WriteFooter() override { out_.flush(); }
    void NewGroup(std::string_view caption) override;
    void EndGroup() override {}
    void AddHeadings(const std::vector<std::string>& headings) override;
    void NewRow() override { values_ = 0; }
    void AddValue(std::string_view text) override;
    void AddValue(int64_t value) override;
    void AddValue(uint64_t value) override;
    void EndRow() override { out_ << "\r\n"; }
    void NewTotal() override { values_ = 0; }
    void EndTotal() override { out_ << "\r\n"; }
    using IReportWriter::AddValue;

private:
    void Put(const std::string& field);

    std::ostream& out_;
    char delimiter_;
    bool guard_formulas_;
    size_t headings_ = 0;
    size_t values_ = 0;
    bool written_ = false;
};

}  // namespace qb
