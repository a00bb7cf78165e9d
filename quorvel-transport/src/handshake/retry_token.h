#pragma once
// Address-validation tokens that a server hands out in Retry packets.
//
// Layout: 'R' | issued at (8 bytes, big-endian milliseconds of the endpoint's clock) |
// original destination id length (1) | original destination id | HMAC-SHA256 (32 bytes) over
// all of that and the client's address. The key is random per endpoint, so tokens are
// worthless to any other endpoint and after a restart.

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <optional>

namespace quorvel::transport::detail {

class RetryTokens {
public:
  // A client must come back within this time.
  static constexpr std::chrono::seconds LIFETIME{10};

  RetryTokens();

  base::Bytes issue(const ngtcp2_cid& original_dcid, const sys::SocketAddress& client,
                    base::Clock::time_point now) const;
  // The original destination id of a token issued to `client` less than LIFETIME ago.
  std::optional<ngtcp2_cid> validate(base::ByteView token, const sys::SocketAddress& client,
                                     base::Clock::time_point now) const;

private:
  std::array<std::uint8_t, 32> mac(base::ByteView body, const sys::SocketAddress& client) const;

  std::array<std::uint8_t, 32> key_{};
};

} // namespace quorvel::transport::detail
