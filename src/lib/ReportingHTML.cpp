/*
 * Works in two layers. THTMLWriter writes tags and keeps a stack of open tag names; the stack sets
 * the indentation and lets CloseTag and the destructor close tags in reverse order.
 * THTMLReportWriter maps the report calls onto it: a table for each group and a tr for each row or
 * total, closed by EndGroup, EndRow or EndTotal.
 */
#include "lib/ReportingHTML.h"

namespace qb {

THTMLWriter::THTMLWriter(std::ostream& out) : out_(out) { out_ << "<!DOCTYPE html>\n"; }

THTMLWriter::~THTMLWriter() {
    while (!tags_.empty()) CloseTag();
    out_.flush();
}

std::string THTMLWriter::Escape(std::string_view text) {
    // An empty cell still gets content this way, rather than being written with nothing between
    // its tags.
    if (text.empty()) return "&nbsp;";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void THTMLWriter::Indent(size_t depth) { out_ << std::string(depth, ' '); }

void THTMLWriter::AddClosedTag(std::string_view tag, std::string_view attributes) {
    Indent(tags_.size());
    out_ << '<' << tag;
    if (!attributes.empty()) out_ << ' ' << attributes;
    out_ << ">\n";
}

void THTMLWriter::OpenTag(std::string_view tag, std::string_view attributes) {
    AddClosedTag(tag, attributes);
    tags_.emplace_back(tag);
}

void THTMLWriter::CloseTag() {
    if (tags_.empty()) return;
    // The closing tag is indented one level less than the current stack size, which lines it up
    // with its opening tag.
    Indent(tags_.size() - 1);
    out_ << "</" << tags_.back() << ">\n";
    tags_.pop_back();
}

void THTMLWriter::AddText(std::string_view tag, std::string_view text,
                          std::string_view attributes) {
    OpenTag(tag, attributes);
    Indent(tags_.size());
    out_ << Escape(text) << '\n';
    CloseTag();
}

void THTMLWriter::AddHead(std::string_view title, std::string_view style) {
    OpenTag("head");
    AddClosedTag("meta", "charset=\"UTF-8\"");
    AddText("title", title);
    AddText("style", style, "type=\"text/css\"");
    CloseTag();
}

THTMLReportWriter::THTMLReportWriter(std::ostream& out, std::string title)
    : html_(out), title_(std::move(title)) {}

void THTMLReportWriter::WriteHeader() {
    html_.OpenTag("html");
    html_.AddHead(title_,
                  "th { background-color: gold; }\r\n"
                  "td { background-color: lightyellow; padding: 10px; }\r\n"
                  ".sum {font-weight: bold; }\r\n"
                  "table { border-spacing: 2px; }");
    html_.OpenTag("body");
}

void THTMLReportWriter::NewGroup(std::string_view caption) {
    // A group opened inside another is wrapped in a row with one cell spanning columns_, the count
    // AddHeadings has added up so far; for example, colspan=3 after a headings row of three.
    if (depth_ > 0) {
        html_.OpenTag("tr");
        html_.OpenTag("td", "colspan=" + std::to_string(columns_));
    }
    html_.OpenTag("table");
    if (!caption.empty()) html_.AddText("caption", caption);
    ++depth_;
}

void THTMLReportWriter::EndGroup() {
    html_.CloseTag();  // table
    // depth_ is still the level being closed here, so only nested groups (depth_ above 1) close
    // the td and tr that NewGroup opened for them.
    if (depth_ > 1) {
        html_.CloseTag();  // td
        html_.CloseTag();  // tr
    }
    --depth_;
}

void THTMLReportWriter::AddHeadings(const std::vector<std::string>& headings) {
    html_.OpenTag("tr");
    for (const std::string& heading : headings) html_.AddText("th", heading);
    html_.CloseTag();
    // Added rather than assigned: every headings row written so far counts towards the colspan of
    // later nested groups.
    columns_ += static_cast<int>(headings.size());
}

void THTMLReportWriter::NewRow() {
    html_.OpenTag("tr");
    ++rows_;
}

}  // namespace qb
