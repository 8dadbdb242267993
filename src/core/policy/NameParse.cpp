/*
 * Reads DNS messages and TLS ClientHello server names straight from packet bytes. Get16 and Get32
 * read big-endian integers at offsets the callers have already bounds-checked. ReadName walks DNS
 * labels and compression pointers. AppendNameChar lowercases characters and admits only those
 * allowed in host names, and both parsers use it.
 */
#include "core/policy/NameParse.h"

#include <cstring>

namespace qb {

namespace {

// The fixed header holds an id, the flags and four 16-bit section counts; the question starts
// right after it.
constexpr size_t kDNSHeaderSize = 12;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxLabelLength = 63;

uint16_t Get16(std::span<const uint8_t> data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
           (uint32_t{data[at + 2]} << 8) | data[at + 3];
}

// Appends the byte in lower case; false for a byte a host name never holds
// (a dot inside a label would make a label boundary up).
bool AppendNameChar(std::string& name, uint8_t c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
    if (ok) name.push_back(static_cast<char>(c));
    return ok;
}

// Reads the name at `at`; `at` moves past it (past the first pointer when the
// name is compressed). A pointer must lead to an earlier offset than the
// label it replaces, so every name ends.
bool ReadName(std::span<const uint8_t> msg, size_t& at, std::string& name) {
    name.clear();
    size_t pos = at;
    bool jumped = false;
    size_t wire_length = 1;  // the root label
    while (true) {
        if (pos >= msg.size()) return false;
        const uint8_t length = msg[pos];
        // A length byte whose top two bits are both set is a pointer; the low 14 bits of the two
        // bytes give the offset.
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= msg.size()) return false;
            const size_t target = static_cast<size_t>(Get16(msg, pos) & 0x3FFF);
            // Each jump must go strictly backwards, so positions shrink and the loop always ends;
            // a pointer to itself or forwards is refused.
            if (target >= pos) return false;
            // Only the first pointer moves the caller's cursor, to the two bytes past it; later
            // jumps happen inside earlier data.
            if (!jumped) at = pos + 2;
            jumped = true;
            pos = target;
            continue;
        }
        if ((length & 0xC0) != 0) return false;  // reserved label types
        if (length == 0) {
            if (!jumped) at = pos + 1;
            return true;
        }
        if (length > kMaxLabelLength || pos + 1 + length > msg.size()) return false;
        wire_length += 1 + length;
        if (wire_length > kMaxNameLength) return false;
        if (!name.empty()) name.push_back('.');
        for (size_t i = 0; i < length; ++i) {
            if (!AppendNameChar(name, msg[pos + 1 + i])) return false;
        }
        pos += 1 + length;
    }
}

}  // namespace

std::optional<TDNSMessage> ParseDNSMessage(std::span<const uint8_t> msg) {
    if (msg.size() < kDNSHeaderSize) return std::nullopt;
    TDNSMessage result;
    result.id = Get16(msg, 0);
    const uint16_t flags = Get16(msg, 2);
    // The QR flag is the top bit, the opcode is bits 11 to 14 and the response code is the low
    // four bits.
    result.response = (flags & 0x8000) != 0;
    result.opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
    result.rcode = static_cast<uint8_t>(flags & 0x0F);
    // The question count must be exactly 1; zero or several questions make the message unreadable
    // here.
    if (Get16(msg, 4) != 1) return std::nullopt;
    const uint16_t answer_count = Get16(msg, 6);

    size_t at = kDNSHeaderSize;
    if (!ReadName(msg, at, result.question.name)) return std::nullopt;
    if (at + 4 > msg.size()) return std::nullopt;
    result.question.type = Get16(msg, at);
    result.question.klass = Get16(msg, at + 2);
    at += 4;
    // For a query, the answer section is never parsed, even if answer_count is nonzero.
    if (!result.response) return result;

    std::string owner;
    for (uint16_t i = 0; i < answer_count; ++i) {
        if (!ReadName(msg, at, owner)) return std::nullopt;
        if (at + 10 > msg.size()) return std::nullopt;
        const uint16_t type = Get16(msg, at);
        const uint16_t klass = Get16(msg, at + 2);
        const uint32_t ttl = Get32(msg, at + 4);
        const size_t data_length = Get16(msg, at + 8);
        at += 10;
        if (at + data_length > msg.size()) return std::nullopt;
        const size_t data_end = at + data_length;
        TDNSRecord record;
        record.type = type;
        // A TTL with the top bit set is to be read as 0.
        record.ttl = (ttl & 0x80000000u) != 0 ? 0 : ttl;
        // Only class 1 records are kept; records of other classes or types are still
        // length-checked and skipped.
        bool wanted = klass == 1;
        if (wanted && type == kDNSTypeA) {
            if (data_length != 4) return std::nullopt;
            uint32_t v4 = 0;  // network byte order
            std::memcpy(&v4, msg.data() + at, 4);
            record.addr = TIPAddr(v4);
        } else if (wanted && type == kDNSTypeAAAA) {
            if (data_length != 16) return std::nullopt;
            TIn6_addr v6;
            std::memcpy(v6.bytes.data(), msg.data() + at, 16);
            record.addr = TIPAddr(v6);
        } else if (wanted && (type == kDNSTypeCNAME || type == kDNSTypeDNAME)) {
            size_t target_at = at;
            // Limiting the view to the end of the record data keeps the alias name inside its own
            // record. Pointers may still lead back into earlier parts of the message. The name
            // must fill the data exactly.
            if (!ReadName(msg.first(data_end), target_at, record.target)) return std::nullopt;
            if (target_at != data_end) return std::nullopt;
        } else {
            wanted = false;
        }
        if (wanted) {
            record.owner = owner;
            result.answers.push_back(std::move(record));
        }
        // The cursor moves to the end of the data whether or not the record was kept.
        at = data_end;
    }
    return result;
}

std::optional<std::string> ParseTLSServerName(std::span<const uint8_t> p) {
    // Record header (5), handshake header (4), version (2), random (32).
    constexpr size_t kSessionIDAt = 43;
    if (p.size() < kSessionIDAt + 1) return std::nullopt;
    // The first byte must be 22 (a handshake record), the major version byte must be above 2, and
    // the handshake type must be 1 (ClientHello).
    if (p[0] != 22 || p[1] <= 2 || p[5] != 1) return std::nullopt;
    // The record length covers everything after the 5-byte record header; a ClientHello split
    // across segments ends here with nothing.
    const size_t record_end = size_t{5} + Get16(p, 3);
    if (record_end > p.size() || record_end <= kSessionIDAt) return std::nullopt;
    const std::span<const uint8_t> record = p.first(record_end);

    size_t at = kSessionIDAt;
    // The session ID, cipher suites and compression methods are skipped by their length prefixes.
    // Each check confirms that the next prefix lies inside the record.
    at += 1 + record[at];  // session ID
    if (at + 2 > record.size()) return std::nullopt;
    at += 2 + Get16(record, at);  // cipher suites
    if (at + 1 > record.size()) return std::nullopt;
    at += 1 + record[at];  // compression methods
    if (at + 2 > record.size()) return std::nullopt;
    const size_t extensions_end = at + 2 + Get16(record, at);
    at += 2;
    if (extensions_end > record.size()) return std::nullopt;

    std::optional<std::string> result;
    // Fewer than four bytes left before extensions_end means no further extension header fits;
    // those bytes are ignored.
    while (at + 4 <= extensions_end) {
        const uint16_t type = Get16(record, at);
        const size_t length = Get16(record, at + 2);
        at += 4;
        if (at + length > extensions_end) return std::nullopt;
        // Server name list: list length (2), name type (1), name length (2).
        if (type == 0 && length > 4 && record[at + 2] == 0) {
            const size_t name_length = Get16(record, at + 3);
            if (name_length != 0 && 5 + name_length <= length && name_length <= kMaxNameLength) {
                std::string name;
                bool ok = true;
                for (size_t i = 0; i < name_length && ok; ++i) {
                    const uint8_t c = record[at + 5 + i];
                    // Dots are allowed except at the start or doubled; trailing dots are stripped
                    // afterwards.
                    if (c == '.') {
                        ok = !name.empty() && name.back() != '.';
                        name.push_back('.');
                    } else {
                        ok = AppendNameChar(name, c);
                    }
                }
                while (ok && !name.empty() && name.back() == '.') name.pop_back();
                // A later valid server_name extension overwrites an earlier result, so the last
                // one wins.
                if (ok && !name.empty()) result = std::move(name);
            }
        }
        at += length;
    }
    return result;
}

}  // namespace qb
