#pragma once

// TWebTemplate: one user page being made. The page server fills the template
// text (the settings' header, usage part and footer) and the data document,
// then renders it either as HTML through the Mustache template or as the data
// document itself in JSON.
//
// Every value of the document is HTML-escaped before it reaches the template,
// whatever tag the template uses for it ({{x}}, {{{x}}} and {{&x}} all give the
// escaped text), so no rule name or address can add markup to a page. The JSON
// output carries the values as they are, escaped as JSON strings; bytes that
// are not UTF-8 become U+FFFD.

#include <nlohmann/json.hpp>
#include <string>

#include "core/service/HttpServer.h"

namespace qb {

class TWebTemplate {
public:
    // Keys keep the order they were added in.
    using TDocument = nlohmann::ordered_json;

    void SetText(std::string text) { text_ = std::move(text); }
    const std::string& Text() const { return text_; }
    TDocument& Data() { return data_; }
    const TDocument& Data() const { return data_; }

    // JSON: "application/json; charset=utf-8" and the document. Otherwise
    // "text/html; charset=utf-8" and the rendered template; a template the
    // renderer cannot read raises ESoftException with the renderer's message.
    void Render(bool json, TCoreHttpResponse& response) const;

    // The document's text as the JSON output sends it.
    static std::string JsonText(const TDocument& document);
    // The Mustache rendering of text with document as its context, every
    // string value HTML-escaped once.
    static std::string RenderHtml(const std::string& text, const TDocument& document);

private:
    std::string text_;
    TDocument data_ = TDocument::object();
};

}  // namespace qb
