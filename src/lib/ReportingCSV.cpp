/*
 * Writes reports as CRLF-ended CSV lines: AddHeadings fixes how many values a row takes, Put
 * places the delimiters between values and throws on extras, and NewRow or NewTotal reset the
 * count that Put checks.
 */
#include "lib/ReportingCSV.h"

#include <cassert>
#include <stdexcept>

namespace qb {

TCSVReportWriter::TCSVReportWriter(std::ostream& out, char delimiter, bool guard_formulas)
    : out_(out), delimiter_(delimiter), guard_formulas_(guard_formulas) {}

std::string TCSVReportWriter::Field(std::string_view text, char delimiter) {
    // For example, `a "b"` holds a space and quotes, so it becomes `"a ""b"""`, while `abc` is
    // returned unchanged.
    if (text.find_first_of(std::string{' ', '"', '\r', '\n', delimiter}) ==
        std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void TCSVReportWriter::NewGroup(std::string_view caption) {
    // Skipped while nothing has been written, so a report does not open with an empty line.
    if (caption.empty() && !written_) return;
    out_ << Field(caption, delimiter_) << "\r\n";
    written_ = true;
}

void TCSVReportWriter::AddHeadings(const std::vector<std::string>& headings) {
    for (size_t i = 0; i < headings.size(); ++i) {
        if (i > 0) out_ << delimiter_;
        out_ << '"';
        for (char c : headings[i]) {
            if (c == '"') out_ << '"';
            out_ << c;
        }
        out_ << '"';
    }
    out_ << "\r\n";
    headings_ = headings.size();
    written_ = true;
}

void TCSVReportWriter::Put(const std::string& field) {
    if (values_ >= headings_) throw std::logic_error("CSV report: more values than headings");
    out_ << field;
    ++values_;
    // With three headings and two values the line reads "a,b," before EndRow; with no headings,
    // any value throws.
    if (values_ < headings_) out_ << delimiter_;
    written_ = true;
}

void TCSVReportWriter::AddValue(std::string_view text) {
    std::string value(text);
    // Numbers do not pass through this guard, so -5 stays -5; a text cell "=1" becomes "'=1".
    if (guard_formulas_ && !value.empty() &&
        (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@')) {
        value.insert(value.begin(), '\'');
    }
    Put(Field(value, delimiter_));
}

void TCSVReportWriter::AddValue(int64_t value) { Put(std::to_string(value)); }

void TCSVReportWriter::AddValue(uint64_t value) { Put(std::to_string(value)); }

}  // namespace qb
