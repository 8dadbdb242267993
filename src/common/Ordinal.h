#pragma once

#include <cstdint>

#include "lib/Error.h"

namespace qb {

// An ordinal from the wire as enumeration E, refused when beyond its last member.
template <class E>
E CheckedOrdinal(int32_t value, E last, const char* property) {
    if (value < 0 || value > static_cast<int32_t>(last)) {
        throw EConvertError(Format("%d is not a valid value of %s", value, property));
    }
    return static_cast<E>(value);
}

// An enumeration as the ordinal the wire carries.
template <class E>
int32_t Ordinal(E value) {
    return static_cast<int32_t>(value);
}

}  // namespace qb
