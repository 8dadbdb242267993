#pragma once

// Readers of the two kinds of traffic the core learns names from: DNS
// messages and TLS client greetings. Every length is checked against the end
// of the message and of the part it belongs to before anything is read;
// whatever does not fit makes the reader give up. Names come out in lower
// case, without a final dot, and only with characters a host name may hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/IPUtil.h"

namespace qb {

constexpr uint16_t kDNSTypeA = 1;
constexpr uint16_t kDNSTypeCNAME = 5;
constexpr uint16_t kDNSTypeAAAA = 28;
constexpr uint16_t kDNSTypeDNAME = 39;

struct TDNSQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    bool operator==(const TDNSQuestion&) const = default;
};

// One answer record of a kind the cache uses: an address (A, AAAA) or an
// alias (CNAME, DNAME, whose target is in `target`).
struct TDNSRecord {
    std::string owner;
    uint16_t type = 0;
    uint32_t ttl = 0;
    TIPAddr addr;
    std::string target;
};

struct TDNSMessage {
    uint16_t id = 0;
    bool response = false;
    uint8_t opcode = 0;
    uint8_t rcode = 0;
    // Exactly one question (messages with another count are refused).
    TDNSQuestion question;
    // The answer section's records of the kinds above, in message order;
    // other records are skipped. Answers of a query are read only when
    // `response` is set.
    std::vector<TDNSRecord> answers;
};

// Reads a DNS message (the UDP payload). Name compression may only point
// backwards, names are at most 255 bytes, labels at most 63. Returns nothing
// for a malformed message or a name with characters outside letters, digits,
// "-", "_" and "*".
std::optional<TDNSMessage> ParseDNSMessage(std::span<const uint8_t> message);

// The server name of a TLS ClientHello that starts the TCP payload and lies
// whole in it (the last host name entry when several are given), or nothing.
std::optional<std::string> ParseTLSServerName(std::span<const uint8_t> payload);

}  // namespace qb
