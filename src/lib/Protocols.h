#pragma once

// Numbers of the wire protocols the system reads and writes, in host order:
// EtherTypes, IP versions and protocol numbers, header sizes.

#include <cstddef>
#include <cstdint>

namespace qb {

// EtherTypes (TFrameInfo keeps the EtherType as it lies in the frame; compare
// with its EtherTypeValue()).
inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeARP = 0x0806;
inline constexpr uint16_t kEtherTypeVLAN = 0x8100;
inline constexpr uint16_t kEtherTypeIPv6 = 0x86DD;

// The version field of an IP header.
inline constexpr unsigned kIPVersion4 = 4;
inline constexpr unsigned kIPVersion6 = 6;

// IPv4 protocol and IPv6 next-header numbers.
inline constexpr uint8_t kIPProtoICMP = 1;
inline constexpr uint8_t kIPProtoTCP = 6;
inline constexpr uint8_t kIPProtoUDP = 17;
inline constexpr uint8_t kIPProtoGRE = 47;
inline constexpr uint8_t kIPProtoESP = 50;
inline constexpr uint8_t kIPProtoAH = 51;
inline constexpr uint8_t kIPProtoICMPv6 = 58;

// Header sizes in bytes (the IPv4 and TCP ones without options).
inline constexpr size_t kEthHeaderLength = 14;
inline constexpr size_t kVLANTagLength = 4;
inline constexpr size_t kIPv4HeaderLength = 20;
inline constexpr size_t kIPv6HeaderLength = 40;
inline constexpr size_t kTCPHeaderLength = 20;
inline constexpr size_t kUDPHeaderLength = 8;
inline constexpr size_t kHWAddrLength = 6;

}  // namespace qb
