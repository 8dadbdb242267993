/*
 * Computes a fixed 32-bit hash of a byte range, choosing its method by length. Input shorter than
 * 16 bytes is mixed word by word, then byte by byte. Longer input runs through four lanes over
 * 16-byte blocks and ends with an overlapping 16-byte tail. Words are assembled from bytes in
 * little-endian order, so the result depends on neither host byte order nor alignment.
 */
#include "common/Hash.h"

#include <bit>
#include <cstring>

namespace qb {

namespace {

// Little-endian 32-bit word at byte offset i, whatever the alignment.
uint32_t Word(const uint8_t* p, size_t i) {
    uint8_t b[4];
    std::memcpy(b, p + i, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// For n = 8, one word (bytes 0..3) is taken and bytes 4..7 go singly; for n = 4, all four bytes go
// singly.
uint32_t HashShort(const uint8_t* p, size_t n) {
    uint32_t h = 0x165667B1u;
    uint32_t d = 0x9E3779B1u;
    size_t i = 0;
    // A word is taken only while more than 4 bytes remain.
    for (; i + 4 < n; i += 4) {
        h = h + Word(p, i) + d;
        h = std::rotr(h, 15) * 0xB678D27Fu - h * 0x61C8864Fu;
        ++d;
    }
    for (; i < n; ++i) {
        h = (h + p[i] + d) * 0x9E3779B1u;
        ++d;
    }
    h += static_cast<uint32_t>(n);
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

uint32_t HashLong(const uint8_t* p, size_t n) {
    // Only the low 32 bits of the length enter the hash.
    const auto n32 = static_cast<uint32_t>(n);
    uint32_t b = n32 - 0x03B5C4B9u;
    uint32_t c = b * 0xC2B2AE3Du;
    uint32_t e = c * 0x27D4EB2Fu;
    uint32_t a = 0x9E3779B1u;
    // For n = 16 the loop does not run. For n = 32 it takes only bytes 0..15, since the tail
    // covers 16..31.
    for (size_t i = 0; i + 16 < n; i += 16) {
        a = std::rotl(a, 13) + Word(p, i);
        b = std::rotl(b, 11) + Word(p, i + 4);
        c = std::rotr(c, 15) + Word(p, i + 8);
        e = std::rotr(e, 13) + Word(p, i + 12);
    }
    // The last 16 bytes, which may overlap bytes already taken.
    const size_t q = n - 16;
    const uint32_t k1 = (Word(p, q) - (std::rotr(a, 15) + a) * 0x61C8864Fu) * 0x85EBCA77u;
    const uint32_t k2 = (Word(p, q + 4) - (std::rotr(b, 13) + b) * 0x61C8864Fu) * 0x85EBCA77u;
    const uint32_t k3 = (std::rotl(c, 13) + c) * 0xFC4A3B47u - Word(p, q + 8) * 0x7A143589u;
    const uint32_t k4 = (std::rotl(e, 11) + e) * 0xFC4A3B47u - Word(p, q + 12) * 0x7A143589u;
    uint32_t r = std::rotl((std::rotl(k4, 13) + k4) * 0xC2B2AE3Du, 9) -
                 (std::rotl(k1, 11) + k1) * 0x3D4D51C3u +
                 std::rotl((std::rotr(k3, 13) + k3) * 0xC2B2AE3Du, 6) +
                 std::rotl((std::rotr(k2, 15) + k2) * 0xC2B2AE3Du, 3);
    r = (r ^ (r >> 11)) - (n32 + 0x27D4EB2Fu) * 0x61C8864Fu;
    r ^= r >> 15;
    r *= 0x85EBCA77u;
    return r ^ (r >> 13);
}

}  // namespace

uint32_t HashBytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    // HashLong needs n >= 16 because it reads the last 16 bytes at n - 16.
    return n < 16 ? HashShort(p, n) : HashLong(p, n);
}

}  // namespace qb
