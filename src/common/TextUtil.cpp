/*
 * Implements the shared text helpers. Recipient texts are split at commas outside double quotes,
 * and each item passes only as a bare address or as a display name ending in "<address>".
 * TDelimiter's Join and Split round-trip strict comma texts, doubling quotes inside quoted items.
 * Domain names are stored with their labels reversed, so a suffix test becomes a prefix
 * comparison. Trim treats every byte up to and including space as blank and is used by splitting,
 * joining and address extraction alike.
 */
#include "common/TextUtil.h"

#include <algorithm>
#include <array>

#include "common/Error.h"
#include "common/Version.h"

namespace qb {

namespace {

// Only TDelimiter uses these constants; the recipient functions compare literal characters.
constexpr char kDelimiter = ',';
constexpr char kQuote = '"';

// The cast keeps bytes 0x80 and above positive, so UTF-8 bytes are never taken as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Strips control characters and spaces at both ends.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Returns false when the suffix is longer than s; an empty suffix matches any string.
bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view text) {
    std::vector<std::string> items;
    std::string current;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            if (std::string_view item = Trim(current); !item.empty()) items.emplace_back(item);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last item has no comma after it, so it is added after the loop.
    if (std::string_view item = Trim(current); !item.empty()) items.emplace_back(item);
    return items;
}

std::string MailboxAddress(std::string_view item) {
    const size_t open = item.rfind('<');
    if (open != std::string_view::npos) {
        const size_t close = item.find('>', open);
        if (close != std::string_view::npos) {
            return std::string(Trim(item.substr(open + 1, close - open - 1)));
        }
    }
    return std::string(Trim(item));
}

bool IsEnvelopeAddress(std::string_view address) {
    if (address.empty()) return false;
    bool quoted = false;
    for (size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
        if (c == '\\' && quoted) {
            // An escaped character inside the quotes, never a control one.
            if (++i == address.size()) return false;
            const auto next = static_cast<unsigned char>(address[i]);
            if (next < 0x20 || next == 0x7F || next == '<' || next == '>') return false;
            // Skipping the escaped character keeps an escaped quote from toggling the quote state.
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            return false;
        }
    }
    return !quoted;
}

// Items are checked in order and the first invalid one throws, so later items are never examined.
void CheckRecipients(std::string_view text, const char* what) {
    for (const std::string& item : SplitRecipients(text)) {
        bool valid = false;
        const size_t open = item.rfind('<');
        if (open == std::string::npos) {
            valid = IsEnvelopeAddress(item);
        } else {
            // "Name <address>": the address closes the item.
            const size_t close = item.find('>', open);
            valid =
                close == item.size() - 1 &&
                IsEnvelopeAddress(item.substr(open + 1, close - open - 1)) &&
                std::none_of(item.begin(), item.begin() + static_cast<ptrdiff_t>(open), [](char c) {
                    const auto u = static_cast<unsigned char>(c);
                    return u < 0x20 || u == 0x7F || c == '<' || c == '>';
                });
        }
        if (!valid) {
            throw ESoftException(
                Format("The %s \"%s\" is not a valid e-mail address", what, item.c_str()));
        }
    }
}

// Items are joined with no added spaces, and only items holding a comma or a quote get quoted:
// {"a", "b,c", "say \"hi\""} gives a,"b,c","say ""hi""". Blanks at the ends of each item are lost.
std::string TDelimiter::Join(const std::vector<std::string>& items) {
    // A single empty item is written as "" so that it survives Split.
    if (items.size() == 1 && Trim(items.front()).empty()) return std::string(2, kQuote);
    std::string out;
    bool first = true;
    for (const auto& raw : items) {
        // first suppresses the delimiter before the first item only.
        if (!first) out += kDelimiter;
        first = false;
        const std::string_view item = Trim(raw);
        if (item.find_first_of(",\"") == std::string_view::npos) {
            out += item;
            continue;
        }
        out += kQuote;
        for (char c : item) {
            if (c == kQuote) out += kQuote;
            out += c;
        }
        out += kQuote;
    }
    return out;
}

// For each item, leading blanks are skipped, an optional quoted part is read with "" unescaped,
// and any text up to the next comma is appended before trimming. `a,"b,c",` gives "a", "b,c", "".
// Empty text gives no items, which is why Join writes a lone empty item as "".
std::vector<std::string> TDelimiter::Split(std::string_view text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        std::string item;
        if (pos < text.size() && text[pos] == kQuote) {
            // Quoted: up to the closing quote, "" standing for one quote; an
            // unterminated quote runs to the end of the text.
            ++pos;
            while (pos < text.size()) {
                if (text[pos] == kQuote) {
                    if (pos + 1 < text.size() && text[pos + 1] == kQuote) {
                        item += kQuote;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                item += text[pos++];
            }
        }
        // Unquoted text (or anything after a closing quote) up to the delimiter.
        const size_t end = std::min(text.find(kDelimiter, pos), text.size());
        item.append(text.substr(pos, end - pos));
        // Trimming after unquoting also strips blanks that were inside the quotes.
        items.emplace_back(Trim(item));
        if (end == text.size()) break;
        pos = end + 1;
    }
    return items;
}

// Commas inside quoted items get a space too.
std::string TDelimiter::ToDisplay(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == kDelimiter) out += ' ';
    }
    return out;
}

// The "es" endings are tested first ("bus" -> "buses"). A "y" after a lower-case consonant becomes
// "ies", while "day" only gains "s".
std::string Pluralize(std::string_view word) {
    static constexpr std::array<std::string_view, 5> kEs{"s", "x", "z", "ch", "sh"};
    for (auto ending : kEs) {
        if (EndsWith(word, ending)) return std::string(word) + "es";
    }
    if (word.size() >= 2 && word.back() == 'y' &&
        std::string_view("bcdfghjklmnpqrstvwxz").find(word[word.size() - 2]) !=
            std::string_view::npos) {
        return std::string(word.substr(0, word.size() - 1)) + "ies";
    }
    return std::string(word) + "s";
}

// Zero and negative counts take the plural, e.g. -1 gives "-1 days".
std::string CountText(std::string_view word, int64_t n) {
    std::string out = std::to_string(n);
    out += ' ';
    out += n == 1 ? std::string(word) : Pluralize(word);
    return out;
}

// Every "." ends a label, so "a..b" gives three labels and a trailing dot gives an empty one.
// Earlier labels are discarded on each call.
void TDomainName::SetText(std::string_view text) {
    labels_.clear();
    if (text.empty()) return;
    size_t pos = 0;
    for (;;) {
        const size_t dot = text.find('.', pos);
        // When no dot remains, npos as the length takes the rest of the text.
        labels_.emplace_back(text.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    std::reverse(labels_.begin(), labels_.end());
}

// Walks the labels backwards to restore written order, so SetText("x.y") then Text() gives "x.y".
std::string TDomainName::Text() const {
    std::string out;
    for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
        if (it != labels_.rbegin()) out += '.';
        out += *it;
    }
    return out;
}

// a.b.c is held as c,b,a and suffix b.c as c,b, so comparing suffix's two labels against the first
// two here decides the test.
bool TDomainName::IsWithin(const TDomainName& suffix) const {
    if (suffix.labels_.empty() || labels_.size() < suffix.labels_.size()) return false;
    return std::equal(suffix.labels_.begin(), suffix.labels_.end(), labels_.begin());
}

// Major 1, minor 4, patch 2 and build 17 give "1.4.2 build 17"; with build 0 the result is
// "1.4.2".
std::string GetFileVersionText() {
    std::string text = Format("%d.%d.%d", QB_VERSION_MAJOR, QB_VERSION_MINOR, QB_VERSION_PATCH);
    if (QB_VERSION_BUILD != 0) text = Format("%s build %d", text.c_str(), QB_VERSION_BUILD);
    return text;
}

}  // namespace qb
