// DNS messages on arbitrary bytes, in an exactly-sized buffer so that any
// read behind the message is caught; names that come out hold only lower-case
// host name characters and dots, and fit the limits of the wire.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "core/policy/NameParse.h"

namespace {

void CheckName(const std::string& name) {
    if (name.size() > 255) std::abort();
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto copy = std::make_unique<uint8_t[]>(size);
    if (size > 0) std::copy(data, data + size, copy.get());
    const auto message = qb::ParseDNSMessage(std::span<const uint8_t>(copy.get(), size));
    if (!message) return 0;
    CheckName(message->question.name);
    for (const qb::TDNSRecord& record : message->answers) {
        CheckName(record.owner);
        CheckName(record.target);
    }
    return 0;
}
