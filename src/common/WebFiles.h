#pragma once

// Web files: files the user web pages serve by name (pictures, style sheets),
// kept in the database.

#include <utility>

#include "common/Remoting.h"
#include "common/Types.h"

namespace qb {

// Name is the file name the pages serve it under. Published, in this order:
// ID, Name, Bytes (Base64 on the wire).
class TCommonWebFileItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    const TBytes& Bytes() const { return bytes_; }
    void SetBytes(TBytes value) { bytes_ = std::move(value); }

private:
    TBytes bytes_;
};

}  // namespace qb
