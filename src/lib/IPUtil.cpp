/*
 * Parses, formats, compares and hashes IPv4, IPv6 and hardware addresses. It also wraps a few
 * system calls: local interface addresses, socket address building, reverse name lookup, neighbour
 * states, the host name and 802.1Q tag reading. Addresses are kept in network byte order, so
 * byte-wise memcmp gives numeric order and AsString reads the bytes left to right. Parse throws
 * EConvertError on bad text, while the IsValid checks and THWAddr::Parse return false instead.
 */
#include "lib/IPUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "lib/Error.h"

namespace qb {

namespace {

// Returns the value of one hexadecimal digit in either case, or -1 for anything else.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One IPv6 group as a hexadecimal number of at most 32 bits (leading zeros
// allowed); the caller keeps the low 16 bits.
bool ParseHexGroup(std::string_view group, uint32_t& value) {
    if (group.empty()) return false;
    uint64_t v = 0;
    for (char c : group) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
        // Leading zeros keep v small, so "00000001" passes. Example: "12345" yields 0x12345, of
        // which the caller keeps 0x2345.
        if (v > std::numeric_limits<uint32_t>::max()) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Strict text forms only: a dotted quad of four decimal numbers 0-255, or an
// IPv6 address (compressed, full, or with a dotted quad at its end) without a
// zone. Text with an embedded NUL is malformed rather than cut short.
std::optional<TIPAddr> ParseStrict(std::string_view text, TAddrType ver) {
    // INET6_ADDRSTRLEN bounds the longest text form, so longer input is rejected before it is
    // copied.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN ||
        text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    if (ver == TAddrType::atIPv4) {
        in_addr v4{};
        if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
        // s_addr is already in network byte order, the same order in which TIPAddr stores the
        // bytes.
        return TIPAddr(v4.s_addr);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    TIn6_addr addr;
    std::memcpy(addr.bytes.data(), &v6, sizeof v6);
    return TIPAddr(addr);
}

// FNV-1a over raw bytes; only used for in-memory hash tables.
size_t HashRaw(const uint8_t* p, size_t n) {
    // This is the 64-bit FNV offset basis, and the multiplier below is the matching 64-bit FNV
    // prime.
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    // Where size_t is 32 bits wide, only the low bits of the hash are kept.
    return static_cast<size_t>(h);
}

}  // namespace

TIn6_addr operator&(const TIn6_addr& a, const TIn6_addr& b) {
    TIn6_addr r;
    // Works on the four 32-bit words, so masking an address with a prefix mask takes one call.
    for (int i = 0; i < 4; ++i) r.SetDWord(i, a.DWord(i) & b.DWord(i));
    return r;
}

TIn6_addr operator|(const TIn6_addr& a, const TIn6_addr& b) {
    TIn6_addr r;
    for (int i = 0; i < 4; ++i) r.SetDWord(i, a.DWord(i) | b.DWord(i));
    return r;
}

TIn6_addr operator~(const TIn6_addr& a) {
    TIn6_addr r;
    for (int i = 0; i < 4; ++i) r.SetDWord(i, ~a.DWord(i));
    return r;
}

// ---------------------------------------------------------------------------
// TIPAddr

TIPAddr TIPAddr::Parse(std::string_view text) {
    TAddrType ver = TAddrType::atIPv4;
    if (text.find(':') != std::string_view::npos) {
        ver = TAddrType::atIPv6;
    } else if (text.find('.') == std::string_view::npos) {
        throw EConvertError(
            Format("Unrecoginised IP address format (%s)", std::string(text).c_str()));
    }
    if (std::optional<TIPAddr> addr = ParseStrict(text, ver)) return *addr;
    throw EConvertError(Format("\"%s\" is not a valid IP address.", std::string(text).c_str()));
}

bool TIPAddr::ParseIPv6(std::string_view text, TIn6_addr& out) {
    // out is zeroed first, so positions written by neither pass (the compressed run) stay zero.
    out = TIn6_addr{};
    std::vector<std::string_view> groups;
    // Splits on every colon, so "1::2" gives "1", "" and "2".
    if (!text.empty()) {
        size_t start = 0;
        for (;;) {
            size_t colon = text.find(':', start);
            if (colon == std::string_view::npos) {
                groups.push_back(text.substr(start));
                break;
            }
            groups.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
    }
    // A leading or trailing "::" splits into two empty groups although it stands
    // for one run; count it once (at one end only) so that every compressed form
    // we print, such as "::1:2:3:4:5:6:7", reads back.
    size_t count = groups.size();
    if (text.starts_with("::") || text.ends_with("::")) --count;
    if (count == 0 || count > 8) return false;  // incorrect number of groups

    const int n = static_cast<int>(groups.size());
    int first_empty = n;
    // Groups before the first empty one fill positions from the left: in "1::2", position 0
    // becomes 1.
    for (int i = 0; i < n; ++i) {
        if (groups[i].empty()) {
            first_empty = i;
            break;
        }
        uint32_t v;
        if (!ParseHexGroup(groups[i], v)) return false;
        out.SetGroup(i, static_cast<uint16_t>(v));
    }
    // With no empty group the text had no "::", and its groups were written to positions 0 onward.
    if (first_empty == n) return true;
    // From the first empty group on, fill from the end backwards until the
    // (last) empty group.
    int word = 7;
    // In "1::2" this walk reads "2" into position 7 and stops at the empty group, leaving
    // positions 1 to 6 zero.
    for (int i = n - 1; i >= 0 && !groups[i].empty(); --i, --word) {
        uint32_t v;
        if (!ParseHexGroup(groups[i], v)) return false;
        out.SetGroup(word, static_cast<uint16_t>(v));
    }
    return true;
}

std::string TIPAddr::FormatIPv6(const TIn6_addr& addr, int style) {
    char buf[8];
    std::string out;
    out.reserve(40);
    // Style 1 writes all eight groups without leading zeros and style 2 pads each group to four
    // digits; any other style compresses.
    if (style == 1 || style == 2) {
        for (int i = 0; i < 8; ++i) {
            std::snprintf(buf, sizeof buf, style == 1 ? "%x" : "%.4x", addr.Group(i));
            out += buf;
            if (i < 7) out += ':';
        }
        return out;
    }
    // The longest run of zero groups; the first of equal runs wins and a single
    // zero group counts as a run.
    int best_start = -1;
    int best_len = 0;
    for (int start = 0; start < 8; ++start) {
        int len = 0;
        while (start + len < 8 && addr.Group(start + len) == 0) ++len;
        // Only a strictly longer run replaces the best, so the earliest of equal runs is kept.
        if (len > best_len) {
            best_start = start;
            best_len = len;
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // Example: 1:0:0:2:0:0:0:0 has its longest run at position 4, giving "1:0:0:2::"; the
            // all-zero address gives "::".
            out += i == 0 ? "::" : ":";  // the ":" after the previous group completes "::"
            // Skips the rest of the run; the loop's increment then moves past its last group.
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", addr.Group(i));
        out += buf;
        if (i < 7) out += ':';
    }
    return out;
}

std::string TIPAddr::AsString() const {
    if (IsIPv6()) return FormatIPv6(addr_);
    // By hand rather than through printf: replies list thousands of addresses.
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        const unsigned byte = addr_.bytes[static_cast<size_t>(i)];
        // Hundreds and tens digits are written only when present, so 5 gives "5", 10 gives "10"
        // and 192 gives "192".
        if (byte >= 100) out += static_cast<char>('0' + byte / 100);
        if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
        out += static_cast<char>('0' + byte % 10);
    }
    return out;
}

// The all-zero address of either family counts as empty.
bool TIPAddr::IsEmpty() const { return IsIPv6() ? addr_.IsZero() : V4Addr() == 0; }

size_t TIPAddr::Hash() const {
    uint8_t raw[sizeof(TIPAddr)];
    // Hashes the object's bytes as they lie in memory.
    std::memcpy(raw, this, sizeof raw);
    return HashRaw(raw, sizeof raw);
}

bool TIPAddr::Equals(const TIPAddr& a, const TIPAddr& b) {
    if (a.ver_ != b.ver_) return false;
    // For IPv4, only the first 4 bytes are compared.
    size_t n = a.IsIPv6() ? 16 : 4;
    return std::memcmp(a.addr_.bytes.data(), b.addr_.bytes.data(), n) == 0;
}

int TIPAddr::Compare(const TIPAddr& a, const TIPAddr& b) {
    // Addresses of different families never compare equal: every IPv4 address sorts before every
    // IPv6 address.
    if (a.ver_ != b.ver_) return a.IsIPv6() ? 1 : -1;
    // Network order is big-endian, so byte order is numeric order.
    size_t n = a.IsIPv6() ? 16 : 4;
    int c = std::memcmp(a.addr_.bytes.data(), b.addr_.bytes.data(), n);
    // Reduces memcmp's result to -1, 0 or 1.
    return (c > 0) - (c < 0);
}

bool TIPAddr::GreaterThan(const TIPAddr& a, const TIPAddr& b) { return Compare(a, b) > 0; }

bool TIPAddr::LessThan(const TIPAddr& a, const TIPAddr& b) { return Compare(a, b) < 0; }

bool TIPAddr::InRange(const TIPAddr& a, const TIPAddr& low, const TIPAddr& high) {
    // Both bounds are inclusive and must be of the address's family.
    if (a.ver_ != low.ver_ || a.ver_ != high.ver_) return false;
    return Compare(low, a) <= 0 && Compare(a, high) <= 0;
}

bool TIPAddr::IsValidIPv4Text(std::string_view text) {
    std::optional<TIPAddr> addr = ParseStrict(text, TAddrType::atIPv4);
    return addr && addr->V4Addr() != INADDR_NONE && addr->V4Addr() != 0;
}

bool TIPAddr::IsValidIPv6Text(std::string_view text) {
    // Unlike the IPv4 check, this one uses the hand-written parser rather than inet_pton.
    TIn6_addr v6;
    return ParseIPv6(text, v6);
}

// ---------------------------------------------------------------------------
// THWAddr

bool THWAddr::Parse(std::string_view text) {
    // value_ is cleared first, so after a failure the address reads as all zeros.
    value_ = {};
    char digits[12];
    size_t n = 0;
    for (char c : text) {
        // Separators are skipped wherever they stand, so "00-1A-2B-3C-4D-5E", "001A2B3C4D5E" and
        // "00:1A2B:3C4D5E" all parse.
        if (c == '-' || c == ':') continue;
        // More than 12 non-separator characters fail here, before digits can overflow.
        if (n == sizeof digits) return false;
        digits[n++] = c;
    }
    if (n != sizeof digits) return false;
    THWBytes bytes;
    for (size_t i = 0; i < 6; ++i) {
        int hi = HexDigit(digits[i * 2]);
        int lo = HexDigit(digits[i * 2 + 1]);
        if (hi < 0 || lo < 0) return false;
        // Each byte takes two digits, high digit first, so "1A" gives 0x1A.
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    value_ = bytes;
    return true;
}

std::string THWAddr::AsString(char separator) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Any separator other than '-' or ':' gives the bare form, such as "001A2B3C4D5E". Digits are
    // always uppercase.
    const bool separated = separator == '-' || separator == ':';
    std::string out;
    out.reserve(17);
    for (size_t i = 0; i < 6; ++i) {
        if (separated && i > 0) out += separator;
        out += kHex[value_[i] >> 4];
        out += kHex[value_[i] & 0x0F];
    }
    return out;
}

int THWAddr::Compare(const THWAddr& a, const THWAddr& b) {
    // Compares byte by byte, so the order follows the address read from left to right.
    int c = std::memcmp(a.value_.data(), b.value_.data(), 6);
    return (c > 0) - (c < 0);
}

size_t THWAddr::Hash() const { return HashRaw(value_.data(), value_.size()); }

// ---------------------------------------------------------------------------
// System helpers

void TIPAddrList::GetLocal(bool get_ipv4, bool get_ipv6) {
    // The list is emptied first, so a getifaddrs failure leaves it empty.
    clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    // Two passes over the interface list put every IPv4 address before any IPv6 address.
    for (int family : {AF_INET, AF_INET6}) {
        if ((family == AF_INET && !get_ipv4) || (family == AF_INET6 && !get_ipv6)) continue;
        for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
            // Interfaces without an address, or with an address of the other family, are skipped.
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family) continue;
            if (family == AF_INET) {
                sockaddr_in sin;
                // The generic sockaddr is copied into the family's own struct before its fields
                // are read.
                std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
                push_back(TIPAddr(sin.sin_addr.s_addr));
            } else {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
                TIn6_addr v6;
                std::memcpy(v6.bytes.data(), &sin6.sin6_addr, 16);
                push_back(TIPAddr(v6));
            }
        }
    }
    freeifaddrs(list);
}

TSockInfo::TSockInfo(const TIPAddr& addr, uint16_t port) {
    if (addr.IsIPv6()) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        // The port is put into network byte order; the address bytes are already in that order.
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, addr.V6Addr().bytes.data(), 16);
        std::memcpy(&storage_, &sin6, sizeof sin6);
        size_ = sizeof sin6;
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = addr.V4Addr();
        std::memcpy(&storage_, &sin, sizeof sin);
        size_ = sizeof sin;
    }
}

std::optional<std::string> ResolveHostName(const TIPAddr& addr) {
    TSockInfo info(addr, 0);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when no name is known, instead of returning the address as
    // text. The service is not asked for.
    if (getnameinfo(info.SockAddr(), info.SockSize(), host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
        0) {
        return std::nullopt;
    }
    return std::string(host);
}

bool NeighbourStateUsable(uint16_t state) {
    // Incomplete, failed and empty entries are left out of the mask.
    constexpr uint16_t kUsable =
        NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
    return (state & kUsable) != 0;
}

std::string GetLocalComputerName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return {};
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
    name[sizeof name - 1] = '\0';
    return name;
}

bool IsVLANFrame(std::span<const uint8_t> frame) {
    // Bytes 12 and 13 hold the EtherType, and 0x8100 there marks an 802.1Q tag.
    return frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
}

uint16_t GetVLANID(std::span<const uint8_t> frame) {
    if (frame.size() < 16) return 0;
    // The VLAN ID is the low 12 bits of the tag control field that follows, so bytes 0x20 0x64
    // give 100. Frames too short to hold it give 0.
    return static_cast<uint16_t>(((frame[14] << 8) | frame[15]) & 0x0FFF);
}

}  // namespace qb
