/*
 * Gives the ID and name items, the ID list, the in/out pair and the volume threshold their
 * property tables, and implements the ID list and the two text forms. Each table is built once in
 * a function-local static and chained onto its base table. TIdentifierList keeps a sorted_ flag
 * that every change clears and that IndexOf restores by sorting in place before a binary search.
 * TRemotableIdentifierList and TIOValuePair publish only AsString, whose setter parses the text
 * back into the values.
 */
#include "common/Types.h"

namespace qb {

const TPropertyTable& TIdentifiedItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TIdentifiedItem>("TIdentifiedItem", TRemotable::ClassProperties())
            .Cardinal("ID", &TIdentifiedItem::ID, &TIdentifiedItem::SetID);
    return table;
}

const TPropertyTable& TManagedItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TManagedItem>("TManagedItem", TIdentifiedItem::ClassProperties())
            .String("Name", &TManagedItem::Name, &TManagedItem::SetName);
    return table;
}

void ThrowObjectNotFound() { throw ESoftException("Object for this action was not found"); }

std::string ListItemElementName(const std::string& name) {
    // Drops the last character, so "quotas" gives "quota"; an empty name is returned as is.
    return name.empty() ? name : name.substr(0, name.size() - 1);
}

// --- TIdentifierList ----------------------------------------------------------

uint32_t TIdentifierList::Items(int index) const {
    // Both bounds are checked so a negative index never reaches the size_t cast; SetItem and
    // Delete reuse this check.
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", index));
    }
    return ids_[static_cast<size_t>(index)];
}

void TIdentifierList::Add(uint32_t id) {
    ids_.push_back(id);
    // Any change may break the ascending order, so the next IndexOf sorts again.
    sorted_ = false;
}

void TIdentifierList::SetItem(int index, uint32_t id) {
    Items(index);  // range check
    ids_[static_cast<size_t>(index)] = id;
    sorted_ = false;
}

void TIdentifierList::Delete(int index) {
    Items(index);  // range check
    ids_.erase(ids_.begin() + index);
    sorted_ = false;
}

void TIdentifierList::Clear() {
    ids_.clear();
    sorted_ = false;
}

int TIdentifierList::IndexOf(uint32_t id) const {
    if (!sorted_) {
        // Sorting reorders ids_ for every caller: {7,3,12} becomes {3,7,12}, and from then on
        // Items and iteration see that order.
        std::sort(ids_.begin(), ids_.end());
        sorted_ = true;
    }
    // lower_bound finds the first ID not below id. With {3,7,12}, IndexOf(7) gives 1, while
    // IndexOf(5) stops at 7, which differs, so it gives -1. Duplicates give their first position.
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return -1;
    return static_cast<int>(it - ids_.begin());
}

// --- TRemotableIdentifierList -------------------------------------------------

const TPropertyTable& TRemotableIdentifierList::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TRemotableIdentifierList>("TRemotableIdentifierList",
                                                   TRemotable::ClassProperties())
            .String("AsString", &TRemotableIdentifierList::AsString,
                    [](TRemotableIdentifierList& list, const std::string& text) {
                        list.SetAsString(text);
                    });
    return table;
}

std::string TRemotableIdentifierList::AsString() const {
    std::string text;
    // Follows the current storage order, which is ascending if IndexOf ran since the last change.
    for (uint32_t id : ids_) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

void TRemotableIdentifierList::SetAsString(std::string_view text) {
    // Cleared first, so a parse error part-way leaves the items before the bad one in the list.
    ids_.Clear();
    if (text.empty()) return;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // For "3,7,12" the items are "3", "7" and "12"; the last runs to the end because no comma
        // follows it.
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        ids_.Add(StrToUInt32(item));  // trims, raises EConvertError for a non-number
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// --- TIOValuePair -------------------------------------------------------------

const TPropertyTable& TIOValuePair::ClassProperties() {
    // AsString is virtual: a derived pair's own text form is used on the wire.
    static const TPropertyTable table =
        DefineProperties<TIOValuePair>("TIOValuePair", TRemotable::ClassProperties())
            .String("AsString", &TIOValuePair::AsString,
                    [](TIOValuePair& pair, const std::string& text) { pair.SetAsString(text); });
    return table;
}

std::string TIOValuePair::AsString() const {
    // 5 and 5 give "5", while 5 and 10 give "5:10", both forms SetAsString reads.
    if (in_ == out_) return std::to_string(in_);
    return std::to_string(in_) + ":" + std::to_string(out_);
}

void TIOValuePair::SetAsString(std::string_view text) {
    // Only the first colon splits: "5:10" gives In 5 and Out 10.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        const int32_t value = StrToInt(text);
        in_ = value;
        out_ = value;
    } else {
        in_ = StrToInt(text.substr(0, colon));
        out_ = StrToInt(text.substr(colon + 1));
    }
    // Checked after both values are stored, so "0:3" leaves In 0 and Out 3 before raising.
    if (in_ < 1 || out_ < 1) throw ESoftException("Value(s) must be greater than zero");
}

void TIOValuePair::Assign(const TRemotable& source) {
    if (&source == this) return;
    CheckCompatible(source);
    // The static_cast relies on CheckCompatible having accepted source just before.
    const auto& pair = static_cast<const TIOValuePair&>(source);
    in_ = pair.in_;
    out_ = pair.out_;
}

void TIOValuePair::DiffUpdate(const TRemotable& reference, TRemotable& target) const {
    if (&reference == &target) return;
    CheckCompatible(reference);
    CheckCompatible(target);
    const auto& ref = static_cast<const TIOValuePair&>(reference);
    // Writes reference's values into target only when they differ from this pair's. For example,
    // this 5:5 with reference 5:10 sets target to 5:10, while equal pairs leave target untouched.
    if (in_ != ref.in_ || out_ != ref.out_) {
        static_cast<TIOValuePair&>(target).SetValues(ref.in_, ref.out_);
    }
}

const TPropertyTable& TVolumeThreshold::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TVolumeThreshold>("TVolumeThreshold", TIOValuePair::ClassProperties());
    return table;
}

}  // namespace qb
