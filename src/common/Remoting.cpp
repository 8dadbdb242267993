/*
 * Carries remotable objects across the wire. Each class's property table is built on first use,
 * chained to its base class's table, and lists the properties in a fixed order. SaveToXML,
 * LoadFromXML, Assign and DiffUpdate walk that list and dispatch on each entry's kind. Byte
 * properties travel as Base64 text, and string lists travel as the Base64 of their lines joined by
 * CR LF. Two objects are compatible when the other object's table chain contains this object's
 * table, and floats count as equal within a relative tolerance.
 */
#include "common/Remoting.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/Error.h"

namespace qb {

namespace {

// This is the standard Base64 alphabet; a character's index is its 6-bit value.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Encoded text breaks with CR LF after every 76 characters, the MIME line length.
constexpr size_t kBase64LineLength = 76;

constexpr std::array<int8_t, 256> MakeBase64Decoding() {
    std::array<int8_t, 256> table{};
    // Every byte outside the alphabet, including '=' and the line breaks, maps to -1 so the
    // decoder can tell it apart. The table is built at compile time.
    for (auto& value : table) value = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kBase64Decoding = MakeBase64Decoding();

[[noreturn]] void ThrowInvalidBase64() { throw EConvertError("Invalid Base64 text"); }

std::string EncodeBase64Raw(const uint8_t* data, size_t size) {
    std::string out;
    // Every 3 bytes, and a final 1 or 2, become 4 characters; for example, 5 bytes give 8. The
    // reserve adds two bytes per full line for the breaks.
    const size_t chars = (size + 2) / 3 * 4;
    out.reserve(chars + chars / kBase64LineLength * 2);
    size_t line = 0;
    auto put = [&](char c) {
        // A break is written before the 77th character rather than after the 76th, so the text
        // never ends with a line break.
        if (line == kBase64LineLength) {
            out += "\r\n";
            line = 0;
        }
        out += c;
        ++line;
    };
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form a 24-bit number that is read as four 6-bit indexes, highest first.
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        put(kBase64Alphabet[(n >> 18) & 63]);
        put(kBase64Alphabet[(n >> 12) & 63]);
        put(kBase64Alphabet[(n >> 6) & 63]);
        put(kBase64Alphabet[n & 63]);
    }
    // One leftover byte gives two characters and two '='. Two leftover bytes give three characters
    // and one '='. Zero bits fill the missing low bits.
    if (size - i == 1) {
        const uint32_t n = uint32_t{data[i]} << 16;
        put(kBase64Alphabet[(n >> 18) & 63]);
        put(kBase64Alphabet[(n >> 12) & 63]);
        put('=');
        put('=');
    } else if (size - i == 2) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        put(kBase64Alphabet[(n >> 18) & 63]);
        put(kBase64Alphabet[(n >> 12) & 63]);
        put(kBase64Alphabet[(n >> 6) & 63]);
        put('=');
    }
    return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
    return EncodeBase64Raw(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string EncodeBase64(const TBytes& data) { return EncodeBase64Raw(data.data(), data.size()); }

TBytes DecodeBase64(std::string_view text) {
    TBytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    int filled = 0;   // sextets in the current group
    int padding = 0;  // "=" seen; only more "=" and line breaks may follow
    for (const char c : text) {
        // CR and LF are skipped wherever they appear, so line-wrapped encoder output decodes.
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding completes a group of 2 or 3 sextets, never starts one.
            if (filled + padding < 2 || filled + padding >= 4) ThrowInvalidBase64();
            ++padding;
            continue;
        }
        const int8_t value = kBase64Decoding[static_cast<uint8_t>(c)];
        // A character outside the alphabet is refused, and so is any character after padding.
        // Whitespace other than CR and LF counts as outside the alphabet.
        if (value < 0 || padding > 0) ThrowInvalidBase64();
        group = (group << 6) | static_cast<uint32_t>(value);
        // Four sextets make three bytes, highest byte first.
        if (++filled == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    // A final group of 2 or 3 sextets (with or without its padding).
    if (filled == 1) ThrowInvalidBase64();
    // Padding must bring the group to exactly four. 'QQ=' is refused, while 'QQ' and 'QQ==' decode
    // to the same single byte.
    if (padding > 0 && filled + padding != 4) ThrowInvalidBase64();
    // Two sextets hold 12 bits, whose high 8 make one byte. Three sextets hold 18 bits, which give
    // two bytes and 2 spare bits.
    if (filled == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (filled == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        // Every line gets CR LF, the last one included. An empty list therefore gives empty text,
        // and SplitLines gives back any lines that contain no CR or LF of their own.
        text += "\r\n";
    }
    return text;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // CR, LF and a CR LF pair each end one line. For example, 'a\r\nb\nc' gives a, b and c. A
        // trailing break adds no empty line.
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

bool SameFloat(double a, double b) {
    constexpr double kResolution = 1e-12;
    // The tolerance is 1e-12 times the smaller magnitude, but never less than 1e-12. For example,
    // 1e6 and 1e6+1e-7 count as equal because the tolerance there is 1e-6. NaN equals nothing, not
    // even NaN.
    const double epsilon =
        std::max(std::min(std::fabs(a), std::fabs(b)) * kResolution, kResolution);
    return a > b ? a - b <= epsilon : b - a <= epsilon;
}

// --- TPropertyTable -----------------------------------------------------------

TPropertyTable::TPropertyTable(std::string class_name, const TPropertyTable* base)
    : class_name_(std::move(class_name)), base_(base) {}

const TPropertyInfo* TPropertyTable::Find(std::string_view name) const {
    for (const TPropertyInfo& entry : entries_) {
        // This is a linear search by name in which the first match wins; an absent name gives
        // nullptr.
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

bool TPropertyTable::Includes(const TPropertyTable& other) const {
    // The walk covers this table and then each base table. A subclass table therefore includes its
    // base's table, but a base table never includes a subclass's.
    for (const TPropertyTable* table = this; table != nullptr; table = table->base_) {
        if (table == &other) return true;
    }
    return false;
}

void TPropertyTable::Append(TPropertyInfo entry) { entries_.push_back(std::move(entry)); }

// --- TRemotable ---------------------------------------------------------------

const TPropertyTable& TRemotable::ClassProperties() {
    static const TPropertyTable table("TRemotable", nullptr);
    return table;
}

void TRemotable::CheckCompatible(const TRemotable& other) const {
    const TPropertyTable& mine = Properties();
    const TPropertyTable& theirs = other.Properties();
    // The other object must be of this class or of a subclass. A derived object can be assigned to
    // a base-class object, but the reverse raises EConvertError.
    if (!theirs.Includes(mine)) {
        throw EConvertError(Format("Cannot assign a %s to a %s", theirs.ClassName().c_str(),
                                   mine.ClassName().c_str()));
    }
}

void TRemotable::SaveToXML(TXMLWriter& writer) const {
    TXMLPositionGuard guard(writer);
    // Accessors take a mutable owner so one accessor serves reading and writing;
    // nothing here changes the object.
    TRemotable& self = const_cast<TRemotable&>(*this);
    for (const TPropertyInfo& entry : Properties().Entries()) {
        const std::string& name = entry.element;
        switch (entry.kind) {
            case TPropertyKind::pkBoolean:
                writer.WriteBool(name, std::get<bool>(entry.get(*this)));
                break;
            case TPropertyKind::pkCardinal:
                writer.WriteCardinal(name, std::get<uint32_t>(entry.get(*this)));
                break;
            case TPropertyKind::pkInteger:
                writer.WriteInteger(name, std::get<int32_t>(entry.get(*this)));
                break;
            case TPropertyKind::pkDateTime:
                writer.WriteDateTime(name, std::get<double>(entry.get(*this)));
                break;
            case TPropertyKind::pkDate:
                writer.WriteDate(name, std::get<double>(entry.get(*this)));
                break;
            case TPropertyKind::pkFloat:
                writer.WriteFloat(name, std::get<double>(entry.get(*this)));
                break;
            case TPropertyKind::pkString:
                writer.WriteString(name, std::get<std::string>(entry.get(*this)));
                break;
            case TPropertyKind::pkInt64:
                writer.WriteInt64(name, std::get<int64_t>(entry.get(*this)));
                break;
            case TPropertyKind::pkUInt64:
                writer.WriteUInt64(name, std::get<uint64_t>(entry.get(*this)));
                break;
            case TPropertyKind::pkBytes:
                // Byte values are written as Base64 text and read back through DecodeBase64.
                writer.WriteString(name, EncodeBase64(std::get<TBytes>(entry.get(*this))));
                break;
            case TPropertyKind::pkStringList:
                writer.WriteString(
                    name,
                    EncodeBase64(JoinLines(std::get<std::vector<std::string>>(entry.get(*this)))));
                break;
            case TPropertyKind::pkList:
                // A list writes its own elements under the property's element name.
                entry.list(self).SaveToXML(writer, name);
                break;
            case TPropertyKind::pkObject: {
                TXMLPositionGuard nested(writer);
                // An object property opens an element with its name, and the nested object writes
                // its properties inside that element.
                writer.OpenElement(name);
                entry.object(self).SaveToXML(writer);
                break;
            }
        }
    }
}

void TRemotable::LoadFromXML(TXMLReader& reader) {
    TXMLPositionGuard guard(reader);
    // Properties are read in the same table order that SaveToXML writes them. Each value goes
    // through the entry's setter, so a refused value, such as a Period ordinal beyond the
    // enumeration, raises EConvertError part-way through. Properties read before it stay set.
    for (const TPropertyInfo& entry : Properties().Entries()) {
        const std::string& name = entry.element;
        switch (entry.kind) {
            case TPropertyKind::pkBoolean:
                entry.set(*this, reader.ReadBool(name));
                break;
            case TPropertyKind::pkCardinal:
                entry.set(*this, reader.ReadCardinal(name));
                break;
            case TPropertyKind::pkInteger:
                entry.set(*this, reader.ReadInteger(name));
                break;
            case TPropertyKind::pkDateTime:
                entry.set(*this, reader.ReadDateTime(name));
                break;
            case TPropertyKind::pkDate:
                entry.set(*this, reader.ReadDate(name));
                break;
            case TPropertyKind::pkFloat:
                entry.set(*this, reader.ReadFloat(name));
                break;
            case TPropertyKind::pkString:
                entry.set(*this, reader.ReadString(name));
                break;
            case TPropertyKind::pkInt64:
                entry.set(*this, reader.ReadInt64(name));
                break;
            case TPropertyKind::pkUInt64:
                entry.set(*this, reader.ReadUInt64(name));
                break;
            case TPropertyKind::pkBytes:
                // Invalid Base64 raises EConvertError.
                entry.set(*this, DecodeBase64(reader.ReadString(name)));
                break;
            case TPropertyKind::pkStringList: {
                const TBytes bytes = DecodeBase64(reader.ReadString(name));
                entry.set(*this, SplitLines(std::string_view(
                                     reinterpret_cast<const char*>(bytes.data()), bytes.size())));
                break;
            }
            case TPropertyKind::pkList:
                entry.list(*this).LoadFromXML(reader, name);
                break;
            case TPropertyKind::pkObject: {
                TXMLPositionGuard nested(reader);
                reader.SelectElement(name);
                entry.object(*this).LoadFromXML(reader);
                break;
            }
        }
    }
}

void TRemotable::Assign(const TRemotable& source) {
    // Assigning an object to itself does nothing.
    if (&source == this) return;
    CheckCompatible(source);
    TRemotable& from = const_cast<TRemotable&>(source);  // read only
    for (const TPropertyInfo& entry : Properties().Entries()) {
        // Scalars are copied by value and object properties are assigned recursively. Entries that
        // are neither are skipped.
        if (entry.IsScalar()) {
            entry.set(*this, entry.get(source));
        } else if (entry.kind == TPropertyKind::pkObject) {
            entry.object(*this).Assign(entry.object(from));
        }
    }
}

void TRemotable::DiffUpdate(const TRemotable& reference, TRemotable& target) const {
    // When the reference and the target are the same object, there is nothing to change.
    if (&reference == &target) return;
    CheckCompatible(reference);
    CheckCompatible(target);
    TRemotable& self = const_cast<TRemotable&>(*this);     // read only
    TRemotable& ref = const_cast<TRemotable&>(reference);  // read only
    // Only properties where this object and the reference differ are copied from the reference
    // into the target, and the target keeps its other values. For example, if this object has
    // Period 1 and the reference has Period 2, the target's Period becomes 2, while an unchanged
    // Name stays as the target has it.
    for (const TPropertyInfo& entry : Properties().Entries()) {
        if (entry.IsScalar()) {
            TPropertyValue mine = entry.get(*this);
            TPropertyValue theirs = entry.get(reference);
            bool same = false;
            // Doubles are compared with SameFloat, so values within its relative tolerance count
            // as unchanged. Every other kind is compared exactly.
            if (const double* a = std::get_if<double>(&mine)) {
                same = SameFloat(*a, std::get<double>(theirs));
            } else {
                same = mine == theirs;
            }
            if (!same) entry.set(target, std::move(theirs));
        } else if (entry.kind == TPropertyKind::pkObject) {
            // Object properties recurse with the matching nested objects of this object, the
            // reference and the target.
            entry.object(self).DiffUpdate(entry.object(ref), entry.object(target));
        }
    }
}

}  // namespace qb
