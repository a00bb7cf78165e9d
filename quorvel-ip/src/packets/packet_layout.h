#pragma once
// Where the fields of the packets this library reads and writes sit, shared by its readers
// and builders so that they agree.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::ip::detail {

inline constexpr std::size_t IPV4_HEADER_LEN = 20; // without options: first byte 0x45
inline constexpr std::size_t IPV6_HEADER_LEN = 40; // without extension headers
inline constexpr std::size_t ICMP_HEADER_LEN = 8;  // type, code, checksum, four more bytes
inline constexpr std::size_t TCP_HEADER_LEN = 20;  // without options
inline constexpr std::size_t UDP_HEADER_LEN = 8;

inline constexpr std::uint8_t ICMP_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;
inline constexpr std::uint8_t ICMP_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMPV6_UNREACHABLE = 1;
inline constexpr std::uint8_t ICMPV6_TOO_BIG = 2;
inline constexpr std::uint8_t ICMPV6_TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ICMPV6_ECHO_REQUEST = 128;
inline constexpr std::uint8_t ICMPV6_ECHO_REPLY = 129;

inline constexpr std::uint8_t TCP_ACK = 0x10;
inline constexpr std::uint8_t TCP_SYN = 0x02;

using base::read_u16;
using base::read_u32;

inline void write_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

inline void write_u32(std::uint8_t* at, std::uint32_t value) {
  write_u16(at, static_cast<std::uint16_t>(value >> 16));
  write_u16(at + 2, static_cast<std::uint16_t>(value));
}

} // namespace quorvel::ip::detail
