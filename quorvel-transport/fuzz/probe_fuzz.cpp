// Feeds arbitrary bytes to the probe decoders: as a body (which must decode to a message that
// encodes back to the same bytes, or fail), and as a whole datagram opened with the keys of a
// fixed pair of endpoints (which must fail: nobody without the keys can seal one).

#include "paths/probe.h"

#include "quorvel/crypto/x25519_of_ed25519.h"
#include "quorvel/transport/keys/secret_key.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {
namespace detail = quorvel::transport::detail;
namespace base = quorvel::base;

// The keys an endpoint with seed 0x11... holds for the peer with seed 0x22....
const detail::ProbeKeys& fixed_keys() {
  static const std::optional<detail::ProbeKeys> keys = [] {
    std::array<std::uint8_t, 32> seed_a{};
    std::array<std::uint8_t, 32> seed_b{};
    seed_a.fill(0x11);
    seed_b.fill(0x22);
    auto a = quorvel::transport::SecretKey::from_bytes(seed_a);
    auto b = quorvel::transport::SecretKey::from_bytes(seed_b);
    auto x25519 = quorvel::crypto::x25519_secret_of_ed25519(a->ed25519());
    auto derived = detail::ProbeKeys::derive(*x25519, a->public_id(), b->public_id());
    return std::optional<detail::ProbeKeys>(std::move(*derived));
  }();
  return *keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  if (auto message = detail::decode_probe_body(input); message) {
    if (detail::encode_probe_body(*message) != base::Bytes(input.begin(), input.end())) {
      std::abort(); // a body that decodes must be the one encoding of its message
    }
  }
  if (detail::is_probe(input)) {
    (void)detail::probe_sender(input);
    if (detail::open_probe(fixed_keys(), input)) {
      std::abort(); // opened without the sender's key
    }
  }
  return 0;
}
