#pragma once

// HTML report writer: a page whose groups are tables (a nested group is a
// table inside a cell spanning the enclosing table's columns), and the tag
// writer under it. UTF-8.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ReportingBase.h"

namespace qb {

// Writes one tag or one text per line, indented by one space per open tag.
class THTMLWriter {
public:
    // Writes "<!DOCTYPE html>".
    explicit THTMLWriter(std::ostream& out);
    // Closes every tag still open.
    ~THTMLWriter();
    THTMLWriter(const THTMLWriter&) = delete;
    THTMLWriter& operator=(const THTMLWriter&) = delete;

    // &quot; &amp; &lt; &gt;; an empty text becomes &nbsp;.
    static std::string Escape(std::string_view text);

    void OpenTag(std::string_view tag, std::string_view attributes = {});
    void AddClosedTag(std::string_view tag, std::string_view attributes = {});
    void CloseTag();
    void AddText(std::string_view tag, std::string_view text, std::string_view attributes = {});
    void AddHead(std::string_view title, std::string_view style);
    size_t Depth() const { return tags_.size(); }

private:
    void Indent(size_t depth);

    std::ostream& out_;
    std::vector<std::string> tags_;
};

class THTMLReportWriter : public IReportWriter {
public:
    THTMLReportWriter(std::ostream& out, std::string title);

    void WriteHeader() override;
    void WriteFooter() override {}
    void NewGroup(std::string_view caption) override;
    void EndGroup() override;
    void AddHeadings(const std::vector<std::string>& headings) override;
    void NewRow() override;
    void AddValue(std::string_view text) override { html_.AddText("td", text); }
    void AddValue(int64_t value) override { html_.AddText("td", std::to_string(value)); }
    void AddValue(uint64_t value) override { html_.AddText("td", std::to_string(value)); }
    void EndRow() override { html_.CloseTag(); }
    void NewTotal() override { html_.OpenTag("tr", "class=\"sum\""); }
    void EndTotal() override { html_.CloseTag(); }
    using IReportWriter::AddValue;

private:
    THTMLWriter html_;
    std::string title_;
    int rows_ = 0;
    int columns_ = 0;
    int depth_ = 0;
};

}  // namespace qb
