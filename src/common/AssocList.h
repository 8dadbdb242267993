#pragma once

// Sorted-array maps: keys and values kept in two parallel arrays ordered by key.
// Small maps are searched linearly, larger ones by binary search. The containers
// never lock themselves; the owner's lock guards them. The core's fast maps on
// integer keys (core/base/FastMap.h) are these maps too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/Error.h"

namespace qb {

// Change actions reported by the containers. These maps raise cnAdded,
// cnRemoved and (ExtractIf) cnExtracted; the others exist for lists that share
// the notification type.
enum class TCollectionNotification : uint8_t {
    cnAdding,
    cnAdded,
    cnExtracting,
    cnExtracted,
    cnDeleting,
    cnRemoved
};

// Map from unique keys to values. Compare is a strict weak order of K; two keys
// are equal when neither is less than the other.
template <class K, class V, class Compare = std::less<K>>
class TAssocList {
public:
    using NotifyFunc = std::function<void(V&, TCollectionNotification)>;

    explicit TAssocList(int initial_capacity = 0) {
        if (initial_capacity > 0) SetCapacity(initial_capacity);
    }
    // Reports cnRemoved for every value still held (to on_notify only: a derived
    // class that must act on removal clears itself in its own destructor).
    virtual ~TAssocList() {
        if (capacity_ > 0) Clear();
    }

    TAssocList(const TAssocList&) = delete;
    TAssocList& operator=(const TAssocList&) = delete;

    // Position of the key, or -1. Fewer than 6 entries: linear scan; otherwise
    // binary search.
    int IndexOf(const K& key) const {
        const int count = Count();
        if (count < kLinearScanLimit) {
            for (int i = 0; i < count; ++i) {
                if (Equal(keys_[static_cast<size_t>(i)], key)) return i;
            }
            return -1;
        }
        int low = 0;
        int high = count - 1;
        while (low <= high) {
            const int middle =
                static_cast<int>((static_cast<unsigned>(low) + static_cast<unsigned>(high)) / 2);
            const K& probe = keys_[static_cast<size_t>(middle)];
            if (compare_(probe, key)) {
                low = middle + 1;
            } else if (compare_(key, probe)) {
                high = middle - 1;
            } else {
                return middle;
            }
        }
        return -1;
    }

    bool Contains(const K& key) const { return IndexOf(key) >= 0; }
    bool ContainsKey(const K& key) const { return Contains(key); }

    bool TryGetValue(const K& key, V& value) const {
        const int index = IndexOf(key);
        if (index < 0) return false;
        value = values_[static_cast<size_t>(index)];
        return true;
    }

    // An existing key: cnRemoved for the old value (an owning map frees it), the
    // new value is stored, cnAdded for it. An absent key is inserted as by Add.
    void SetItem(const K& key, V value) {
        const int index = IndexOf(key);
        if (index < 0) {
            Add(key, std::move(value));
            return;
        }
        V& slot = values_[static_cast<size_t>(index)];
        Notify(slot, TCollectionNotification::cnRemoved);
        slot = std::move(value);
        Notify(slot, TCollectionNotification::cnAdded);
    }

    // Inserts at the sorted position. A key already present raises EListError
    // "Duplicates not allowed" and leaves the map (and its capacity) unchanged.
    void Add(const K& key, V value) {
        const int pos = InsertPosition(key);
        if (pos < Count() && Equal(keys_[static_cast<size_t>(pos)], key)) {
            throw EListError("Duplicates not allowed");
        }
        if (Count() == capacity_) Grow();
        keys_.insert(keys_.begin() + pos, key);
        values_.insert(values_.begin() + pos, std::move(value));
        Notify(values_[static_cast<size_t>(pos)], TCollectionNotification::cnAdded);
    }

    // Removes the key if present; an absent key is no error.
    void Remove(const K& key) {
        const int index = IndexOf(key);
        if (index >= 0) RemoveAt(index);
    }

    // Reports cnRemoved with the value, then closes the gap.
    void RemoveAt(int index) {
        CheckIndex(index);
        Notify(values_[static_cast<size_t>(index)], TCollectionNotification::cnRemoved);
        keys_.erase(keys_.begin() + index);
        values_.erase(values_.begin() + index);
    }
    void Delete(int index) { RemoveAt(index); }

    // Takes the values at positions [begin, end) that pred(key, value) accepts
    // out of the map, reporting cnExtracted for each (an owning map does not
    // free them) and handing each to take(value), which gets ownership; the
    // others keep their order. One pass over the range and one move of the
    // entries behind it. Returns how many went.
    template <class Pred, class Take>
    int ExtractIf(int begin, int end, Pred pred, Take take) {
        if (begin < 0 || end > Count() || begin > end) throw EListError("Argument out of range");
        auto kept = static_cast<size_t>(begin);
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            if (pred(keys_[i], values_[i])) {
                Notify(values_[i], TCollectionNotification::cnExtracted);
                take(std::move(values_[i]));
            } else {
                if (kept != i) {
                    keys_[kept] = std::move(keys_[i]);
                    values_[kept] = std::move(values_[i]);
                }
                ++kept;
            }
        }
        const auto gone = static_cast<size_t>(end) - kept;
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(kept),
                    keys_.begin() + static_cast<std::ptrdiff_t>(end));
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(kept),
                      values_.begin() + static_cast<std::ptrdiff_t>(end));
        return static_cast<int>(gone);
    }

    // The first position whose key is not less than the key (Count() when
    // every key is less).
    int LowerBound(const K& key) const { return InsertPosition(key); }

    // Reports cnRemoved for every value from the last to the first, then empties
    // the map. The capacity stays.
    void Clear() {
        for (int i = Count() - 1; i >= 0; --i) {
            Notify(values_[static_cast<size_t>(i)], TCollectionNotification::cnRemoved);
        }
        keys_.clear();
        values_.clear();
    }

    void TrimToSize() { SetCapacity(Count()); }

    int Count() const { return static_cast<int>(keys_.size()); }
    int Capacity() const { return capacity_; }

    // Ignored when n equals the capacity or is below Count.
    void SetCapacity(int n) {
        if (n == capacity_ || n < Count()) return;
        Reallocate(keys_, n);
        Reallocate(values_, n);
        capacity_ = n;
    }

    // Index access; an index outside 0..Count-1 raises "Argument out of range".
    const K& KeyAt(int index) const {
        CheckIndex(index);
        return keys_[static_cast<size_t>(index)];
    }
    V& ValueAt(int index) {
        CheckIndex(index);
        return values_[static_cast<size_t>(index)];
    }
    const V& ValueAt(int index) const {
        CheckIndex(index);
        return values_[static_cast<size_t>(index)];
    }

    // The value stored under the key, or V{} (nullptr for pointers) when absent.
    V ItemByKey(const K& key) const {
        const int index = IndexOf(key);
        return index >= 0 ? values_[static_cast<size_t>(index)] : V{};
    }
    V Item(const K& key) const { return ItemByKey(key); }

    // Keys in ascending order and their values, position by position.
    const std::vector<K>& Keys() const { return keys_; }
    const std::vector<V>& Values() const { return values_; }

    // Optional observer of additions and removals.
    NotifyFunc on_notify;

protected:
    // Called after a value was added and before a value is removed. The base
    // forwards to on_notify.
    virtual void Notify(V& value, TCollectionNotification action) {
        if (on_notify) on_notify(value, action);
    }

private:
    static constexpr int kLinearScanLimit = 6;

    bool Equal(const K& a, const K& b) const { return !compare_(a, b) && !compare_(b, a); }

    // First position whose key is not less than the key.
    int InsertPosition(const K& key) const {
        int low = 0;
        int high = Count() - 1;
        while (low <= high) {
            const int middle =
                static_cast<int>((static_cast<unsigned>(low) + static_cast<unsigned>(high)) / 2);
            if (compare_(keys_[static_cast<size_t>(middle)], key)) {
                low = middle + 1;
            } else {
                high = middle - 1;
            }
        }
        return low;
    }

    // 0 -> 4 -> 8 -> 12 -> 28 -> 44 -> 60 -> 76 -> 95 -> ...
    void Grow() {
        int delta = 4;
        if (capacity_ > 64) {
            delta = capacity_ / 4;
        } else if (capacity_ > 8) {
            delta = 16;
        }
        SetCapacity(capacity_ + delta);
    }

    void CheckIndex(int index) const {
        if (index < 0 || index >= Count()) throw EListError("Argument out of range");
    }

    // Gives the array room for exactly n elements (n >= its size).
    template <class T>
    static void Reallocate(std::vector<T>& array, int n) {
        const auto size = static_cast<size_t>(n);
        if (size > array.capacity()) {
            array.reserve(size);
        } else if (size < array.capacity()) {
            std::vector<T> smaller;
            smaller.reserve(size);
            for (auto& item : array) smaller.push_back(std::move(item));
            array.swap(smaller);
        }
    }

    Compare compare_{};
    std::vector<K> keys_;
    std::vector<V> values_;
    int capacity_ = 0;  // the map's own capacity; the vectors reserve at least this
};

// A map that owns its values: a value that is removed (RemoveAt, Remove, Clear,
// destruction) is deleted while OwnsObjects() is true (the default).
template <class K, class V, class Compare = std::less<K>>
class TAssocObjectList : public TAssocList<K, V*, Compare> {
    using Base = TAssocList<K, V*, Compare>;

public:
    explicit TAssocObjectList(int initial_capacity = 0) : Base(initial_capacity) {}
    // The base destructor cannot reach this class's Notify, so the values are
    // freed here.
    ~TAssocObjectList() override { Base::Clear(); }

    // Takes a raw pointer: on a duplicate key the map does not take ownership and
    // the caller keeps the value.
    using Base::Add;

    // Takes ownership; on a duplicate key the value is freed and the error raised.
    void Add(const K& key, std::unique_ptr<V> value) {
        Base::Add(key, value.get());
        value.release();  // NOLINT(bugprone-unused-return-value): now owned by the map
    }

    // Storing the object the key already holds is a no-op (replacing it would
    // free the object that stays stored).
    void SetItem(const K& key, V* value) {
        const int index = Base::IndexOf(key);
        if (index >= 0 && Base::Values()[static_cast<size_t>(index)] == value) return;
        Base::SetItem(key, value);
    }

    bool OwnsObjects() const { return owns_objects_; }
    void SetOwnsObjects(bool owns) { owns_objects_ = owns; }

protected:
    void Notify(V*& value, TCollectionNotification action) override {
        Base::Notify(value, action);
        if (owns_objects_ && action == TCollectionNotification::cnRemoved) {
            delete value;
            value = nullptr;
        }
    }

private:
    bool owns_objects_ = true;
};

}  // namespace qb
