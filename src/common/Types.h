#pragma once

// Base items with an ID (and a name), the owning lists that hold them and write
// themselves to XML, the ID list with its text form and the in/out value pair.
//
// Lists own their items. A list written under the element name "quotas" holds
// one "quota" element per item (the name without its last character); reading
// takes every child element of "quotas" whatever its name. None of these
// containers lock themselves: the owner's lock guards them.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/AssocList.h"
#include "common/Error.h"
#include "common/Remoting.h"
#include "common/Streaming.h"

namespace qb {

// IXMLSaveLoad (lists that write themselves as an element list) is declared in
// common/Remoting.h, which needs it for List properties.

// Objects that give a 32-bit key for a TRemotableAssocList.
class IHashable {
public:
    virtual uint32_t Hash() const = 0;

protected:
    ~IHashable() = default;
};

// An object with a 32-bit ID. 0 means not yet stored; the database assigns IDs.
class TIdentifiedItem : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t ID() const { return id_; }
    void SetID(uint32_t id) { id_ = id; }

private:
    uint32_t id_ = 0;
};

// An identified object with a name: the base of rules, quotas, schedules,
// groups, mappings, bridges, adapters, notifications and web files.
class TManagedItem : public TIdentifiedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
};

// Raised by ID lookups that find nothing.
[[noreturn]] void ThrowObjectNotFound();

// Element name of one item of a list written under name: "rules" -> "rule".
std::string ListItemElementName(const std::string& name);

// An owning list of remotable items in a fixed order.
template <class T>
class TRemotableList : public IXMLSaveLoad {
public:
    using ItemType = T;
    using Storage = std::vector<std::unique_ptr<T>>;

    TRemotableList() = default;
    virtual ~TRemotableList() = default;
    TRemotableList(const TRemotableList&) = delete;
    TRemotableList& operator=(const TRemotableList&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }

    // Index access; outside 0..Count-1 raises EListError.
    T* Items(int index) const {
        CheckIndex(index);
        return items_[static_cast<size_t>(index)].get();
    }
    T* operator[](int index) const { return Items(index); }

    typename Storage::const_iterator begin() const { return items_.begin(); }
    typename Storage::const_iterator end() const { return items_.end(); }

    // Appends the item and returns it. If the list refuses it (a derived list's
    // index rejects its key) the item is freed and the error raised.
    T* Add(std::unique_ptr<T> item) { return Insert(Count(), std::move(item)); }

    T* Insert(int index, std::unique_ptr<T> item) {
        if (index != Count()) CheckIndex(index);
        T* raw = item.get();
        items_.insert(items_.begin() + index, std::move(item));
        try {
            Notify(raw, TCollectionNotification::cnAdded);
        } catch (...) {
            items_.erase(items_.begin() + index);
            throw;
        }
        return raw;
    }

    // Removes and frees the item at index.
    void Delete(int index) {
        CheckIndex(index);
        Notify(items_[static_cast<size_t>(index)].get(), TCollectionNotification::cnRemoved);
        items_.erase(items_.begin() + index);
    }

    // Removes and frees the item; returns its former position or -1.
    int Remove(const T* item) {
        const int index = IndexOf(item);
        if (index >= 0) Delete(index);
        return index;
    }

    // Removes the item at index without freeing it.
    std::unique_ptr<T> Extract(int index) {
        CheckIndex(index);
        Notify(items_[static_cast<size_t>(index)].get(), TCollectionNotification::cnExtracted);
        std::unique_ptr<T> item = std::move(items_[static_cast<size_t>(index)]);
        items_.erase(items_.begin() + index);
        return item;
    }

    // Removes and frees every item, the last first.
    void Clear() {
        while (!items_.empty()) Delete(Count() - 1);
    }

    // Moves the item at from to position to.
    void Move(int from, int to) {
        CheckIndex(from);
        CheckIndex(to);
        if (from < to) {
            std::rotate(items_.begin() + from, items_.begin() + from + 1, items_.begin() + to + 1);
        } else if (from > to) {
            std::rotate(items_.begin() + to, items_.begin() + from, items_.begin() + from + 1);
        }
    }

    int IndexOf(const T* item) const {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].get() == item) return static_cast<int>(i);
        }
        return -1;
    }

    // Writes element name with one element per item (name without its last
    // character), in list order. An empty list writes the empty element.
    void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
        TXMLPositionGuard guard(writer);
        writer.OpenElement(name);
        const std::string item_name = ListItemElementName(name);
        for (const auto& item : items_) {
            TXMLPositionGuard item_guard(writer);
            writer.OpenElement(item_name);
            item->SaveToXML(writer);
        }
    }

    // Clears the list and reads one item from every child element of name,
    // whatever the children are called. A missing name element raises "Node
    // \"name\" is not found". An item that fails to read is freed and the error
    // raised; the items read before it stay.
    void LoadFromXML(TXMLReader& reader, const std::string& name) override {
        Clear();
        TXMLPositionGuard guard(reader);
        reader.SelectElement(name);
        reader.ForEachChild([&] {
            std::unique_ptr<T> item = CreateItem();
            item->LoadFromXML(reader);
            Add(std::move(item));
        });
    }

protected:
    // Makes an empty item for LoadFromXML.
    virtual std::unique_ptr<T> CreateItem() const {
        if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
            return std::make_unique<T>();
        } else {
            throw EListError("List cannot create its items");
        }
    }

    // Called after an item was added (cnAdded) and before one is removed
    // (cnRemoved) or extracted (cnExtracted). An exception from cnAdded undoes
    // the addition.
    virtual void Notify(T* /*item*/, TCollectionNotification /*action*/) {}

private:
    void CheckIndex(int index) const {
        if (index < 0 || index >= Count()) {
            throw EListError(Format("List index out of bounds (%d)", index));
        }
    }

    Storage items_;
};

// A remotable list with an index from ID to item (the index does not own the
// items; items with ID 0 are not indexed).
template <class T>
class TIdentifiedList : public TRemotableList<T> {
    using Base = TRemotableList<T>;

public:
    // The item with this ID: a linear scan while the list has fewer than 6 items,
    // else the index. None -> ESoftException "Object for this action was not
    // found".
    T* ItemByID(uint32_t id) const {
        T* item = FindByID(id);
        if (item == nullptr) ThrowObjectNotFound();
        return item;
    }

    // As ItemByID, but nullptr when there is no such item.
    T* FindByID(uint32_t id) const {
        if (this->Count() < kLinearScanLimit) {
            for (const auto& item : *this) {
                if (item->ID() == id) return item.get();
            }
            return nullptr;
        }
        return index_.ItemByKey(id);
    }

    // Position of the item with this ID (linear scan); none -> the same
    // ESoftException.
    int IndexByID(uint32_t id) const {
        for (int i = 0; i < this->Count(); ++i) {
            if (this->Items(i)->ID() == id) return i;
        }
        ThrowObjectNotFound();
    }

    // Brings the index up to date after IDs were assigned to items already in
    // the list: entries whose item now has another ID are dropped, and every
    // item with a non-zero ID the index lacks is entered.
    void ReindexAll() {
        for (int i = index_.Count() - 1; i >= 0; --i) {
            if (index_.ValueAt(i)->ID() != index_.KeyAt(i)) index_.RemoveAt(i);
        }
        for (const auto& item : *this) {
            if (item->ID() != 0 && !index_.Contains(item->ID())) index_.Add(item->ID(), item.get());
        }
    }

protected:
    // A second item with an ID already indexed raises EListError "Duplicates not
    // allowed" and is not added.
    void Notify(T* item, TCollectionNotification action) override {
        Base::Notify(item, action);
        if (action == TCollectionNotification::cnAdded) {
            if (item->ID() != 0) index_.Add(item->ID(), item);
        } else if (action == TCollectionNotification::cnRemoved ||
                   action == TCollectionNotification::cnExtracted) {
            Unindex(item);
        }
    }

private:
    static constexpr int kLinearScanLimit = 6;

    // Removes the item's entry, also when its ID changed after it was indexed,
    // so the index never keeps a pointer to a freed item.
    void Unindex(const T* item) {
        const int index = index_.IndexOf(item->ID());
        if (index >= 0 && index_.ValueAt(index) == item) {
            index_.RemoveAt(index);
            return;
        }
        for (int i = index_.Count() - 1; i >= 0; --i) {
            if (index_.ValueAt(i) == item) index_.RemoveAt(i);
        }
    }

    TAssocList<uint32_t, T*> index_;  // not owning
};

// The list type for TManagedItem descendants.
template <class T>
class TManagedList : public TIdentifiedList<T> {};

// An owning map from a 32-bit key to items, keyed when read from XML by the
// item's IHashable::Hash. Written in key order.
template <class T>
class TRemotableAssocList : public TAssocObjectList<uint32_t, T>, public IXMLSaveLoad {
    using Base = TAssocObjectList<uint32_t, T>;

public:
    using Base::Base;

    void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
        TXMLPositionGuard guard(writer);
        writer.OpenElement(name);
        const std::string item_name = ListItemElementName(name);
        for (T* item : this->Values()) {
            TXMLPositionGuard item_guard(writer);
            writer.OpenElement(item_name);
            item->SaveToXML(writer);
        }
    }

    // Clears the map and reads one item from every child element of name, each
    // made by CreateItem and added under its Hash. A key read twice raises
    // EListError "Duplicates not allowed" (that item is freed).
    void LoadFromXML(TXMLReader& reader, const std::string& name) override {
        this->Clear();
        TXMLPositionGuard guard(reader);
        reader.SelectElement(name);
        reader.ForEachChild([&] {
            std::unique_ptr<T> item = CreateItem();
            item->LoadFromXML(reader);
            const uint32_t key = item->Hash();
            Base::Add(key, std::move(item));
        });
    }

protected:
    virtual std::unique_ptr<T> CreateItem() const {
        if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
            return std::make_unique<T>();
        } else {
            throw EListError("List cannot create its items");
        }
    }
};

// A growable list of 32-bit IDs. IndexOf sorts the list in place the first time
// after a change and then searches it binarily, so the order of the IDs carries
// no meaning.
class TIdentifierList {
public:
    TIdentifierList() = default;
    TIdentifierList(std::initializer_list<uint32_t> ids) : ids_(ids) {}

    int Count() const { return static_cast<int>(ids_.size()); }
    bool Empty() const { return ids_.empty(); }
    // Index access; outside 0..Count-1 raises EListError.
    uint32_t Items(int index) const;
    uint32_t operator[](int index) const { return Items(index); }
    const std::vector<uint32_t>& Values() const { return ids_; }
    std::vector<uint32_t>::const_iterator begin() const { return ids_.begin(); }
    std::vector<uint32_t>::const_iterator end() const { return ids_.end(); }

    void Add(uint32_t id);
    void SetItem(int index, uint32_t id);
    void Delete(int index);
    void Clear();

    // Position of id after sorting, or -1. Sorts the list ascending in place
    // unless it is known to be sorted.
    int IndexOf(uint32_t id) const;
    bool Contains(uint32_t id) const { return IndexOf(id) >= 0; }

    bool operator==(const TIdentifierList& other) const { return ids_ == other.ids_; }

private:
    // Sorting does not change the set of IDs, so const lookups may sort.
    mutable std::vector<uint32_t> ids_;
    mutable bool sorted_ = false;
};

// A remotable ID list, published as the single text property AsString.
class TRemotableIdentifierList : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    TIdentifierList& Ids() { return ids_; }
    const TIdentifierList& Ids() const { return ids_; }

    // The IDs in list order joined by "," without spaces ("3,7,12"); "" when
    // empty.
    std::string AsString() const;
    // Clears the list and appends every ","-separated item (trimmed) in order; a
    // non-number raises EConvertError. Empty text gives an empty list.
    void SetAsString(std::string_view text);

private:
    TIdentifierList ids_;
};

// Two signed 32-bit values, in-direction first, published as the single text
// property AsString: "5" when both are equal, else "5:10".
class TIOValuePair : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    TIOValuePair() = default;
    TIOValuePair(int32_t in, int32_t out) : in_(in), out_(out) {}

    int32_t In() const { return in_; }
    int32_t Out() const { return out_; }
    void SetIn(int32_t value) { in_ = value; }
    void SetOut(int32_t value) { out_ = value; }
    void SetValues(int32_t in, int32_t out) {
        in_ = in;
        out_ = out;
    }

    bool IsAsymmetric() const { return in_ != out_; }
    bool IsEmpty() const { return in_ == 0 && out_ == 0; }

    virtual std::string AsString() const;
    // Text without ":" sets both values, text with ":" sets In from the part
    // before the first ":" and Out from the rest. Afterwards a value below 1
    // raises ESoftException "Value(s) must be greater than zero"; the values
    // stay as parsed. A non-number raises EConvertError.
    virtual void SetAsString(std::string_view text);

    // Copy and compare the two values directly, so pairs that would not pass
    // the text form's check (0, negative) still copy.
    void Assign(const TRemotable& source) override;
    void DiffUpdate(const TRemotable& reference, TRemotable& target) const override;

    bool operator==(const TIOValuePair& other) const {
        return in_ == other.in_ && out_ == other.out_;
    }

private:
    int32_t in_ = 0;
    int32_t out_ = 0;
};

// A pair of volumes in megabytes (1,048,576 bytes).
class TVolumeThreshold : public TIOValuePair {
    QB_REMOTABLE_PROPERTIES()

public:
    using TIOValuePair::TIOValuePair;

    static constexpr uint64_t kBytesPerMegabyte = 1048576;

    // The values as byte counts; a negative value counts as 0.
    uint64_t InBytes() const { return ToBytes(In()); }
    uint64_t OutBytes() const { return ToBytes(Out()); }

private:
    static uint64_t ToBytes(int32_t megabytes) {
        return megabytes > 0 ? static_cast<uint64_t>(megabytes) * kBytesPerMegabyte : 0;
    }
};

}  // namespace qb
