#pragma once

// Small text helpers shared by both programs: comma texts, unit plurals,
// domain names and the program's version text.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Strict comma texts: items separated by "," with no added spaces; an item
// holding "," or a double quote is enclosed in double quotes with inner quotes
// doubled.
class TDelimiter {
public:
    TDelimiter() = delete;

    // Trims every item (characters up to and including space) and joins them.
    static std::string Join(const std::vector<std::string>& items);

    // Decimal texts of the values, joined as Join does.
    template <class Range>
    requires std::integral<typename Range::value_type>
    static std::string JoinIntegers(const Range& values) {
        std::vector<std::string> items;
        items.reserve(values.size());
        for (auto value : values) items.push_back(std::to_string(value));
        return Join(items);
    }

    // The reverse of Join: each item is unquoted and trimmed. Empty text gives
    // no items; a trailing "," gives a trailing empty item.
    static std::vector<std::string> Split(std::string_view text);

    // Every "," becomes ", " (for display only).
    static std::string ToDisplay(std::string_view text);
};

// Mail recipients and addresses, as they are stored and as they go into an
// SMTP envelope ("MAIL FROM:<address>", "RCPT TO:<address>").
//
// The items of a recipients text: split at commas outside double quotes,
// each trimmed; empty items are left out.
std::vector<std::string> SplitRecipients(std::string_view text);
// The address of one recipient item: what lies between "<" and ">", else the
// whole item.
std::string MailboxAddress(std::string_view item);
// A bare address fit for the envelope: not empty, no control character, no
// "<" or ">", and no blank outside a quoted local part ("\"Jane Doe\"@x.org").
// Anything else could end the envelope's brackets and add parameters.
bool IsEnvelopeAddress(std::string_view address);
// Raises ESoftException "The <what> \"<item>\" is not a valid e-mail address"
// for the first item of the recipients text that is neither a bare address
// nor a display name followed by "<address>" with nothing after it.
void CheckRecipients(std::string_view text, const char* what);

// English plural of a unit word ("day" -> "days", "box" -> "boxes",
// "entry" -> "entries"); endings compare case-sensitively.
std::string Pluralize(std::string_view word);

// "1 day", "2 days", "0 hours": every count except 1 takes the plural.
std::string CountText(std::string_view word, int64_t n);

// The labels of a domain name, top-level label first ("www.example.com" is held
// as com, example, www). Comparisons are exact and case-sensitive.
class TDomainName {
public:
    TDomainName() = default;
    explicit TDomainName(std::string_view text) { SetText(text); }

    // Splits at "." and reverses; empty text gives no labels.
    void SetText(std::string_view text);
    // The labels joined with "." in written order (top-level label last).
    std::string Text() const;

    // Labels, top-level first.
    const std::vector<std::string>& Labels() const { return labels_; }
    int Count() const { return static_cast<int>(labels_.size()); }

    // True when suffix has at least one label, this name has at least as many,
    // and this name's first labels (top-level first) equal suffix's labels:
    // a.b.c is within b.c and within c; b.c is not within a.b.c.
    bool IsWithin(const TDomainName& suffix) const;

    bool operator==(const TDomainName&) const = default;

private:
    std::vector<std::string> labels_;
};

// "major.minor.patch" of this build, plus " build N" when the build number is
// not 0.
std::string GetFileVersionText();

}  // namespace qb
