#pragma once

// TRemotable: the base of every object that crosses the wire or is copied
// between editors. Each class declares an explicit property table (name, kind,
// accessors; the base class's entries first). The table drives writing to XML,
// reading from XML, Assign and DiffUpdate, and it is the wire contract between
// the console and the core: adding, removing, renaming or retyping an entry
// changes the protocol. On the wire an entry's element name is its name in
// lower case ("RateValue" -> "ratevalue").
//
// Declaring a table:
//
//   class TQuotaItem : public TManagedItem {
//       QB_REMOTABLE_PROPERTIES()
//   public:
//       bool Enabled() const { return enabled_; }
//       void SetEnabled(bool value) { enabled_ = value; }
//   private:
//       bool enabled_ = false;
//       TQuotaPeriod period_ = TQuotaPeriod::qpPerDay;   // enum class : uint8_t
//       TVolumeThreshold threshold_;                     // nested TRemotable
//       TQuotaBoostList boosts_;                         // a list (IXMLSaveLoad)
//   };
//
//   const TPropertyTable& TQuotaItem::ClassProperties() {
//       static const TPropertyTable table =
//           DefineProperties<TQuotaItem>("TQuotaItem", TManagedItem::ClassProperties())
//               .Boolean("Enabled", &TQuotaItem::Enabled, &TQuotaItem::SetEnabled)
//               .Integer("Period", &TQuotaItem::period_)   // written as its ordinal
//               .Object("Threshold", &TQuotaItem::threshold_)
//               .List("Boosts", &TQuotaItem::boosts_);
//       return table;
//   }
//
// Accessors are a data member pointer (read and write), or a getter and a setter
// (member function pointers or lambdas taking const C& / C&, value). Getters must
// be callable on a const object. Object and List entries take one accessor that
// yields the sub-object (a member, a reference, a pointer or a unique_ptr; never
// null). The value type is checked against the kind at compile time.
//
// Kinds and their wire forms:
//   Boolean (bool), Cardinal (uint32_t), Integer (signed integers up to 32 bits,
//   smaller unsigned integers, enumerations and set bit masks, as the ordinal),
//   DateTime, Date, Float (double), String (std::string), Int64, UInt64,
//   Bytes (TBytes, Base64 text), StringList (std::vector<std::string>: every line
//   followed by CR LF, then Base64), List (an IXMLSaveLoad, written as a container
//   element with one element per item), Object (a nested TRemotable, written as a
//   child element holding its own property elements).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/DateTime.h"
#include "common/Streaming.h"

namespace qb {

using TBytes = std::vector<uint8_t>;

// Lists that write themselves as a container element with one element per item.
// TRemotable treats a List entry through this interface.
class IXMLSaveLoad {
public:
    virtual void SaveToXML(TXMLWriter& writer, const std::string& name) const = 0;
    virtual void LoadFromXML(TXMLReader& reader, const std::string& name) = 0;

protected:
    ~IXMLSaveLoad() = default;
};

// Standard alphabet, "=" padding, CR LF after every 76 output characters (not
// after the last line). The decoder ignores CR and LF, accepts a missing final
// padding and raises EConvertError "Invalid Base64 text" for anything else.
std::string EncodeBase64(std::string_view data);
std::string EncodeBase64(const TBytes& data);
TBytes DecodeBase64(std::string_view text);

// Lines joined with CR LF after each line; splitting accepts CR LF, LF or CR and
// gives no extra empty line for a final line break.
std::string JoinLines(const std::vector<std::string>& lines);
std::vector<std::string> SplitLines(std::string_view text);

// Equal within a relative tolerance of 1e-12 (absolute 1e-12 near zero).
bool SameFloat(double a, double b);

enum class TPropertyKind : uint8_t {
    pkBoolean,
    pkCardinal,
    pkInteger,
    pkDateTime,
    pkDate,
    pkFloat,
    pkString,
    pkInt64,
    pkUInt64,
    pkBytes,
    pkStringList,
    pkList,
    pkObject,
};

class TRemotable;

// A scalar or string-list value as carried by the table's accessors: Boolean ->
// bool, Cardinal -> uint32_t, Integer -> int32_t, DateTime/Date/Float -> double,
// String -> std::string, Int64, UInt64, Bytes -> TBytes, StringList ->
// std::vector<std::string>.
using TPropertyValue = std::variant<bool, uint32_t, int32_t, double, std::string, int64_t, uint64_t,
                                    TBytes, std::vector<std::string>>;

struct TPropertyInfo {
    std::string name;     // as declared: "RateValue"
    std::string element;  // on the wire: "ratevalue"
    TPropertyKind kind = TPropertyKind::pkInteger;
    // Scalar kinds and StringList.
    std::function<TPropertyValue(const TRemotable&)> get;
    std::function<void(TRemotable&, TPropertyValue)> set;
    // pkObject: the nested object; pkList: the list.
    std::function<TRemotable&(TRemotable&)> object;
    std::function<IXMLSaveLoad&(TRemotable&)> list;

    // Copied by Assign and compared by DiffUpdate: everything but lists, string
    // lists and nested objects (which recurse).
    bool IsScalar() const {
        return kind != TPropertyKind::pkList && kind != TPropertyKind::pkStringList &&
               kind != TPropertyKind::pkObject;
    }
};

class TPropertyTable {
public:
    TPropertyTable() = default;
    TPropertyTable(std::string class_name, const TPropertyTable* base);

    const std::string& ClassName() const { return class_name_; }
    const TPropertyTable* Base() const { return base_; }
    // All entries, the base class's first.
    const std::vector<TPropertyInfo>& Entries() const { return entries_; }
    // The entry with this declared name (exact), or nullptr.
    const TPropertyInfo* Find(std::string_view name) const;
    // True when this table is other or a table derived from it.
    bool Includes(const TPropertyTable& other) const;

    void Append(TPropertyInfo entry);

private:
    std::string class_name_;
    const TPropertyTable* base_ = nullptr;
    std::vector<TPropertyInfo> entries_;
};

namespace detail {

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

// The object an accessor yields: a reference as it is, a pointer or unique_ptr
// dereferenced.
template <class T>
decltype(auto) Deref(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<V> || IsUniquePtr<V>::value) {
        return (*value);
    } else {
        static_assert(std::is_lvalue_reference_v<T>, "the accessor must yield a reference");
        return (value);
    }
}

template <class C, class S, class V>
void Store(const S& set, C& object, V&& value) {
    if constexpr (std::is_member_object_pointer_v<S>) {
        std::invoke(set, object) = std::forward<V>(value);
    } else {
        std::invoke(set, object, std::forward<V>(value));
    }
}

template <class Wire, class R>
Wire ToWire(const R& value) {
    if constexpr (std::is_enum_v<R>) {
        return static_cast<Wire>(static_cast<std::underlying_type_t<R>>(value));
    } else if constexpr (std::is_arithmetic_v<R>) {
        return static_cast<Wire>(value);
    } else {
        return Wire(value);
    }
}

template <class R, class Wire>
R FromWire(Wire&& value) {
    if constexpr (std::is_enum_v<R>) {
        return static_cast<R>(static_cast<std::underlying_type_t<R>>(value));
    } else if constexpr (std::is_arithmetic_v<R>) {
        return static_cast<R>(value);
    } else {
        return R(std::forward<Wire>(value));
    }
}

template <class T>
constexpr bool kIsOrdinal = std::is_enum_v<T> ||
                            (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                             (std::is_signed_v<T> ? sizeof(T) <= 4 : sizeof(T) < 4));

}  // namespace detail

// Builds the table of class C on top of its base class's table. Each method
// appends one entry and returns the builder; the builder converts to the table.
template <class C>
class TPropertyTableBuilder {
public:
    TPropertyTableBuilder(std::string class_name, const TPropertyTable& base)
        : table_(std::move(class_name), &base) {
        for (const TPropertyInfo& entry : base.Entries()) table_.Append(entry);
    }

    operator TPropertyTable() const { return table_; }  // NOLINT(google-explicit-constructor)

#define QB_PROPERTY_KIND(Method, Kind, Wire, Check, What)                                \
    template <class G, class S>                                                          \
    TPropertyTableBuilder& Method(std::string_view name, G get, S set) {                 \
        using R = std::remove_cvref_t<std::invoke_result_t<const G&, const C&>>;         \
        static_assert(Check, "property " #Method " needs " What);                        \
        return Scalar<Wire>(name, TPropertyKind::Kind, std::move(get), std::move(set));  \
    }                                                                                    \
    template <class F>                                                                   \
    TPropertyTableBuilder& Method(std::string_view name, F field) {                      \
        static_assert(std::is_member_object_pointer_v<F>, "pass a getter and a setter"); \
        return Method(name, field, field);                                               \
    }

    QB_PROPERTY_KIND(Boolean, pkBoolean, bool, (std::is_same_v<R, bool>), "a bool")
    QB_PROPERTY_KIND(Cardinal, pkCardinal, uint32_t,
                     (std::is_integral_v<R> && std::is_unsigned_v<R> && sizeof(R) <= 4 &&
                      !std::is_same_v<R, bool>),
                     "an unsigned integer of up to 32 bits")
    QB_PROPERTY_KIND(Integer, pkInteger, int32_t, detail::kIsOrdinal<R>,
                     "an integer of up to 32 bits or an enumeration")
    QB_PROPERTY_KIND(DateTime, pkDateTime, double, (std::is_same_v<R, TDateTime>), "a TDateTime")
    QB_PROPERTY_KIND(Date, pkDate, double, (std::is_same_v<R, TDateTime>), "a TDateTime")
    QB_PROPERTY_KIND(Float, pkFloat, double, std::is_floating_point_v<R>, "a floating type")
    QB_PROPERTY_KIND(String, pkString, std::string, (std::is_same_v<R, std::string>),
                     "a std::string")
    QB_PROPERTY_KIND(Int64, pkInt64, int64_t, (std::is_same_v<R, int64_t>), "an int64_t")
    QB_PROPERTY_KIND(UInt64, pkUInt64, uint64_t, (std::is_same_v<R, uint64_t>), "a uint64_t")
    QB_PROPERTY_KIND(Bytes, pkBytes, TBytes, (std::is_same_v<R, TBytes>), "a TBytes")
    QB_PROPERTY_KIND(StringList, pkStringList, std::vector<std::string>,
                     (std::is_same_v<R, std::vector<std::string>>), "a std::vector<std::string>")
#undef QB_PROPERTY_KIND

    // A nested remotable object owned by C.
    template <class A>
    TPropertyTableBuilder& Object(std::string_view name, A access) {
        using R =
            std::remove_cvref_t<decltype(detail::Deref(std::invoke(access, std::declval<C&>())))>;
        static_assert(std::is_base_of_v<TRemotable, R>, "property Object needs a TRemotable");
        TPropertyInfo entry = Start(name, TPropertyKind::pkObject);
        entry.object = [access](TRemotable& owner) -> TRemotable& {
            auto& sub = detail::Deref(std::invoke(access, static_cast<C&>(owner)));
            return const_cast<R&>(static_cast<const R&>(sub));
        };
        table_.Append(std::move(entry));
        return *this;
    }

    // A list owned by C, implementing IXMLSaveLoad.
    template <class A>
    TPropertyTableBuilder& List(std::string_view name, A access) {
        using R =
            std::remove_cvref_t<decltype(detail::Deref(std::invoke(access, std::declval<C&>())))>;
        static_assert(std::is_base_of_v<IXMLSaveLoad, R>, "property List needs an IXMLSaveLoad");
        TPropertyInfo entry = Start(name, TPropertyKind::pkList);
        entry.list = [access](TRemotable& owner) -> IXMLSaveLoad& {
            auto& sub = detail::Deref(std::invoke(access, static_cast<C&>(owner)));
            return const_cast<R&>(static_cast<const R&>(sub));
        };
        table_.Append(std::move(entry));
        return *this;
    }

private:
    static TPropertyInfo Start(std::string_view name, TPropertyKind kind) {
        static_assert(std::is_base_of_v<TRemotable, C>, "the class must derive from TRemotable");
        TPropertyInfo entry;
        entry.name = std::string(name);
        entry.element.reserve(name.size());
        for (char c : name) {
            entry.element += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        entry.kind = kind;
        return entry;
    }

    template <class Wire, class G, class S>
    TPropertyTableBuilder& Scalar(std::string_view name, TPropertyKind kind, G get, S set) {
        using R = std::remove_cvref_t<std::invoke_result_t<const G&, const C&>>;
        TPropertyInfo entry = Start(name, kind);
        entry.get = [get](const TRemotable& owner) -> TPropertyValue {
            return TPropertyValue(
                std::in_place_type<Wire>,
                detail::ToWire<Wire, R>(std::invoke(get, static_cast<const C&>(owner))));
        };
        entry.set = [set](TRemotable& owner, TPropertyValue value) {
            detail::Store(set, static_cast<C&>(owner),
                          detail::FromWire<R>(std::get<Wire>(std::move(value))));
        };
        table_.Append(std::move(entry));
        return *this;
    }

    TPropertyTable table_;
};

template <class C>
TPropertyTableBuilder<C> DefineProperties(std::string class_name, const TPropertyTable& base) {
    return TPropertyTableBuilder<C>(std::move(class_name), base);
}

// Declares ClassProperties() (to be defined in the .cpp with DefineProperties)
// and the Properties() override returning it. Leaves the access at public.
#define QB_REMOTABLE_PROPERTIES()                         \
public:                                                   \
    static const ::qb::TPropertyTable& ClassProperties(); \
    const ::qb::TPropertyTable& Properties() const override { return ClassProperties(); }

class TRemotable {
public:
    TRemotable() = default;
    virtual ~TRemotable() = default;
    TRemotable(const TRemotable&) = default;
    TRemotable& operator=(const TRemotable&) = default;
    TRemotable(TRemotable&&) = default;
    TRemotable& operator=(TRemotable&&) = default;

    // The empty table every other table starts from.
    static const TPropertyTable& ClassProperties();
    // The table of the object's class.
    virtual const TPropertyTable& Properties() const { return ClassProperties(); }

    // Writes every entry as a child of the writer's current element; the
    // position is restored afterwards (also on error).
    virtual void SaveToXML(TXMLWriter& writer) const;
    // Reads every entry from the children of the reader's current element. A
    // missing scalar element resets the property to its default; a missing
    // nested object or list element raises "Node \"name\" is not found". On a
    // conversion error the properties read before it keep their new values.
    virtual void LoadFromXML(TXMLReader& reader);
    // Copies every scalar entry from source (same class or derived from it) and
    // recurses into nested objects; lists and string lists are not copied. An
    // unrelated source raises EConvertError "Cannot assign a X to a Y".
    virtual void Assign(const TRemotable& source);
    // For every scalar entry whose value differs between this object and
    // reference, sets target's value to reference's; recurses into nested
    // objects. Floats compare with SameFloat, texts exactly. Nothing happens
    // when reference and target are the same object. Lists are not touched.
    virtual void DiffUpdate(const TRemotable& reference, TRemotable& target) const;

protected:
    // Raises EConvertError unless other's class is this object's class or derives
    // from it.
    void CheckCompatible(const TRemotable& other) const;
};

}  // namespace qb
