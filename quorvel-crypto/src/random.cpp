/*
 * Fills a buffer from OpenSSL's generator, in chunks because RAND_bytes takes an int length, and
 * aborts on failure so that no caller goes on with unfilled bytes.
 */
#include "quorvel/crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quorvel::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t chunk = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      std::fprintf(stderr, "bug: the system's random generator failed\n");
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

} // namespace quorvel::crypto
