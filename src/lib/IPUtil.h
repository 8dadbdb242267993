#pragma once

// Address value types shared by the core and the console: IPv4/IPv6 addresses,
// Ethernet hardware addresses, their text forms and ordering, plus the few
// system helpers the core needs (local addresses, reverse lookup, which
// neighbour states count, computer name, 802.1Q tests on raw frames).

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qb {

enum class TAddrType : uint8_t { atIPv4 = 0, atIPv6 = 1 };

// 128-bit IPv6 address in network byte order. The word, dword and Lo/Hi views
// are raw views of the stored bytes (what a union over them would read), so
// they are in network order too; Group() gives a 16-bit group in host order.
struct TIn6_addr {
    std::array<uint8_t, 16> bytes{};

    uint16_t Word(int i) const { return Load<uint16_t>(i * 2); }
    void SetWord(int i, uint16_t v) { Store(i * 2, v); }
    uint32_t DWord(int i) const { return Load<uint32_t>(i * 4); }
    void SetDWord(int i, uint32_t v) { Store(i * 4, v); }
    // Lo = first 8 bytes, Hi = last 8 bytes.
    uint64_t Lo() const { return Load<uint64_t>(0); }
    uint64_t Hi() const { return Load<uint64_t>(8); }
    void SetLo(uint64_t v) { Store(0, v); }
    void SetHi(uint64_t v) { Store(8, v); }

    // Group i (0..7) as a number: bytes 2i (high) and 2i+1 (low).
    uint16_t Group(int i) const {
        return static_cast<uint16_t>((bytes[i * 2] << 8) | bytes[i * 2 + 1]);
    }
    void SetGroup(int i, uint16_t v) {
        bytes[i * 2] = static_cast<uint8_t>(v >> 8);
        bytes[i * 2 + 1] = static_cast<uint8_t>(v);
    }

    bool IsZero() const { return *this == TIn6_addr{}; }

    friend bool operator==(const TIn6_addr&, const TIn6_addr&) = default;
    friend TIn6_addr operator&(const TIn6_addr& a, const TIn6_addr& b);
    friend TIn6_addr operator|(const TIn6_addr& a, const TIn6_addr& b);
    friend TIn6_addr operator~(const TIn6_addr& a);

private:
    template <typename T>
    T Load(int offset) const {
        T v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    template <typename T>
    void Store(int offset, T v) {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
    }
};
static_assert(sizeof(TIn6_addr) == 16);

// An IPv4 or IPv6 address with its version: exactly 20 bytes, copied by value.
// Layout: byte 0 the version, bytes 1..3 zero, bytes 4..19 the IPv6 address;
// the IPv4 address overlays bytes 4..7. Every constructor zeroes all 20 bytes,
// so the 12 bytes behind an IPv4 address are always zero and the whole value
// can be compared and hashed as raw bytes.
class TIPAddr {
public:
    // IPv4 0.0.0.0.
    constexpr TIPAddr() = default;
    // IPv4 from a 32-bit value in network byte order (as inet_addr returns it).
    explicit TIPAddr(uint32_t v4_addr) { std::memcpy(addr_.bytes.data(), &v4_addr, 4); }
    explicit TIPAddr(const TIn6_addr& v6_addr) : ver_(TAddrType::atIPv6), addr_(v6_addr) {}

    TAddrType Ver() const { return ver_; }
    bool IsIPv4() const { return ver_ == TAddrType::atIPv4; }
    bool IsIPv6() const { return ver_ == TAddrType::atIPv6; }
    // Network byte order. Meaningful for IPv4 addresses.
    uint32_t V4Addr() const {
        uint32_t v;
        std::memcpy(&v, addr_.bytes.data(), 4);
        return v;
    }
    // For IPv4 addresses the first 4 bytes hold the address, the rest is zero.
    const TIn6_addr& V6Addr() const { return addr_; }

    // Text with ":" is IPv6, else text with "." is IPv4 as a full dotted quad of
    // decimal numbers 0-255. Malformed text (a number out of range, shortcut
    // forms such as "10.1", a zone suffix, trailing characters) throws
    // EConvertError rather than giving some other address, as does text with
    // neither separator.
    static TIPAddr Parse(std::string_view text);
    // Dotted quad, or compressed lower-case IPv6 ("::1", "2001:db8::1:1:1:1:1").
    std::string AsString() const;

    bool IsEmpty() const;
    // A hash of the 20 bytes for in-memory hash tables (not the stored HashBytes).
    size_t Hash() const;

    static bool Equals(const TIPAddr& a, const TIPAddr& b);
    // Low <= a <= High as unsigned numbers; false unless all three have one version.
    static bool InRange(const TIPAddr& a, const TIPAddr& low, const TIPAddr& high);
    // Numeric order within a version; every IPv6 address is above every IPv4 one.
    static bool GreaterThan(const TIPAddr& a, const TIPAddr& b);
    static bool LessThan(const TIPAddr& a, const TIPAddr& b);
    static int Compare(const TIPAddr& a, const TIPAddr& b);

    // Parse accepts it as IPv4 and it is neither 0.0.0.0 nor 255.255.255.255.
    static bool IsValidIPv4Text(std::string_view text);
    static bool IsValidIPv6Text(std::string_view text);

    // The IPv6 group parser. `out` is zeroed first; on failure it keeps the
    // groups read before the failing one. No zone suffix ("%eth0") is accepted.
    static bool ParseIPv6(std::string_view text, TIn6_addr& out);
    // style 0: compressed (the only form the system writes); 1: all eight
    // groups "%x"; 2: all eight groups "%.4x".
    static std::string FormatIPv6(const TIn6_addr& addr, int style = 0);

    friend bool operator==(const TIPAddr& a, const TIPAddr& b) { return Equals(a, b); }
    friend std::strong_ordering operator<=>(const TIPAddr& a, const TIPAddr& b) {
        return Compare(a, b) <=> 0;
    }

private:
    TAddrType ver_ = TAddrType::atIPv4;
    [[maybe_unused]] std::array<uint8_t, 3> reserved_{};  // zeroed: hashed as raw bytes
    TIn6_addr addr_{};
};
static_assert(sizeof(TIPAddr) == 20);
static_assert(std::has_unique_object_representations_v<TIPAddr>);
static_assert(std::is_trivially_copyable_v<TIPAddr>);

// A 6-byte Ethernet hardware address, byte 0 first on the wire.
class THWAddr {
public:
    using THWBytes = std::array<uint8_t, 6>;

    static const THWAddr kZero;
    static const THWAddr kBroadcast;

    constexpr THWAddr() = default;
    constexpr explicit THWAddr(std::span<const uint8_t, 6> bytes) {
        for (size_t i = 0; i < 6; ++i) value_[i] = bytes[i];
    }

    const THWBytes& Value() const { return value_; }
    uint8_t operator[](size_t i) const { return value_[i]; }

    // Zeroes the value, drops every "-" and ":", and reads exactly 12 remaining
    // hex digits as 6 bytes. Returns false (value zero) for anything else.
    bool Parse(std::string_view text);
    // Two upper-case hex digits per byte; with separator '-' or ':' the bytes are
    // separated by it ("00-1A-2B-3C-4D-5E"). Any other separator means none,
    // which is the form the system stores ("001A2B3C4D5E").
    std::string AsString(char separator = '\0') const;

    // As one 48-bit big-endian unsigned number.
    static bool Equals(const THWAddr& a, const THWAddr& b) { return a.value_ == b.value_; }
    static bool GreaterThan(const THWAddr& a, const THWAddr& b) { return Compare(a, b) > 0; }
    static bool LessThan(const THWAddr& a, const THWAddr& b) { return Compare(a, b) < 0; }
    static int Compare(const THWAddr& a, const THWAddr& b);

    size_t Hash() const;

    friend bool operator==(const THWAddr& a, const THWAddr& b) { return Equals(a, b); }
    friend std::strong_ordering operator<=>(const THWAddr& a, const THWAddr& b) {
        return Compare(a, b) <=> 0;
    }

private:
    THWBytes value_{};
};
static_assert(sizeof(THWAddr) == 6);
static_assert(std::has_unique_object_representations_v<THWAddr>);

inline constexpr THWAddr THWAddr::kZero{};
inline constexpr THWAddr THWAddr::kBroadcast{THWBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// A growable list of addresses.
class TIPAddrList : public std::vector<TIPAddr> {
public:
    using std::vector<TIPAddr>::vector;

    // Replaces the contents with the machine's own addresses (every interface,
    // loopback included): all IPv4 first if asked, then all IPv6 if asked, in
    // the order the system lists them, without removing duplicates. The list is
    // left empty when the system query fails.
    void GetLocal(bool get_ipv4, bool get_ipv6);
};

using TIPAddrQueue = std::queue<TIPAddr>;

// A system socket address built from a TIPAddr and a port (network order
// inside). SockSize() is 16 for IPv4 (AF_INET) and 28 for IPv6 (AF_INET6).
class TSockInfo {
public:
    TSockInfo(const TIPAddr& addr, uint16_t port);

    const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t SockSize() const { return size_; }

private:
    sockaddr_storage storage_{};
    socklen_t size_ = 0;
};

// Reverse lookup through the system resolver. nullopt when the address has no
// name (a numeric echo of the address is not taken as a name). May block for
// as long as the resolver takes; call it from a worker, never the packet path.
std::optional<std::string> ResolveHostName(const TIPAddr& addr);

// Whether a neighbour table entry in this state (NUD_* bits) holds a hardware
// address worth using: reachable, permanent, without ARP, and also the
// states of an entry that merely went idle or is being confirmed (stale,
// delay, probe), which the kernel keeps for most neighbours most of the
// time. Not incomplete or failed.
bool NeighbourStateUsable(uint16_t state);

// The host name, or empty text on failure.
std::string GetLocalComputerName();

// 802.1Q tests on a raw Ethernet frame. A frame too short for the bytes read
// gives false / 0.
bool IsVLANFrame(std::span<const uint8_t> frame);
uint16_t GetVLANID(std::span<const uint8_t> frame);

}  // namespace qb

template <>
struct std::hash<qb::TIPAddr> {
    size_t operator()(const qb::TIPAddr& a) const noexcept { return a.Hash(); }
};

template <>
struct std::hash<qb::THWAddr> {
    size_t operator()(const qb::THWAddr& a) const noexcept { return a.Hash(); }
};
