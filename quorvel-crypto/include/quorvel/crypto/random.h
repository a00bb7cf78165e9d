#pragma once
// The system's random source, through OpenSSL's generator.

#include <cstdint>
#include <span>

namespace quorvel::crypto {

// Fills `out` with cryptographically strong random bytes. The generator failing is not
// something a caller can handle, so it aborts the program with a message.
void random_bytes(std::span<std::uint8_t> out);

} // namespace quorvel::crypto
