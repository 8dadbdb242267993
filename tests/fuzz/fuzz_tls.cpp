// TLS ClientHello server names on arbitrary bytes, in an exactly-sized buffer
// so that any read behind the segment is caught; a name that comes out is
// non-empty lower-case text without empty labels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "core/policy/NameParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto copy = std::make_unique<uint8_t[]>(size);
    if (size > 0) std::copy(data, data + size, copy.get());
    const auto name = qb::ParseTLSServerName(std::span<const uint8_t>(copy.get(), size));
    if (!name) return 0;
    if (name->empty() || name->front() == '.' || name->back() == '.' ||
        name->find("..") != std::string::npos) {
        std::abort();
    }
    for (const char c : *name) {
        if (c >= 'A' && c <= 'Z') std::abort();
    }
    return 0;
}
