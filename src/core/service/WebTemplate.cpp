/*
 * Turns a filled TWebTemplate into a response body, either as the ordered JSON document dumped as
 * text or as a Mustache rendering of the template text. For HTML, ToMustache rebuilds the document
 * as the renderer's context and escapes every string on the way. The renderer's own escape is then
 * set to the identity, so each value is escaped exactly once whatever tag the template uses.
 */
#include "core/service/WebTemplate.h"

#include <kainjow/mustache.hpp>

#include "common/Error.h"

namespace qb {

namespace {

using TMustacheData = kainjow::mustache::data;

// The document as the renderer's context; strings arrive escaped.
TMustacheData ToMustache(const TWebTemplate::TDocument& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            TMustacheData object(TMustacheData::type::object);
            for (const auto& [key, member] : value.items()) object.set(key, ToMustache(member));
            return object;
        }
        case nlohmann::json::value_t::array: {
            TMustacheData list(TMustacheData::type::list);
            for (const auto& member : value) list.push_back(ToMustache(member));
            return list;
        }
        case nlohmann::json::value_t::string:
            return TMustacheData(kainjow::mustache::html_escape(value.get<std::string>()));
        case nlohmann::json::value_t::boolean:
            return TMustacheData(value.get<bool>());
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            // Null becomes false, so a {{#x}} section over a missing value is skipped rather than
            // rendered.
            return TMustacheData(false);
        default:
            // Numbers: their JSON text needs no escaping.
            return TMustacheData(value.dump());
    }
}

}  // namespace

std::string TWebTemplate::JsonText(const TDocument& document) {
    // Indent -1 gives one compact line, and ensure_ascii false keeps UTF-8 text as it is. The
    // replace handler turns invalid bytes into U+FFFD instead of throwing.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TWebTemplate::RenderHtml(const std::string& text, const TDocument& document) {
    kainjow::mustache::mustache page(text);
    // The template is parsed before any rendering, so a broken text fails here with the parser's
    // message.
    if (!page.is_valid()) {
        throw ESoftException("The page template cannot be read: " + page.error_message());
    }
    // The values are escaped already; escaping again would show "&amp;lt;".
    page.set_custom_escape([](const std::string& s) { return s; });
    return page.render(ToMustache(document));
}

void TWebTemplate::Render(bool json, TCoreHttpResponse& response) const {
    if (json) {
        response.content_type = "application/json; charset=utf-8";
        response.body = JsonText(data_);
    } else {
        response.content_type = "text/html; charset=utf-8";
        response.body = RenderHtml(text_, data_);
    }
}

}  // namespace qb
