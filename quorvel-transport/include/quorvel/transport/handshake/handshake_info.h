#pragma once
// What a connection's TLS handshake settled, as its connection reports it.

#include <cstdint>
#include <string>

namespace quorvel::transport {

// What the TLS handshake settled.
struct HandshakeInfo {
  // The key-exchange group's code point (4588 for X25519MLKEM768) and OpenSSL's name for it.
  std::uint16_t group = 0;
  std::string group_name;
  // The cipher suite's code point (0x1302 for TLS_AES_256_GCM_SHA384) and standard name.
  std::uint16_t cipher_suite = 0;
  std::string cipher_suite_name;
};

} // namespace quorvel::transport
